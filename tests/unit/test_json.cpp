// JSON text in the form the launcher replies with, and parsing without exceptions.
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace corvia {
namespace {

// Pins down the exact bytes of the JSON writer and the limits of the parser. dumpJSON is first
// checked against literal text, then serves as the reference for the append functions, which must
// produce the same bytes for strings and numbers. Parsing is checked for values, for error
// messages and for a nesting limit that ignores brackets inside strings.
TEST(DumpJSON, EscapesMarkupAndLineSeparatorsInsideStrings) {
  struct Case {
    JSON value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {JSON("<b>Tom & Jerry</b>"), R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"},
      {JSON("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {JSON("é ☃ \u2027\u202A"), "\"é ☃ \u2027\u202A\""},
      {JSON("tab\t\"q\" \\ \x01"), R"("tab\t\"q\" \\ \u0001")"},
      {JSON{{"<key>", "&"}}, R"({"\u003ckey\u003e":"\u0026"})"},
      {JSON::array({1, 2.5, true, nullptr, "x"}), R"([1,2.5,true,null,"x"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumpJSON(c.value), c.want);
}

TEST(DumpJSON, ReplacesInvalidUTF8) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_EQ(dumpJSON(JSON("a\xff" "b")), "\"a\uFFFDb\"");
  // Keys are repaired like values; here a lead byte at the end of the key lacks its continuation.
  EXPECT_EQ(dumpJSON(JSON{{"name\xc3", 1}}), "{\"name\uFFFD\":1}");
}

TEST(DumpJSON, MapsListKeysInByteOrderRecordsKeepTheirOrder) {
  JSON map;
  map["b"] = 1;
  map["B"] = 2;
  map["a"] = 3;
  // Byte order puts "B" (0x42) before "a" (0x61), whatever the order of insertion.
  EXPECT_EQ(dumpJSON(map), R"({"B":2,"a":3,"b":1})");

  // OrderedJSON writes fields in the order they were added, so "name" stays first.
  OrderedJSON record;
  record["name"] = "x<y";
  record["size"] = 10;
  record["is_dir"] = false;
  EXPECT_EQ(dumpJSON(record), R"({"name":"x\u003cy","size":10,"is_dir":false})");
}

// Large replies are written piece by piece; each piece must be the bytes dumpJSON writes.
TEST(AppendJSON, StringsAreWrittenAsDumpJSONWritesThem) {
  // The text with a NUL needs its length of 5 spelled out, since a plain literal would end at the
  // NUL. Several others break off in the middle of a UTF-8 sequence or encode something UTF-8
  // forbids.
  std::vector<std::string> texts = {
      "", "plain name.txt", "quote\"d", "back\\slash", "\b\f\n\r\t", std::string("nul\0x", 5), "\x01\x1f\x7f",
      "<b>Tom & Jerry</b>", "a\u2028b\u2029c", "\u2027\u202A", "é ☃ 😀", "bad\xff", "trunc\xe2\x82",
      "trunc\xe2\x82" "A", "overlong\xe0\x80\xaf", "surrogate\xed\xa0\x80", "too big\xf4\x90\x80\x80",
      "\xf0\x90\x80x", "lone\x80", "\xc0\xaf", "\xf5\x80", "\xe2\x80\xa8\xe2\x80",
  };
  // Every string of two bytes, and random ones over the bytes that steer UTF-8 decoding.
  for (int a = 0; a < 256; ++a) {
    // 256 * 256 = 65536 strings, which covers every pair of neighbouring bytes.
    for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  const std::string alphabet = "a\"\\<&\x01\x7f\x80\x8f\x90\x9f\xa0\xa8\xa9\xbf\xc2\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xff";
  // The fixed seed produces the same texts on every run, so a failure can be repeated.
  std::mt19937 random(1);
  for (int i = 0; i < 20000; ++i) {
    std::string text(1 + random() % 8, ' ');
    for (auto& c : text) c = alphabet[random() % alphabet.size()];
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    // Starting with "[" shows that the function appends and leaves existing output alone.
    std::string out = "[";
    appendJSONString(out, text);
    // Stops at the first mismatch to avoid thousands of failures; PrintToString makes unprintable
    // bytes readable.
    ASSERT_EQ(out, "[" + dumpJSON(JSON(text))) << testing::PrintToString(text);
  }
}

TEST(AppendJSON, NumbersAreWrittenAsDumpJSONWritesThem) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Includes negative zero, the smallest and largest magnitudes, and infinities and NaN, for which
  // JSON has no number; whatever dumpJSON writes for them is what counts.
  const std::vector<double> doubles = {
      0.0, -0.0, 1.0, 0.1, -2.5, 1e21, 1e-7, 5e-324, std::numeric_limits<double>::max(), 123456789012345678.0,
      static_cast<double>(1'797'393'104'537'371'900) / 1e9, static_cast<double>(1'700'000'000'000'000'000) / 1e9,
      static_cast<double>(-1'000'000'001) / 1e9, kInfinity, -kInfinity, std::numeric_limits<double>::quiet_NaN(),
  };
  for (const double value : doubles) {
    std::string out;
    appendJSONNumber(out, value);
    EXPECT_EQ(out, dumpJSON(JSON(value))) << value;
  }
  // The two ends of the 64-bit range would show any detour through double, which cannot hold every
  // integer of that size.
  for (const std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4096},
                                   std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    std::string out;
    appendJSONNumber(out, value);
    EXPECT_EQ(out, dumpJSON(JSON(value))) << value;
  }
}

TEST(ParseJSON, ReturnsValueOrError) {
  const auto parsed = parseJSON(R"({"messages":[{"type":"ping"}],"n":2})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ((*parsed)["messages"][0]["type"], "ping");
  EXPECT_EQ((*parsed)["n"], 2);

  // Covers empty input, unfinished values and text left over after a complete value, as in "[1,2]
  // x".
  for (const std::string bad : {"", "{", "{\"a\":}", "[1,2] x", "nul"}) {
    const auto failed = parseJSON(bad);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_TRUE(failed.error().message.starts_with("invalid JSON: ")) << failed.error().message;
    // The JSON library's own exception prefix must not reach the message.
    EXPECT_EQ(failed.error().message.find("[json.exception"), std::string::npos);
  }
}

TEST(ParseJSON, RefusesDeepNestingButNotBracketsInStrings) {
  const auto nested = [](int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // 128 levels are the most that is accepted; the next line shows 129 being refused.
  EXPECT_TRUE(parseJSON(nested(128, "[", "", "]")).has_value());
  EXPECT_FALSE(parseJSON(nested(129, "[", "", "]")).has_value());
  // Objects count towards the depth just as arrays do.
  EXPECT_FALSE(parseJSON(nested(200000, "{\"a\":", "1", "}")).has_value());
  const std::string brackets(1000, '[');
  // 1000 brackets would be far over the limit if those inside strings counted. The second string
  // starts with an escaped quote, which must not be taken for its end.
  EXPECT_TRUE(parseJSON("[\"" + brackets + "\", \"\\\"[[\"]").has_value());
}

}  // namespace
}  // namespace corvia
