// The supervisor against the stand-in agent with short delays (the paused file, pause and
// resume, restarts after their delay, the agent's end when supervision stops, a flood of output),
// the restart delays as a table, and agent.log's rotation.
#include "launcher/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "launcher/agent_log.hpp"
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


// The numbers of the "standin flood N" lines of a file, in order; -1 for any other line.
std::vector<long> floodNumbers(const std::filesystem::path& path) {
  std::vector<long> numbers;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    long number = -1;
    if (std::sscanf(line.c_str(), "standin flood %ld ", &number) != 1) number = -1;
    numbers.push_back(number);
  }
  return numbers;
}

std::uintmax_t sizeOf(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(RotatingFile, KeepsTheNewestLinesInTwoFilesBelowTheCap) {
  struct Case {
    std::vector<std::string> pieces;
    std::string current;
    std::string older;
  };
  const std::vector<Case> cases = {
      {{"aaaa\n", "bbbb\n"}, "aaaa\nbbbb\n", ""},
      {{"aaaa\nbbbb\n", "cc\n"}, "cc\n", "aaaa\nbbbb\n"},
      // A piece is cut after its last line end that fits.
      {{"aaaa\n", "bbbb\ncc\ndd\n"}, "cc\ndd\n", "aaaa\nbbbb\n"},
      // Nothing that fits ends a line: the file rotates before the piece.
      {{"aaaa\nbb", "bbbbbbbbb\n"}, "bbbbbbbbb\n", "aaaa\nbb"},
      // A line longer than the cap is cut at the cap.
      {{"0123456789abcdef\n"}, "abcdef\n", "0123456789"},
      // Each rotation drops the older file.
      {{"1\n", "2\n", "3333333333\n", "4\n"}, "\n4\n", "3333333333"},
  };
  for (const auto& c : cases) {
    fixtures::TempDir dir;
    const auto path = dir / "agent.log";
    ASSERT_TRUE(writeFile(dir / "agent.log.1", "from an earlier run\n", 0644));
    {
      RotatingFile file(path, 10);
      for (const auto& piece : c.pieces) file.append(piece);
    }
    EXPECT_EQ(readFile(path).value_or("?"), c.current) << c.pieces.back();
    EXPECT_EQ(readFile(dir / "agent.log.1").value_or(""), c.older) << c.pieces.back();
  }
}

TEST(AgentLogSink, EverythingWrittenArrivesInOrderUpToWhatRotationDrops) {
  fixtures::TempDir dir;
  const auto path = dir / "agent.log";
  constexpr std::uint64_t kCap = 64 * 1024;
  constexpr long kLines = 20000;  // 2 MB of output
  {
    const AgentLogSink sink(path, kCap);
    ASSERT_GE(sink.writeFd(), 0);
    char line[128];
    for (long i = 0; i < kLines; ++i) {
      const int length = std::snprintf(line, sizeof line, "standin flood %08ld %77s\n", i, "x");
      ASSERT_EQ(::write(sink.writeFd(), line, static_cast<std::size_t>(length)), length);
    }
  }
  EXPECT_LE(sizeOf(path), kCap);
  EXPECT_LE(sizeOf(dir / "agent.log.1"), kCap);
  auto numbers = floodNumbers(dir / "agent.log.1");
  const auto newest = floodNumbers(path);
  numbers.insert(numbers.end(), newest.begin(), newest.end());
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(newest.back(), kLines - 1) << "the last line written is the last line kept";
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "line " << i;
}

TEST_F(SupervisorTest, AFloodingAgentFillsAtMostTwiceTheCap) {
  ::setenv("STANDIN_FLOOD_LINES", "100000", 1);  // 10 MB
  Supervisor supervisor(settings(), CORVIA_STANDIN_AGENT, kQuick);
  std::jthread running([&](std::stop_token stop) { supervisor.superviseAgent(stop); });
  const auto log = dir_ / "agent.log";
  const bool done = eventually([&] { return readFile(log).value_or("").ends_with("standin flood done\n"); });
  running.request_stop();
  running.join();
  ::unsetenv("STANDIN_FLOOD_LINES");
  ASSERT_TRUE(done) << sizeOf(log) << " bytes in agent.log";
  EXPECT_LE(sizeOf(log), kAgentLogCap);
  EXPECT_LE(sizeOf(dir_ / "agent.log.1"), kAgentLogCap);
  const auto older = floodNumbers(dir_ / "agent.log.1");
  const auto newest = floodNumbers(log);
  ASSERT_FALSE(older.empty());
  ASSERT_GE(newest.size(), 2u);
  EXPECT_EQ(newest.front(), older.back() + 1) << "nothing lost between the two files";
  EXPECT_EQ(newest[newest.size() - 2], 99999);
}

}  // namespace
}  // namespace corvia::launcher
