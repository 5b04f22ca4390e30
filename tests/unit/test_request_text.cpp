// Query strings, URL path cleaning and download names.
#include <gtest/gtest.h>

#include "launcher/app.hpp"
#include "launcher/server/download/download_names.hpp"
#include "launcher/server/fs/paths.hpp"
#include "launcher/server/http/query.hpp"
#include "launcher/server/http/router.hpp"

namespace corvia::server {
namespace {

// A pair with a bad escape gives no value, and y;z=1 gives none under the name y;z, yet parsing
// goes on: path=c%2Fd comes last and is still found. A repeated name keeps its values in order,
// and get returns the first. Since get also returns "" for a missing name, only has tells it apart
// from a bare name.
TEST(QueryValues, DecodesPairsInOrderAndSkipsBrokenOnes) {
  const auto values = QueryValues::parse("path=a+b&path=%C3%A9&x=%zz&y;z=1&=empty&name&path=c%2Fd");
  EXPECT_EQ(values.all("path"), (std::vector<std::string>{"a b", "é", "c/d"}));
  EXPECT_EQ(values.get("path"), "a b");
  EXPECT_FALSE(values.has("x"));  // bad escape
  EXPECT_FALSE(values.has("y;z"));
  EXPECT_TRUE(values.has("name"));
  EXPECT_EQ(values.get("name"), "");
  EXPECT_EQ(values.get(""), "empty");
  EXPECT_EQ(values.get("missing"), "");
}

// The flag picks query mode, where a plus means a space. An escape needs two hex digits, so "%4"
// fails as a whole instead of passing through.
TEST(PercentDecode, PathModeKeepsPlusAndRejectsBadEscapes) {
  EXPECT_EQ(percentDecode("/a+b%20c", false), "/a+b c");
  EXPECT_EQ(percentDecode("/a+b", true), "/a b");
  EXPECT_EQ(percentDecode("%4", false), std::nullopt);
  EXPECT_EQ(percentDecode("%", false), std::nullopt);
  EXPECT_EQ(percentDecode("%G0", false), std::nullopt);
}

// Dots that climb above the root stop at the root, and a relative path gains a leading slash.
TEST(CleanURLPath, ResolvesDotsAndKeepsTrailingSlash) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},
      {"//api/list", "/api/list"}, {"/api/../api/list", "/api/list"},
      {"/a/./b/", "/a/b/"}, {"/../..", "/"},
      {"/static/vendor/", "/static/vendor/"}, {"/a//", "/a/"},
      {"a", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanURLPath(c.in), c.want) << c.in;
}

// é is two bytes in UTF-8, so it becomes two escapes. A raw ? or # would end the path in a URL.
TEST(EscapePath, KeepsPathCharactersOnly) {
  EXPECT_EQ(escapePath("/a b/é?#"), "/a%20b/%C3%A9%3F%23");
  EXPECT_EQ(escapePath("/a-b_c.d~e/!$&'()*+,;=:@"), "/a-b_c.d~e/!$&'()*+,;=:@");
}

// The extension is matched without regard to case and needs a dot, so plain "mkv" gets no
// override, which is the empty string.
TEST(DownloadNames, QuoteOverrideAndBase) {
  EXPECT_EQ(urlQuote("Résumé 1.pdf"), "R%C3%A9sum%C3%A9%201.pdf");
  EXPECT_EQ(attachmentDisposition("a b.txt"), "attachment; filename*=UTF-8''a%20b.txt");
  EXPECT_EQ(overrideContentType("v.MKV"), "video/x-matroska");
  EXPECT_EQ(overrideContentType("song.Opus"), "audio/ogg");
  EXPECT_EQ(overrideContentType("a.txt"), "");
  EXPECT_EQ(overrideContentType("mkv"), "");
  EXPECT_EQ(baseName("/r/Trip"), "Trip");
  EXPECT_EQ(baseName("/r/Trip/"), "Trip");
  EXPECT_EQ(baseName("/"), "/");
}

}  // namespace
}  // namespace corvia::server

namespace corvia::launcher {
namespace {

// A trailing --dir without a value leaves dir unset and keeps the command already found.
TEST(Arguments, LastCommandWinsAndUnknownOnesAreIgnored) {
  const struct {
    std::vector<std::string> args;
    Command command;
    bool login;
    std::optional<std::string> dir;
  } cases[] = {
      {{}, Command::run, false, std::nullopt},
      {{"--login", "--bogus"}, Command::run, true, std::nullopt},
      {{"--open", "--claim"}, Command::claim, false, std::nullopt},
      {{"--provision", "--dir", "/x"}, Command::provision, false, "/x"},
      {{"--provision", "--dir"}, Command::provision, false, std::nullopt},
      {{"--dir", "/y", "--open"}, Command::open, false, "/y"},
  };
  for (const auto& c : cases) {
    const Arguments parsed = parseArguments(c.args);
    EXPECT_EQ(parsed.command, c.command);
    EXPECT_EQ(parsed.login, c.login);
    EXPECT_EQ(parsed.dir, c.dir);
  }
}

}  // namespace
}  // namespace corvia::launcher
