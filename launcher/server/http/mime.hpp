// Content types: the extension table and content sniffing.
#pragma once

#include <string>
#include <string_view>

namespace corvia::server {

// Type for an extension including its dot (".html"), compared without letter case; empty
// when unknown. Built-in entries come first, then /etc/mime.types; text types carry
// "; charset=utf-8".
std::string typeByExtension(std::string_view extension);
// Type of content from its first bytes (at most 512 are looked at), by the WHATWG MIME
// Sniffing rules; "application/octet-stream" when nothing matches.
std::string detectContentType(std::string_view head);

}  // namespace corvia::server
