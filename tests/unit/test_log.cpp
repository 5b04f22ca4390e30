// The agent's line format, its single write to stderr, peer text made safe, the rate limits by
// line shape, and launcher.log appends.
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
#include "common/log_limiter.hpp"

namespace corvia {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TZ belongs to the whole process and tzset makes the C library read it again, so a zone set here
// stays in force for later tests until another call changes it.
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
  // Fractions are cut, not rounded: 123456789 ns prints as .123456. In POSIX notation "XYZ-2" lies
  // two hours ahead of UTC, so 23:30 prints as 01:30 of the next day. The moment just before the
  // epoch has to round down to 23:59:59.999999 instead of giving a negative fraction.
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
  // Leaves the process in UTC after the loop. An empty message still keeps the space after the
  // tag.
  setZone("UTC0");
  EXPECT_EQ(formatAgentLine(day, "DC:corvos_data", ""), "00:00:00.000000 [DC:corvos_data] ");
}

TEST(AgentLog, WritesOneLineToStderr) {
  const auto path = fs::temp_directory_path() / ("corvia-log-" + std::to_string(::getpid()));
  // The duplicate keeps the real stderr open while descriptor 2 points at the file; without it
  // there would be nothing to put back.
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
  // The temporary stream lives until the end of this statement, long enough for its buffer to be
  // copied. A file with no bytes leaves the content empty, which then fails the match below.
  content << std::ifstream(path).rdbuf();
  fs::remove(path);
  // regex_match has to cover the whole content, so a second line, a missing newline or any extra
  // byte fails the test.
  const std::regex line(R"(\d\d:\d\d:\d\d\.\d{6} \[WS\] Connected\n)");
  EXPECT_TRUE(std::regex_match(content.str(), line)) << content.str();
}

