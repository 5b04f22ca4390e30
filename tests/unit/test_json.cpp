// JSON text in the form the launcher replies with, and parsing without exceptions.
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvia {
namespace {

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
  EXPECT_EQ(dumpJSON(JSON("a\xff" "b")), "\"a\uFFFDb\"");
  EXPECT_EQ(dumpJSON(JSON{{"name\xc3", 1}}), "{\"name\uFFFD\":1}");
}

TEST(DumpJSON, MapsListKeysInByteOrderRecordsKeepTheirOrder) {
  JSON map;
  map["b"] = 1;
  map["B"] = 2;
  map["a"] = 3;
  EXPECT_EQ(dumpJSON(map), R"({"B":2,"a":3,"b":1})");

  OrderedJSON record;
  record["name"] = "x<y";
  record["size"] = 10;
  record["is_dir"] = false;
  EXPECT_EQ(dumpJSON(record), R"({"name":"x\u003cy","size":10,"is_dir":false})");
}

TEST(ParseJSON, ReturnsValueOrError) {
  const auto parsed = parseJSON(R"({"messages":[{"type":"ping"}],"n":2})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ((*parsed)["messages"][0]["type"], "ping");
  EXPECT_EQ((*parsed)["n"], 2);

  for (const std::string bad : {"", "{", "{\"a\":}", "[1,2] x", "nul"}) {
    const auto failed = parseJSON(bad);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_TRUE(failed.error().message.starts_with("invalid JSON: ")) << failed.error().message;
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
  EXPECT_TRUE(parseJSON(nested(128, "[", "", "]")).has_value());
  EXPECT_FALSE(parseJSON(nested(129, "[", "", "]")).has_value());
  EXPECT_FALSE(parseJSON(nested(200000, "{\"a\":", "1", "}")).has_value());
  const std::string brackets(1000, '[');
  EXPECT_TRUE(parseJSON("[\"" + brackets + "\", \"\\\"[[\"]").has_value());
}

}  // namespace
}  // namespace corvia
