// Range headers and HTTP dates for file serving.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace corvia::server {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  [[nodiscard]] std::string contentRange(std::uint64_t size) const;  // "bytes a-b/size"
};

enum class RangeError { invalid, noOverlap };

// A Range header against a resource of `size` bytes. An empty header, or one in a unit other
// than bytes, gives no ranges. "noOverlap" when every range starts at or past the end.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header,
                                                             std::uint64_t size);

// IMF-fixdate, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHTTPDate(std::time_t when);
// Accepts IMF-fixdate, RFC 850 and asctime forms; nullopt for anything else.
std::optional<std::time_t> parseHTTPDate(std::string_view text);

}  // namespace corvia::server
