// Query strings and percent-decoding.
#include "launcher/server/http/query.hpp"

namespace corvia::server {
namespace {

// Value of one hex digit in either case, or -1, which percentDecode turns into a failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes escapePath leaves alone. "/" is among them, so the path keeps its segments; "%", "?", "#",
// spaces and bytes from 0x80 up are escaped.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '/': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// One bad escape fails the whole text. Decoding is a single pass, so "%2541" gives "%41", not "A".
// "+" becomes a space only in query mode.
std::optional<std::string> percentDecode(std::string_view text, bool queryMode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails, while "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && queryMode) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percentEncode(std::string_view text, bool (*kept)(unsigned char)) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, so that the shift below yields an index from 0 to 15: 0xE9 becomes "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if (kept(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 15]);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) { return percentEncode(path, keptInPath); }

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its key or value.
// "a=1&&b&c;d=2&e=%zz" gives a="1" and b="" and drops the rest.
QueryValues QueryValues::parse(std::string_view text) {
  QueryValues values;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, and the loop would never end.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates, so "k=a=b" has the value "a=b".
    const auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    values.pairs_.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

// The first value wins. An absent key and an empty value look the same here; has() tells them
// apart.
std::string QueryValues::get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

bool QueryValues::has(std::string_view key) const {
  for (const auto& pair : pairs_) {
    if (pair.first == key) return true;
  }
  return false;
}

std::vector<std::string> QueryValues::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Added pairs go last, so get() still prefers a value that was already here.
void QueryValues::append(const QueryValues& more) {
  pairs_.insert(pairs_.end(), more.pairs_.begin(), more.pairs_.end());
}

}  // namespace corvia::server
