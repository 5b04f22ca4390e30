// JSON text as the launcher writes it, and tolerant parsing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvia {

using JSON = nlohmann::json;                 // objects keep keys in byte order
using OrderedJSON = nlohmann::ordered_json;  // records keep their fields' order

// Compact JSON text. "<", ">", "&", U+2028 and U+2029 are written as \u escapes so a reply
// can never be read as markup; invalid UTF-8 becomes U+FFFD.
std::string dumpJSON(const JSON& value);
std::string dumpJSON(const OrderedJSON& value);

// Pieces of compact JSON text, byte for byte as dumpJSON writes the same values, for replies
// too large to be built as a value first.
void appendJSONString(std::string& out, std::string_view text);
void appendJSONNumber(std::string& out, std::int64_t value);
void appendJSONNumber(std::string& out, double value);

// Text nested more than 128 levels deep is refused like malformed text.
Result<JSON> parseJSON(std::string_view text);

}  // namespace corvia