TEST(PeerText, EscapesControlsAndCutsWithoutSplittingCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The limit counts bytes of the escaped result and leaves out the three-byte ellipsis. With
  // limit 2, "a\n" would become the three bytes a, backslash, n, so it is cut after "a". Valid
  // UTF-8 passes unchanged, while bytes that do not form an allowed character are escaped one by
  // one. The NUL case gives its length, since a plain literal would end there.
  const std::vector<Case> cases = {
      {"plain text", 64, "plain text"},
      {"a\nb\r\tc", 64, "a\\nb\\r\\tc"},
      {std::string("\x01\x7f\0z", 4), 64, "\\x01\\x7f\\x00z"},
      {"caf\xc3\xa9 \xe2\x80\xa6", 64, "caf\xc3\xa9 \xe2\x80\xa6"},
      {"\xff\xfe\xc3", 64, "\\xff\\xfe\\xc3"},         // not UTF-8
      {"\xc2\x9b[2J", 64, "\\xc2\\x9b[2J"},            // a C1 control (CSI)
      {"\xed\xa0\x80", 64, "\\xed\\xa0\\x80"},         // a surrogate
      {"abcdef", 3, "abc\xe2\x80\xa6"},
      {"a\xc3\xa9", 2, "a\xe2\x80\xa6"},               // never half a character
      {"a\n", 2, "a\xe2\x80\xa6"},                     // nor half an escape
      {std::string(100, 'x'), kPeerTextBytes, std::string(kPeerTextBytes, 'x') + "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerText(c.text, c.limit), c.want) << c.text;
}

TEST(LineShape, SameStatementSameShapeWhateverThePeerSent) {
  struct Case {
    std::string tagA, messageA, tagB, messageB;
    bool same;
  };
  // Values a peer can vary must not make a new shape: request ids, quoted types and the label
  // after "DC:". The fixed wording and the tag itself still count, so "stream_end" from Proxy and
  // from WebRTC stay apart.
  const std::vector<Case> cases = {
      {"Proxy", "Duplicate stream_start ignored req=1234abcd", "Proxy", "Duplicate stream_start ignored req=ff",
       true},
      {"DC:corvos", "Unhandled type=\"x\"", "DC:evil-label-2", "Unhandled type=\"y\"", true},
      {"Signal", "Received type=\"a\"", "Signal", "Unhandled message type: \"a\"", false},
      {"Proxy", "stream_end req=1", "WebRTC", "stream_end req=1", false},
      {"Proxy", std::string(200, 'a') + "1", "Proxy", std::string(200, 'a') + "2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineShape(c.tagA, c.messageA) == lineShape(c.tagB, c.messageB), c.same) << c.messageA;
  }
}

class LogLimiterTest : public ::testing::Test {
 protected:
  using Clock = LogLimiter::Clock;
  // Small numbers let the tests be traced by hand: three lines at once and one a second for a
  // shape, five at once and two a second for all shapes together.
  static constexpr LogLimits kLimits{.burst = 3,
                                     .perSecond = 1,
                                     .totalBurst = 5,
                                     .totalPerSecond = 2,
                                     .shapes = 4,
                                     .quiet = std::chrono::seconds(1),
                                     .longestBurst = std::chrono::seconds(30)};

  // How many of `count` lines shaped by `message` at `at` are written; summaries land in summaries_.
  int written(const std::string& message, int count, Clock::time_point at, const std::string& tag = "Proxy") {
    int lines = 0;
    for (int i = 0; i < count; ++i) {
      // The running number makes each message different while its shape stays the same. All lines
      // of one call carry the same time, so no tokens come back between them.
      auto verdict = limiter_.admit(tag, message + " req=" + std::to_string(i), at);
      // Summaries are kept even when the line itself is refused, and they may concern another
      // shape than the one being admitted.
      for (auto& summary : verdict.summaries) summaries_.push_back(summary.tag + " " + summary.text);
      lines += verdict.write ? 1 : 0;
    }
    return lines;
  }

  LogLimiter limiter_{kLimits};
  std::vector<std::string> summaries_;
  // The tests pass times relative to this one value, so they cover many seconds without sleeping.
  const Clock::time_point start_ = Clock::now();
};

TEST_F(LogLimiterTest, BurstThenRateWithOneSummaryWhenTheBurstEnds) {
  const auto summaryOf = [](int count) {
    const std::string text = " lines suppressed like \"flood req\xe2\x80\xa6\"";
    return std::vector<std::string>{"Proxy \xe2\x80\xa6 " + std::to_string(count) + text};
  };
  EXPECT_EQ(written("flood", 100, start_), 3) << "a burst, then nothing until tokens come back";
  EXPECT_EQ(written("other", 1, start_), 1) << "another shape has tokens of its own";
  // Half a second brings back only half a token, so all ten lines are refused and join the 97
  // refused at the start.
  EXPECT_EQ(written("flood", 10, start_ + 500ms), 0) << "one token a second";
  EXPECT_TRUE(summaries_.empty()) << "the burst goes on";
  // The last refusal was at 500 ms, 1.1 s earlier, so the burst of 97 + 10 = 107 is reported. 1.6
  // tokens let one line through, and the other nine open a new burst.
  EXPECT_EQ(written("flood", 10, start_ + 1600ms), 1);
  EXPECT_EQ(summaries_, summaryOf(107)) << "a quiet second ended the burst";
  summaries_.clear();
  EXPECT_EQ(written("other", 1, start_ + 2000ms), 1);
  EXPECT_TRUE(summaries_.empty());
  // Only 0.4 s had passed at 2000 ms. Now 1.1 s have gone by since 1600 ms, so a line of another
  // shape brings out the summary of the nine.
  EXPECT_EQ(written("other", 1, start_ + 2700ms), 1);
  EXPECT_EQ(summaries_, summaryOf(9));
  summaries_.clear();
  EXPECT_EQ(written("other", 1, start_ + 5000ms), 1);
  EXPECT_TRUE(summaries_.empty()) << "one summary per burst";
}

TEST_F(LogLimiterTest, AllShapesShareATotalAndTheTableStaysBounded) {
  int lines = 0;
  // The names run from "a" to "z" and then from "aa" to "xx". The first shape takes three of the
  // five shared tokens, the second takes two, and the rest get none.
  for (int shape = 0; shape < 50; ++shape) {
    lines += written("shape " + std::string(1 + shape / 26, static_cast<char>('a' + shape % 26)), 3, start_);
  }
  EXPECT_EQ(lines, 5) << "the total burst bounds every shape together";
  EXPECT_EQ(written("late", 1, start_ + 1s), 1) << "the total refills, and an idle shape makes room";
  EXPECT_EQ(summaries_.size(), 4u) << "three shapes and the one the rest shared had lines suppressed";
  EXPECT_EQ(written("fresh", 3, start_ + 60s), 3) << "a new shape gets its own burst again";
}

TEST_F(LogLimiterTest, ALongBurstIsSummedUpAsItGoes) {
  EXPECT_EQ(written("flood", 10, start_), 3);
  // Lines arrive every 100 ms for 40 s, so no quiet second ever ends the burst. Only the 30 s
  // limit can produce a summary, and a second one would need about 60 s.
  for (int step = 1; step <= 400; ++step) written("flood", 2, start_ + step * 100ms);
  ASSERT_EQ(summaries_.size(), 1u) << "one after the longest burst, none for a burst still going on";
  EXPECT_NE(summaries_[0].find("lines suppressed"), std::string::npos);
}

TEST(AgentLog, AFloodOfPeerTextStaysSmallAndOneLinePerEvent) {
  const auto path = fs::temp_directory_path() / ("corvia-flood-" + std::to_string(::getpid()));
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_GE(::dup2(file, STDERR_FILENO), 0);
  // The newline and the imitated line would show up as a separate [Main] line if the text were
  // written raw, and the pattern below accepts only DC tags. With the padding, 5000 messages come
  // to about 20 MB.
  const std::string junk = "\n12:00:00.000000 [Main] forged line\n" + std::string(4000, 'j');
  constexpr int kMessages = 5000;
  for (int i = 0; i < kMessages; ++i) agentLog("DC:" + std::to_string(i), "Unhandled type=" + std::to_string(i) + junk);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  const std::string written = readFile(path).value_or("");
  fs::remove(path);
  EXPECT_LT(written.size(), 1u << 20) << "20 MB of messages";
  const std::regex line(R"(\d\d:\d\d:\d\d\.\d{6} \[DC:\d+\] .*)");
  std::istringstream lines(written);
  int count = 0;
  for (std::string text; std::getline(lines, text); ++count) {
    EXPECT_TRUE(std::regex_match(text, line)) << text.substr(0, 120);
    // Each message is over 4000 bytes long, so this holds only if the peer text was cut before it
    // was written.
    EXPECT_LE(text.size(), 1100u);
  }
  // An empty or unreadable file would pass all the checks above, so at least one line must be
  // there.
  EXPECT_GT(count, 0);
  EXPECT_LT(count, kMessages);
}

class LogLineTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without its folder.
  void SetUp() override { ASSERT_TRUE(makeDirs(dir_, 0755)); }
  void TearDown() override { fs::remove_all(dir_); }

  const fs::path dir_ =
      fs::temp_directory_path() / ("corvia-applog-" + std::to_string(::getpid()));
};

TEST_F(LogLineTest, AppendsBareLinesToLauncherLog) {
  // The mask is fixed because it takes bits away when the file is created; under a stricter one
  // such as 077 the 0644 expected below could not come out.
  const auto previousMask = ::umask(022);
  logLine(dir_, "Corvia Files starting");
  logLine(dir_, "serving on 127.0.0.1:8777");
  ::umask(previousMask);
  EXPECT_EQ(readFile(dir_ / "launcher.log").value_or(""),
            "Corvia Files starting\nserving on 127.0.0.1:8777\n");
  struct stat info {};
  // st_mode also holds the file type, so the mask 07777 leaves just the permission, set-id and
  // sticky bits to compare.
  ASSERT_EQ(::stat((dir_ / "launcher.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(LogLineTest, IgnoresFailures) {
  // The call has to return normally and must not create the missing folder as a side effect.
  logLine(dir_ / "missing", "lost");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace corvia
