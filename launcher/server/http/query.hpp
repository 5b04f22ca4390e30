// URL query strings and percent-decoding, with the leniency browsers rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvia::server {

// Decoded key/value pairs in the order they appeared; keys may repeat.
class QueryValues {
 public:
  QueryValues() = default;
  // Pairs separated by "&"; "+" means a blank; a pair with a bad escape or a ";" is skipped.
  static QueryValues parse(std::string_view text);

  // First value of the key; empty when absent.
  [[nodiscard]] std::string get(std::string_view key) const;
  [[nodiscard]] bool has(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> all(std::string_view key) const;
  void append(const QueryValues& more);

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decoding; nullopt on a malformed escape. In query mode "+" decodes to a blank.
std::optional<std::string> percentDecode(std::string_view text, bool queryMode);
// Every byte that `kept` refuses becomes "%" and two upper-case hexadecimal digits.
std::string percentEncode(std::string_view text, bool (*kept)(unsigned char));
// Escapes a path for a Location header, keeping "/" and the characters paths allow.
std::string escapePath(std::string_view path);

}  // namespace corvia::server
