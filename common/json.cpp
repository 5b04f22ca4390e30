// Compact JSON text in the form Go's encoding/json writes, and parsing without exceptions.
#include "common/json.hpp"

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

}  // namespace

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
