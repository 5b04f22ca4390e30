// The agent's line format, its single write to stderr, and launcher.log appends.
#include "common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace corvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void setZone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

TEST(FormatAgentLine, LocalTimeOfDayWithMicroseconds) {
  struct Case {
    const char* zone;
    std::chrono::system_clock::time_point when;
    std::string want;
  };
  const std::chrono::system_clock::time_point epoch{};
  const auto day = epoch + 24h * 19000;  // 2022-01-08, a midnight in UTC
  const std::vector<Case> cases = {
      {"UTC0", day + 13h + 4min + 5s + 6us, "13:04:05.000006 [Main] hello"},
      {"UTC0", day + 23h + 59min + 59s + 999999us, "23:59:59.999999 [Main] hello"},
      {"UTC0", day + 1s + 123456789ns, "00:00:01.123456 [Main] hello"},
      {"XYZ-2", day + 23h + 30min, "01:30:00.000000 [Main] hello"},
      {"UTC0", epoch - 1us, "23:59:59.999999 [Main] hello"},
  };
  for (const auto& c : cases) {
    setZone(c.zone);
    EXPECT_EQ(formatAgentLine(c.when, "Main", "hello"), c.want) << c.zone;
  }
  setZone("UTC0");
  EXPECT_EQ(formatAgentLine(day, "DC:corvos_data", ""), "00:00:00.000000 [DC:corvos_data] ");
}

TEST(AgentLog, WritesOneLineToStderr) {
  const auto path = fs::temp_directory_path() / ("corvia-log-" + std::to_string(::getpid()));
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(::dup2(file, STDERR_FILENO), 0);
  agentLog("WS", "Connected");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  fs::remove(path);
  const std::regex line(R"(\d\d:\d\d:\d\d\.\d{6} \[WS\] Connected\n)");
  EXPECT_TRUE(std::regex_match(content.str(), line)) << content.str();
}

class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeDirs(dir_, 0755)); }
  void TearDown() override { fs::remove_all(dir_); }

  const fs::path dir_ =
      fs::temp_directory_path() / ("corvia-applog-" + std::to_string(::getpid()));
};

TEST_F(LogLineTest, AppendsBareLinesToLauncherLog) {
  const auto previousMask = ::umask(022);
  logLine(dir_, "Corvia Files starting");
  logLine(dir_, "serving on 127.0.0.1:8777");
  ::umask(previousMask);
  EXPECT_EQ(readFile(dir_ / "launcher.log").value_or(""),
            "Corvia Files starting\nserving on 127.0.0.1:8777\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "launcher.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(LogLineTest, IgnoresFailures) {
  logLine(dir_ / "missing", "lost");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace corvia
