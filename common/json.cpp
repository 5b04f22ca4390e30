// Compact JSON text in the form Go's encoding/json writes, and parsing without exceptions.
#include "common/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace corvia {
namespace {

// "<", ">", "&", U+2028 and U+2029 can only occur inside strings in JSON text, so escaping
// them over the whole text never touches the syntax.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (text.compare(i, 3, "\u2028") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (text.compare(i, 3, "\u2029") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Copying or destroying a value recurses once per level, so deeper text is refused before it
// is parsed: a small body must not be able to exhaust a request thread's stack.
constexpr int kMaxDepth = 128;

bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

template <class Value>
std::string dumpCompact(const Value& value) {
  return escapeMarkup(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// What a JSON string carries unchanged: printable ASCII but for the quote, the backslash and
// the markup characters.
bool plainByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// nlohmann's short escapes, \u00xx for the other control characters and the markup characters.
void appendASCIIEscape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

struct UTF8Sequence {
  std::size_t size;
  bool valid;
};

// The sequence that starts `text` with a byte above 0x7F. An invalid one is as long as its
// longest valid beginning (at least one byte): nlohmann's serializer replaces that with one
// U+FFFD and reads on from the first byte that did not fit.
UTF8Sequence utf8Sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t size = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < size; ++i) {
    if (i == text.size()) return {i, false};
    const auto next = static_cast<unsigned char>(text[i]);
    if (next < low || next > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {size, true};
}

void appendUTF8Sequence(std::string& out, std::string_view sequence, bool valid) {
  if (!valid) {
    out += "\uFFFD";
  } else if (sequence == "\u2028") {
    out += "\\u2028";
  } else if (sequence == "\u2029") {
    out += "\\u2029";
  } else {
    out += sequence;
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t plainEnd = at;
    while (plainEnd < text.size() && plainByte(text[plainEnd])) ++plainEnd;
    out += text.substr(at, plainEnd - at);
    at = plainEnd;
    if (at == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      appendASCIIEscape(out, byte);
      ++at;
      continue;
    }
    const auto [size, valid] = utf8Sequence(text.substr(at));
    appendUTF8Sequence(out, text.substr(at, size), valid);
    at += size;
  }
  out += '"';
}

void appendJSONNumber(std::string& out, std::int64_t value) {
  std::array<char, 24> digits{};
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void appendJSONNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest round-trip form (Grisu2), which dump() writes.
  std::array<char, 64> digits{};
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

std::string dumpJSON(const JSON& value) { return dumpCompact(value); }

std::string dumpJSON(const OrderedJSON& value) { return dumpCompact(value); }

Result<JSON> parseJSON(std::string_view text) {
  if (!nestingWithin(text, kMaxDepth)) return fail("invalid JSON: nested too deep");
  try {
    return JSON::parse(text);
  } catch (const JSON::exception& e) {
    // Drop the "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return fail("invalid JSON: " + std::string(what));
  }
}

}  // namespace corvia
