// The supervisor against the stand-in agent with short delays (the paused file, pause and
// resume, restarts after their delay, the agent's end when supervision stops), and the restart
// delays as a table.
#include "launcher/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "tests/unit/process_watch.hpp"
#include "tests/unit/temp_dir.hpp"

namespace corvia::launcher {
namespace {

using namespace std::chrono_literals;

struct Start {
  int pid;
  double time;
};

// The "start" records the stand-in wrote, oldest first.
std::vector<Start> startsIn(const std::filesystem::path& record) {
  std::vector<Start> starts;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"event\":\"start\"") == std::string::npos) continue;
    Start start{};
    std::sscanf(line.c_str(), "{\"event\":\"start\",\"pid\":%d,\"pgid\":%*d,\"time\":%lf", &start.pid, &start.time);
    starts.push_back(start);
  }
  return starts;
}

using fixtures::eventually;

bool ended(int pid) { return ::kill(pid, 0) != 0; }

// Now on the clock the stand-in stamps its records with (CLOCK_MONOTONIC, as steady_clock).
double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Delays so short that an agent started while sharing is off would show at once.
constexpr RestartTiming kQuick{.firstDelay = 1ms, .longestDelay = 1ms, .resettingRun = 10s, .pausePoll = 1ms};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STANDIN_RECORD", record().c_str(), 1);
    ::unsetenv("STANDIN_EXIT");
    ::unsetenv("STANDIN_LIFETIME_MS");
  }
  void TearDown() override { ::unsetenv("STANDIN_RECORD"); }

  std::filesystem::path record() const { return dir_ / "record.jsonl"; }
  AgentSettings settings() const { return {dir_.path(), "pc-0123456789AB", "http://127.0.0.1:9", "http://127.0.0.1:8777"}; }
  std::vector<double> gaps() const {
    const auto starts = startsIn(record());
    std::vector<double> between;
    for (std::size_t i = 1; i < starts.size(); ++i) between.push_back(starts[i].time - starts[i - 1].time);
    return between;
  }

  // Turns sharing on and returns the start of the agent that follows, the `nth` of the test;
  // an agent started while sharing was off would be stamped before the resume.
  Start resume(Supervisor& supervisor, std::size_t nth) {
    const double resumed = monotonicNow();
    supervisor.pauseAgent(false);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "paused"));
    EXPECT_TRUE(eventually([&] { return startsIn(record()).size() >= nth; })) << "no agent after resuming";
    const auto starts = startsIn(record());
    if (starts.size() != nth) {
      ADD_FAILURE() << starts.size() << " agents started, expected " << nth;
      return {};
    }
    EXPECT_GE(starts.back().time, resumed) << "an agent started while sharing was off";
    return starts.back();
  }

  fixtures::TempDir dir_;
};

TEST_F(SupervisorTest, PausedFileHoldsTheAgentBackUntilSharingIsTurnedOn) {
  ASSERT_TRUE(writeFile(dir_ / "paused", "1", 0644));
  Supervisor supervisor(settings(), CORVIA_STANDIN_AGENT, kQuick);
  EXPECT_TRUE(supervisor.isPaused());
  std::jthread running([&](std::stop_token stop) { supervisor.superviseAgent(stop); });
  // agent.log is opened just before the first agent would start.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "agent.log"); }));
  resume(supervisor, 1);
}

TEST_F(SupervisorTest, PauseKillsTheAgentAndResumeStartsAnother) {
  Supervisor supervisor(settings(), CORVIA_STANDIN_AGENT, kQuick);
  std::jthread running([&](std::stop_token stop) { supervisor.superviseAgent(stop); });
  ASSERT_TRUE(eventually([&] { return startsIn(record()).size() == 1; }));
  const int first = startsIn(record())[0].pid;

  supervisor.pauseAgent(true);
  EXPECT_TRUE(supervisor.isPaused());
  EXPECT_EQ(readFile(dir_ / "paused").value_or(""), "1");
  ASSERT_TRUE(eventually([&] { return ended(first); }));
  const int second = resume(supervisor, 2).pid;
  // An exit is logged before the next agent starts, so the log is complete for the pause.
  EXPECT_EQ(readFile(dir_ / "launcher.log").value_or(""), "") << "a pause is not a failure";

  running.request_stop();
  running.join();
  EXPECT_TRUE(ended(second)) << "stopping supervision ends the agent";
  // The stand-in records a SIGTERM; a kill leaves no record.
  const std::string records = readFile(record()).value_or("");
  EXPECT_EQ(records.find("\"event\":\"term\""), std::string::npos) << "the agent is killed, not asked to stop";
}

TEST(RestartBackoff, DoublesUpToTheLongestAndStartsOverAfterALongRun) {
  RestartBackoff backoff(RestartTiming{});
  std::vector<long> waits;
  for (int i = 0; i < 11; ++i) waits.push_back(backoff.next(1s).count() / 1000);
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
  EXPECT_EQ(backoff.next(60s).count(), 300000) << "a run of exactly 60 s does not count as long";
  EXPECT_EQ(backoff.next(61s).count(), 2000);
  EXPECT_EQ(backoff.next(1s).count(), 4000);
}

TEST_F(SupervisorTest, FailingAgentIsRestartedAfterEachDelay) {
  ::setenv("STANDIN_EXIT", "3", 1);
  Supervisor supervisor(settings(), CORVIA_STANDIN_AGENT, {.firstDelay = 200ms, .longestDelay = 400ms,
                                                          .resettingRun = 10s, .pausePoll = 1s});
  std::jthread running([&](std::stop_token stop) { supervisor.superviseAgent(stop); });
  ASSERT_TRUE(eventually([&] { return startsIn(record()).size() >= 4; }));
  running.request_stop();
  running.join();
  const std::vector<double> delays = {0.2, 0.4, 0.4};
  const auto between = gaps();
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_GE(between[i], delays[i]) << "wait " << i;
  EXPECT_NE(readFile(dir_ / "launcher.log").value_or("").find("agent exited: exit status 3\n"), std::string::npos);
}

}  // namespace
}  // namespace corvia::launcher
