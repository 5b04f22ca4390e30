// Thumbnail making: the requested size, the target geometry, and decode/scale/encode with libvips.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvia::server {

inline constexpr int kDefaultThumbSize = 96;
inline constexpr int kMaxThumbSize = 512;

// The "s" query value: 96 when empty, not a whole number or below 1; at most 512.
int parseThumbSize(std::string_view text);

struct ThumbSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const ThumbSize&, const ThumbSize&) = default;
};

// The size whose longer side is s, keeping the aspect by integer division; each side at least 1.
ThumbSize thumbTarget(int width, int height, int s);
// How many times the image can be halved while staying at least twice the target on both sides.
int halvingSteps(int width, int height, ThumbSize target);

// The formats that get thumbnails, recognised by their first bytes.
enum class ImageKind { none, jpeg, png, gif, bmp, tiff, webp };
ImageKind sniffImage(std::string_view head);

// A baseline JPEG (quality 75) whose longer side is s; transparent areas come out black.
Result<std::string> buildThumb(const std::string& path, int s);

}  // namespace corvia::server
