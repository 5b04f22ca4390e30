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

template <class Value>
std::string dumpCompact(const Value& value) {
  return escapeMarkup(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string dumpJSON(const JSON& value) { return dumpCompact(value); }

std::string dumpJSON(const OrderedJSON& value) { return dumpCompact(value); }

Result<JSON> parseJSON(std::string_view text) {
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
