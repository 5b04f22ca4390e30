// Download names, Content-Disposition and the media-type overrides.
#include "launcher/server/download/download_names.hpp"

#include <array>
#include <utility>

#include "common/text.hpp"
#include "launcher/server/http/query.hpp"

namespace corvia::server {

// Supplies media types and the Content-Disposition value for file replies. The type lookup
// compares the lower-cased text from the last dot on, so "Clip.MKV" matches ".mkv", and a name
// with no dot or an unlisted ending gives an empty string.
std::string overrideContentType(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kOverrides{{
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".m4v", "video/x-m4v"},
      {".webm", "video/webm"},
      {".avi", "video/x-msvideo"},
      {".m4a", "audio/mp4"},
      {".flac", "audio/flac"},
      {".opus", "audio/ogg"},
      {".aac", "audio/aac"},
      {".heic", "image/heic"},
  }};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string extension = toLowerASCII(name.substr(dot));
  for (const auto& [ext, type] : kOverrides) {
    if (ext == extension) return std::string(type);
  }
  return {};
}

std::string urlQuote(std::string_view text) {
  return percentEncode(text, [](unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '.' || byte == '_' || byte == '~';
  });
}

// For "my film.mkv" this gives attachment; filename*=UTF-8''my%20film.mkv. Quoting also keeps line
// breaks and quotes in a name from altering the header.
std::string attachmentDisposition(std::string_view name) {
  return "attachment; filename*=UTF-8''" + urlQuote(name);
}

}  // namespace corvia::server
