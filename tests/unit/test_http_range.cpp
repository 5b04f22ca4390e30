// Range headers and HTTP dates.
#include <gtest/gtest.h>

#include <string>

#include "launcher/server/http/http_range.hpp"

namespace corvia::server {
namespace {

// "start+length" per range, or the error's name.
std::string show(const std::expected<std::vector<ByteRange>, RangeError>& result) {
  // The two errors are kept apart because the table expects different results for a well-formed
  // range outside the file and for bad syntax.
  if (!result) return result.error() == RangeError::noOverlap ? "noOverlap" : "invalid";
  // Stays empty when the list holds no ranges, so an expected "" means the header succeeded but
  // selects nothing.
  std::string text;
  for (const ByteRange& range : *result) {
    if (!text.empty()) text += ",";
    text += std::to_string(range.start) + "+" + std::to_string(range.length);
  }
  return text;
}

// Ranges past the end are dropped as long as another one overlaps: "bytes=100-, 0-0" of 100 gives
// "0+1". If none is left the result is noOverlap. A syntax error spoils the whole header even
// after a good range, as in "bytes=0-1,x".
TEST(ParseRange, Table) {
  struct Case {
    std::string_view header;
    std::uint64_t size;
    std::string_view expected;
  };
  // The last position is inclusive, so 0-99 has length 100. An end beyond the file is cut: 50-1000
  // of 100 leaves 50+50. A suffix counts from the end, so -10 starts at 90, and one longer than
  // the file selects all of it.
  const Case cases[] = {
      {"", 100, ""},
      {"bytes=", 100, ""},
      {"bytes=0-99", 100, "0+100"},
      {"bytes=0-0", 100, "0+1"},
      {"bytes=10-", 100, "10+90"},
      {"bytes=50-1000", 100, "50+50"},
      {"bytes=-10", 100, "90+10"},
      {"bytes=-200", 100, "0+100"},
      {"bytes=0-1, 5-6 ,, ", 100, "0+2,5+2"},
      {"bytes= 3 - 4", 100, "3+2"},
      {"bytes=100-, 0-0", 100, "0+1"},
      {"bytes=100-", 100, "noOverlap"},
      {"bytes=100-200, 150-", 100, "noOverlap"},
      {"bytes=100-oops", 100, "noOverlap"},  // the start already lies past the end
      {"bytes=-0", 100, "noOverlap"},
      {"bytes=0-", 0, "noOverlap"},
      {"bytes=-5", 0, "noOverlap"},
      {"bytes=5-4", 100, "invalid"},
      {"bytes=5", 100, "invalid"},
      {"bytes=-", 100, "invalid"},
      {"bytes=--5", 100, "invalid"},
      {"bytes=1-2-3", 100, "invalid"},
      {"bytes=+1-2", 100, "invalid"},
      {"bytes=1 2-3", 100, "invalid"},
      {"bytes=0x1-2", 100, "invalid"},
      {"bytes=0-1,x", 100, "invalid"},
      {"bytes 0-1", 100, "invalid"},
      // Units ignore case; another unit leaves the header unused.
      {"Bytes=0-1", 100, "0+2"},
      {"BYTES=-5", 100, "95+5"},
      {"items=0-1", 100, ""},
      {"items=garbage", 100, ""},
      // Positions past 64 bits lie past any file.
      {"bytes=9223372036854775807-", 100, "noOverlap"},
      {"bytes=9223372036854775808-", 100, "noOverlap"},
      {"bytes=18446744073709551616-", 100, "noOverlap"},
      {"bytes=0-99999999999999999999", 100, "0+100"},
      {"bytes=5-18446744073709551616", 100, "5+95"},
      {"bytes=-99999999999999999999", 100, "0+100"},
  };
  for (const auto& [header, size, expected] : cases) {
    // The header and size are printed because a failing row could not be told from its neighbours
    // otherwise.
    EXPECT_EQ(show(parseRange(header, size)), expected) << header << " of " << size;
  }
}

TEST(ByteRange, ContentRangeNamesFirstAndLastByte) {
  // The last byte is start + length - 1, here 0 + 100 - 1 = 99. The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ((ByteRange{0, 100}).contentRange(1000), "bytes 0-99/1000");
  EXPECT_EQ((ByteRange{5, 1}).contentRange(6), "bytes 5-5/6");
}

TEST(HTTPDate, FormatsImfFixdate) {
  EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  // 2000 is divisible by 400 and so a leap year, which makes 29 February a real date.
  EXPECT_EQ(formatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HTTPDate, ParsesTheThreeForms) {
  struct Case {
    std::string_view text;
    std::optional<std::time_t> expected;
  };
  // Two-digit years split between centuries: 70 is 1970 and gives 0, while 68 is 2068. The hour
  // may have one digit, so 5:04:05 is 36000 seconds before 15:04:05, but minutes may not. Days are
  // checked against the month and year, which refuses 31 April and 29 February 1900. Spaces before
  // or after the date are refused too.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", 784111777},
      {"Mon Jan 02 15:04:05 2006", 1136214245},
      {"mon, 02 JAN 2006 15:04:05 GMT", 1136214245},
      {"Mon, 02 Jan 2006 5:04:05 GMT", 1136178245},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
      {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 UTC", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 GMT ", std::nullopt},
      {" Mon, 02 Jan 2006 15:04:05 GMT", std::nullopt},
      {"Mon, 2 Jan 2006 15:04:05 GMT", std::nullopt},
      {"Mon, 02 Jan 06 15:04:05 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 15:4:05 GMT", std::nullopt},
      {"Monday, 02-Jan-2006 15:04:05 GMT", std::nullopt},
      {"Mon, 02-Jan-06 15:04:05 GMT", std::nullopt},
      {"Mon Jan  2 15:04:05 06", std::nullopt},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Mon, 31 Apr 2006 00:00:00 GMT", std::nullopt},
      {"Mon, 00 Jan 2006 00:00:00 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 24:00:00 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 15:60:05 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:60 GMT", std::nullopt},
      {"Mon, 02 Foo 2006 15:04:05 GMT", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Comparing optionals covers both outcomes: a refused text must equal nullopt, and the valid
    // epoch date must yield 0 and not count as missing.
    EXPECT_EQ(parseHTTPDate(text), expected) << text;
  }
}

TEST(HTTPDate, ParsesWhatItFormats) {
  // The epoch, a leap day and a later time must each survive formatting and parsing unchanged.
  for (const std::time_t when : {std::time_t{0}, std::time_t{951782400}, std::time_t{1700000000}}) {
    EXPECT_EQ(parseHTTPDate(formatHTTPDate(when)), when);
  }
}

}  // namespace
}  // namespace corvia::server
