// Text helpers, including the Go-style value formats the log lines use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace corvia {

// White space as Go's strings.TrimSpace sees it (ASCII blanks, U+0085, U+00A0 and the
// other Unicode spaces), removed at both ends.
std::string trimSpace(std::string_view text);
std::string toLowerASCII(std::string_view text);
// Unicode lower case, as Go's strings.ToLower: invalid UTF-8 bytes become U+FFFD.
std::string toLowerUnicode(std::string_view text);
std::string toUpperASCII(std::string_view text);
std::vector<std::string> split(std::string_view text, char separator);

// Go's time.Duration.String: "1h2m3s", "30s", "10m3.25s", "1.5ms", "0s".
std::string goDuration(std::chrono::nanoseconds duration);
// Go's %q / strconv.Quote: double quotes, backslash escapes, \u and \x for the rest.
std::string goQuote(std::string_view text);
// RFC 3339 in UTC, whole seconds: "2026-12-16T02:10:00Z".
std::string rfc3339(std::chrono::system_clock::time_point at);
// printf's "%.Nf": `decimals` digits after the point.
std::string formatFixed(double value, int decimals);
// Go's %v of a list of strings: "[a b c]".
std::string goList(const std::vector<std::string>& items);
// A log copy of a long text: at most maxBytes bytes (never splitting a UTF-8 sequence),
// followed by "…" when anything was cut.
std::string clip(std::string_view text, std::size_t maxBytes);

// Go's path.Clean: lexical, "/"-separated; "" becomes ".".
std::string cleanPath(std::string_view path);

// Text safe inside XML or HTML content and quoted attribute values.
std::string xmlEscape(std::string_view text);

}  // namespace corvia
