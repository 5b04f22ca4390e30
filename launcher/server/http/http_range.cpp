// Range headers and HTTP dates for file serving.
#include "launcher/server/http/http_range.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "common/text.hpp"

namespace corvia::server {
namespace {

constexpr std::array<std::string_view, 7> kShortDays{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Digits only, no sign. A number too large for 64 bits stays valid and saturates: as a
// position it lies past any file, so a start is unsatisfiable and an end is cut to the last
// byte, which is what RFC 9110 asks of any position past the end.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// Outcome of one element of the range set.
enum class Parsed { range, noOverlap, invalid };

// "-suffix": the last bytes. A suffix that selects nothing (zero, or an empty resource) cannot
// be satisfied.
Parsed parseSuffix(std::string_view digits, std::uint64_t size, ByteRange& range) {
  const auto suffix = parseCount(digits);
  if (!suffix) return Parsed::invalid;
  const std::uint64_t length = std::min(*suffix, size);
  if (length == 0) return Parsed::noOverlap;
  range = {size - length, length};
  return Parsed::range;
}

// "start-" or "start-end"; an end past the resource is cut to its last byte.
Parsed parseSpan(std::string_view first, std::string_view last, std::uint64_t size,
                 ByteRange& range) {
  const auto start = parseCount(first);
  if (!start) return Parsed::invalid;
  if (*start >= size) return Parsed::noOverlap;
  if (last.empty()) {
    range = {*start, size - *start};
    return Parsed::range;
  }
  const auto end = parseCount(last);
  if (!end || *start > *end) return Parsed::invalid;
  range = {*start, std::min(*end, size - 1) - *start + 1};
  return Parsed::range;
}

Parsed parseElement(std::string_view element, std::uint64_t size, ByteRange& range) {
  const std::size_t dash = element.find('-');
  if (dash == std::string_view::npos) return Parsed::invalid;
  const std::string_view first = trim(element.substr(0, dash));
  const std::string_view last = trim(element.substr(dash + 1));
  return first.empty() ? parseSuffix(last, size, range) : parseSpan(first, last, size, range);
}

// A cursor over date text; each step consumes one field or fails.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  bool optionalLiteral(std::string_view expected) {
    literal(expected);
    return true;
  }

  // Index of a name from the table, letters matched in either case.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (startsWithFolded(names[i])) {
        rest_.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool number(std::size_t minDigits, std::size_t maxDigits, int& value) {
    std::size_t count = 0;
    value = 0;
    while (count < maxDigits && count < rest_.size() && isDigit(rest_[count])) {
      value = value * 10 + (rest_[count] - '0');
      ++count;
    }
    rest_.remove_prefix(count);
    return count >= minDigits;
  }

  [[nodiscard]] bool done() const { return rest_.empty(); }

 private:
  [[nodiscard]] bool startsWithFolded(std::string_view word) const {
    if (rest_.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if ((rest_[i] | 0x20) != (word[i] | 0x20)) return false;
    }
    return true;
  }

  std::string_view rest_;
};

struct DateFields {
  int year = 0;
  int month = 0;  // 0 for January
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // read but not checked against the date
};

// "15:04:05", the hour possibly with one digit.
bool readClock(DateReader& reader, DateFields& fields) {
  return reader.number(1, 2, fields.hour) && reader.literal(":") &&
         reader.number(2, 2, fields.minute) && reader.literal(":") &&
         reader.number(2, 2, fields.second);
}

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate) and "Monday, 02-Jan-06 15:04:05 GMT" (RFC 850)
// differ only in the weekday names, the date separator and the year's digits.
template <std::size_t N>
std::optional<DateFields> readGmtDate(std::string_view text,
                                      const std::array<std::string_view, N>& weekdays,
                                      std::string_view separator, std::size_t yearDigits) {
  DateReader reader(text);
  DateFields fields;
  const bool read = reader.name(weekdays, fields.weekday) && reader.literal(", ") &&
                    reader.number(2, 2, fields.day) && reader.literal(separator) &&
                    reader.name(kMonths, fields.month) && reader.literal(separator) &&
                    reader.number(yearDigits, yearDigits, fields.year) && reader.literal(" ") &&
                    readClock(reader, fields) && reader.literal(" GMT") && reader.done();
  return read ? std::optional(fields) : std::nullopt;
}

std::optional<DateFields> readImfFixdate(std::string_view text) {
  return readGmtDate(text, kShortDays, " ", 4);
}

// Two-digit years from 69 on are in the 1900s.
std::optional<DateFields> readRfc850(std::string_view text) {
  auto fields = readGmtDate(text, kLongDays, "-", 2);
  if (fields) fields->year += fields->year >= 69 ? 1900 : 2000;
  return fields;
}

// "Mon Jan  2 15:04:05 2006": a one-digit day may be padded with a space.
std::optional<DateFields> readAsctime(std::string_view text) {
  DateReader reader(text);
  DateFields fields;
  const bool read = reader.name(kShortDays, fields.weekday) && reader.literal(" ") &&
                    reader.name(kMonths, fields.month) && reader.literal(" ") &&
                    reader.optionalLiteral(" ") && reader.number(1, 2, fields.day) &&
                    reader.literal(" ") && readClock(reader, fields) && reader.literal(" ") &&
                    reader.number(4, 4, fields.year) && reader.done();
  return read ? std::optional(fields) : std::nullopt;
}

int daysInMonth(int month, int year) {
  constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : kDays[static_cast<std::size_t>(month)];
}

std::optional<std::time_t> toTime(const DateFields& fields) {
  if (fields.day < 1 || fields.day > daysInMonth(fields.month, fields.year) || fields.hour > 23 ||
      fields.minute > 59 || fields.second > 59) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = fields.year - 1900;
  tm.tm_mon = fields.month;
  tm.tm_mday = fields.day;
  tm.tm_hour = fields.hour;
  tm.tm_min = fields.minute;
  tm.tm_sec = fields.second;
  return timegm(&tm);
}

}  // namespace

std::string ByteRange::contentRange(std::uint64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header,
                                                             std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos) return std::unexpected(RangeError::invalid);
  // Units are case-insensitive, and a unit the server does not know is ignored (RFC 9110
  // sections 14.1 and 14.2): the whole resource goes out.
  if (toLowerASCII(header.substr(0, equals)) != "bytes") return ranges;
  bool noOverlap = false;
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = trim(rest.substr(0, comma));
    if (!element.empty()) {
      ByteRange range;
      switch (parseElement(element, size, range)) {
        case Parsed::range:
          ranges.push_back(range);
          break;
        case Parsed::noOverlap:
          noOverlap = true;
          break;
        case Parsed::invalid:
          return std::unexpected(RangeError::invalid);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (ranges.empty() && noOverlap) return std::unexpected(RangeError::noOverlap);
  return ranges;
}

std::string formatHTTPDate(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT",
                kShortDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return text.data();
}

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  for (const auto read : {readImfFixdate, readRfc850, readAsctime}) {
    if (const auto fields = read(text)) return toTime(*fields);
  }
  return std::nullopt;
}

}  // namespace corvia::server
