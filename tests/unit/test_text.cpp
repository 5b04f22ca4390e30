// Text helpers against the values Go's standard library gives for the same input.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvia {
namespace {

using namespace std::chrono_literals;

// Checks the string helpers through pairs of input and exact expected output, with no state shared
// between tests. Where inputs hold invisible or invalid bytes, the failure message passes them
// through goQuote so that they can be read. Many rows sit at the border between bytes and code
// points, since the helpers take UTF-8 that may be malformed.
TEST(TrimSpace, RemovesUnicodeSpaceAtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string want;
  };
  // In the last row \xA0 and \xC2 are pieces of the encoding of U+00A0 but do not form it, so
  // trimming has to work on whole decoded characters.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  device-id\n", "device-id"},
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000 x \u3000", "x"},
      {"a \u00A0 b", "a \u00A0 b"},
      // Not white space for Go: zero width space, a lone byte of a space's encoding.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\xA0x\xC2", "\xA0x\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.input), c.want) << goQuote(c.input);
}

TEST(CaseHelpers, ChangeOnlyASCIILetters) {
  // Ü is the bytes C3 9C, both outside the ASCII letters, so neither spelling of it changes.
  EXPECT_EQ(toLowerASCII("AbC-Ü-\xC3\x9C-Z"), "abc-Ü-\xC3\x9C-z");
  EXPECT_EQ(toUpperASCII("aBc-ü-z"), "ABC-ü-Z");
}

TEST(CaseHelpers, UnicodeLowerCaseMatchesGo) {
  // The invalid byte grows to the three bytes of U+FFFD, so the result can be longer than the
  // input. The literal is split because "\xFFa" would read the a as a hex digit.
  const struct {
    std::string input, want;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"Élan ÜBER Ж", "élan über ж"},
      {"\xFF" "a", "\xEF\xBF\xBD" "a"},  // invalid byte -> U+FFFD
      {"日本", "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLowerUnicode(c.input), c.want) << goQuote(c.input);
}

TEST(Split, GivesOnePieceMoreThanSeparators) {
  // Empty input still gives one empty piece, so a caller never gets an empty list here.
  EXPECT_EQ(split("", ','), std::vector<std::string>{""});
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split("abc", ','), std::vector<std::string>{"abc"});
}

TEST(GoDuration, MatchesTimeDurationString) {
  struct Case {
    std::chrono::nanoseconds input;
    std::string want;
  };
  // Trailing zeros of a fraction are dropped, but zero minutes and seconds stay once a larger unit
  // is printed. The minimum is a case of its own: its magnitude, 9223372036854775808 ns, does not
  // fit a signed 64-bit count, so plain negation would overflow.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1500us, "1.5ms"},
      {999999us, "999.999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3723s, "1h2m3s"},
      {10min + 3250ms, "10m3.25s"},
      {1h, "1h0m0s"},
      {1min + 1ns, "1m0.000000001s"},
      {100h, "100h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-2us, "-2µs"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.input), c.want) << c.input.count();
}

TEST(GoQuote, MatchesStrconvQuote) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The raw strings show the output as it is, backslashes included. A correctly encoded U+FFFD is
  // printed unchanged, which keeps it distinct from a broken byte, written as \xff. ED A0 80
  // encodes a surrogate and C0 AF is an overlong form, so each of their bytes is escaped.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"héllo 世界", R"("héllo 世界")"},
      {"\u00A0\u0085", R"("\u00a0\u0085")"},
      {"\u200B\uFEFF", R"("\u200b\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\u2028", R"("\u2028")"},
      {"\uE000", R"("\ue000")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\uFFFD", R"("�")"},
      {"😀", R"("😀")"},
      {"a\u0300", "\"a\u0300\""},  // a combining mark is printable
      {"Ωmega\x01z", R"("Ωmega\x01z")"},
      // Invalid UTF-8: each byte that does not start a valid sequence is written as \x.
      {"\xFF", R"("\xff")"},
      {"\xE2\x80", R"("\xe2\x80")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.input), c.want);
}

TEST(GoList, PrintsElementsBetweenBrackets) {
  EXPECT_EQ(goList({}), "[]");
  EXPECT_EQ(goList({"a"}), "[a]");
  // Elements are joined by one space without quotes, so the empty one shows only as a double
  // space.
  EXPECT_EQ(goList({"10.0.0.1", "", "fe80::1"}), "[10.0.0.1  fe80::1]");
}

TEST(Clip, CutsWithoutSplittingASequence) {
  struct Case {
    std::string input;
    std::size_t maxBytes;
    std::string want;
  };
  // maxBytes limits the text kept, not the result: "abcd" at 3 gives three letters plus the three
  // bytes of the ellipsis. In "a😀b" the emoji fills bytes 1 to 4, so a limit of 4 falls back to
  // "a", while 5 keeps it.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"abcd", 0, "…"},
      {"ab€", 4, "ab…"},   // € is three bytes: keeping two of them would split it
      {"ab€", 5, "ab€"},
      {"ab€d", 5, "ab€…"},
      {"a😀b", 4, "a…"},
      {"a😀b", 5, "a😀…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.input, c.maxBytes), c.want) << c.input;
}

TEST(CleanPath, FollowsGoPathClean) {
  // Cleaning works on the text alone. A ".." above the root vanishes, but in a relative path it is
  // kept: in the "mno" row two of the first three cancel abc/def and one stays, then ghi/jkl is
  // cancelled and another stays, giving "../../mno".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc/", "abc"},
      {"//abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"/..a/.b./...", "/..a/.b./..."},
  };
  for (const auto& [input, cleaned] : cases) {
    EXPECT_EQ(cleanPath(input), cleaned) << input;
  }
}

TEST(XmlEscape, EscapesEveryMarkupCharacterAndNothingElse) {
  EXPECT_EQ(xmlEscape(R"(a&b <c> "d" 'e' é)"), "a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; é");
  // Existing entities are not recognised, so text must be escaped exactly once.
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xmlEscape(""), "");
}

}  // namespace
}  // namespace corvia
