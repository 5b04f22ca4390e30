// Thumbnail making: the requested size, the target geometry, decode limits, and
// decode/scale/encode with libvips.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "launcher/server/fs/beneath.hpp"
#include "launcher/server/thumbs/build_guard.hpp"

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

// Width and height from a BMP's header (core or info header); nullopt when it has neither.
std::optional<ThumbSize> bmpDimensions(std::string_view head);

// A decode about to start, as the image's header describes it before any pixel is decoded.
struct DecodePlan {
  ImageKind kind = ImageKind::none;
  ThumbSize stored;  // as the file stores it
  ThumbSize loaded;  // as the decoder delivers it, after any shrink-on-load
  ThumbSize target;  // the thumbnail's size
  int bands = 0;
  int sampleBytes = 1;
  bool interlaced = false;  // Adam7 PNG, progressive JPEG
  bool subsampled = false;  // JPEG chroma stored at half resolution or less
};

// Any decode delivering more pixels than this is refused.
inline constexpr std::int64_t kMaxDecodePixels = 100'000'000;
// And any whose memory estimate passes this.
inline constexpr std::int64_t kMaxDecodeMemory = 256LL * 1024 * 1024;

// What a decoder keeps in memory for a whole frame; 0 when it streams a few rows at a time.
std::int64_t wholeFrameBytes(const DecodePlan& plan);
// The rows the scaling pipeline holds while it streams the decoded image.
std::int64_t streamedBytes(const DecodePlan& plan);
// Both together: what the decode is expected to hold at its peak.
std::int64_t decodeMemory(const DecodePlan& plan);
// The error "image too large" when the decode would pass either limit.
Status checkDecodeLimits(const DecodePlan& plan);

// The file's bytes from its start; an error when there are more than `limit`.
Result<std::string> readOpened(int fd, std::size_t limit);

// The file to preview, open, and a way to open it once more: a decode that shrinks on load
// starts again from the file's first byte, and a libvips source cannot be rewound. Every read
// of the decoders asks the guard first.
struct ThumbSource {
  const OpenedFile& file;
  std::function<FsResult<OpenedFile>()> reopen;
  BuildGuard& guard;
};

// A baseline JPEG (quality 75) whose longer side is s; transparent areas come out black. When
// the guard stopped it, the error says why.
Result<std::string> buildThumb(const ThumbSource& source, int s);

}  // namespace corvia::server
