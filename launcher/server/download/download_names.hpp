// Names and types shared by single downloads and zip archives.
#pragma once

#include <string>
#include <string_view>

namespace corvia::server {

// Media types that players need and extension tables often lack; empty when none applies.
std::string overrideContentType(std::string_view name);
// RFC 5987 percent-encoding: unreserved bytes kept, every other byte as %XX.
std::string urlQuote(std::string_view text);
// "attachment; filename*=UTF-8''" with the quoted name.
std::string attachmentDisposition(std::string_view name);

}  // namespace corvia::server
