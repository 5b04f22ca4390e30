// Thumbnail geometry, decode limits and the libvips pipeline: sniff, check the header, shrink
// on load, halve, Catmull-Rom, JPEG.
#include "launcher/server/thumbs/thumb_build.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vips/vips8>

#include "common/files.hpp"
#include "common/handles.hpp"
#include "launcher/server/thumbs/guarded_source.hpp"

namespace corvia::server {
namespace {

// libvips hands out encoded images as reference-counted blobs.
struct VipsBlobDeleter {
  void operator()(VipsBlob* blob) const noexcept { vips_area_unref(reinterpret_cast<VipsArea*>(blob)); }
};
using VipsBlobRef = std::unique_ptr<VipsBlob, VipsBlobDeleter>;

constexpr int kJpegQuality = 75;
// libjpeg can only scale by 1/2, 1/4 and 1/8 while decoding.
constexpr int kMaxJpegShrinkSteps = 3;
// One worker per build: the slots (half the logical processors) then leave the other half of
// the machine free when a folder of photos opens, and memory stays a few scanlines per build.
// The JPEG decoder is serial anyway, so a second worker bought nothing when measured.
constexpr int kVipsThreads = 1;

// Memory per pixel of the decoders that hold a whole frame. libjpeg keeps every DCT
// coefficient of a progressive JPEG (two bytes each, at full size whatever the scale it
// decodes to) until the last scan; libnsgif paints each GIF frame onto an RGBA canvas of the
// whole screen; ImageMagick (Q16) reads a BMP whole into 16-bit RGBA.
constexpr std::int64_t kCoefficientBytes = 2;
constexpr std::int64_t kGifCanvasBytes = 4;
constexpr std::int64_t kMagickPixelBytes = 8;
// Streaming, the shrink holds every input row of one thumbnail row twice over (libvips puts a
// line cache in front of a large vertical shrink to keep reads in order), and each stage of
// the pipeline a strip of rows more: a very wide image costs nearly its whole frame.
constexpr std::int64_t kRowsPerStage = 16;

// The BMP file header and the dimensions of the info header that follows it.
constexpr std::size_t kHeadLength = 26;
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderMinSize = 16;
constexpr std::size_t kReadChunk = 64 * 1024;

// Once per process, and never destroyed: request threads may still be building at exit.
// Cached operations would only hold memory, and could hand back a file that has changed since.
Status vipsReady() {
  static const auto& ready = *new Status([]() -> Status {
    if (VIPS_INIT("corvia-files-launcher") != 0) {
      std::string cause = vips_error_buffer();
      vips_error_clear();
      return fail("vips init: " + cause);
    }
    vips_cache_set_max(0);
    vips_concurrency_set(kVipsThreads);
    return {};
  }());
  return ready;
}

vips::VOption* loadOptions() {
  return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// Opens the image lazily (only its header is read here). JPEG and WebP decode at a reduced
// size for free, so the first halvings are done by the decoder itself. The source reads a
// duplicate of the descriptor, which shares its file offset: each load needs its own open.
vips::VImage load(int fd, ImageKind kind, int halvings, BuildGuard& guard) {
  const vips::VSource source = guardedSource(fd, guard);
  switch (kind) {
    case ImageKind::jpeg:
      return vips::VImage::jpegload_source(
          source, loadOptions()->set("shrink", 1 << std::min(halvings, kMaxJpegShrinkSteps)));
    case ImageKind::webp:
      return vips::VImage::webpload_source(source, loadOptions()->set("scale", std::ldexp(1.0, -halvings)));
    case ImageKind::png:
      return vips::VImage::pngload_source(source, loadOptions());
    case ImageKind::gif:
      return vips::VImage::gifload_source(source, loadOptions());
    case ImageKind::tiff:
      return vips::VImage::tiffload_source(source, loadOptions());
    case ImageKind::bmp:
    case ImageKind::none:
      break;
  }
  throw vips::VError("no source loader");
}

bool shrinksOnLoad(ImageKind kind) { return kind == ImageKind::jpeg || kind == ImageKind::webp; }

// pngload marks Adam7 images, jpegload progressive ones.
bool isInterlaced(const vips::VImage& image) {
  return std::ranges::any_of(std::array{"interlaced", "jpeg-multiscan"}, [&](const char* field) {
    return image.get_typeof(field) != 0 && image.get_int(field) != 0;
  });
}

// jpegload calls any chroma subsampling "4:2:0" ("4:2:0:4" with CMYK).
bool isSubsampled(const vips::VImage& image) {
  constexpr const char* kField = "jpeg-chroma-subsample";
  return image.get_typeof(kField) != 0 && std::string_view(image.get_string(kField)).starts_with("4:2:0");
}

DecodePlan planFor(const vips::VImage& image, ImageKind kind, int s) {
  const ThumbSize size{image.width(), image.height()};
  return {.kind = kind,
          .stored = size,
          .loaded = size,
          .target = thumbTarget(size.width, size.height, s),
          .bands = image.bands(),
          .sampleBytes = static_cast<int>(vips_format_sizeof(image.format())),
          .interlaced = isInterlaced(image),
          .subsampled = isSubsampled(image)};
}

bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The file opened once more; refused when it is no longer the version first opened, whose
// time and size name the cache entry the thumbnail goes to.
Result<OpenedFile> reopenSame(const ThumbSource& source) {
  auto again = source.reopen();
  if (!again) return fail("reopen: " + errnoText(again.error()));
  if (!sameVersion(source.file.info, again->info)) return fail("reopen: the file changed");
  return std::move(*again);
}

// Brings a side still at four times its target or more to between two and four times it.
int stripShrink(int length, int target) { return length >= 4 * target ? length / (2 * target) : 1; }

// The final pass: one Catmull-Rom resampling to exactly the target.
vips::VImage resampleTo(const vips::VImage& image, ThumbSize target) {
  const int width = image.width();
  const int height = image.height();
  if (width == target.width && height == target.height) return image;
  auto* cubic = vips::VImage::option()->set("kernel", VIPS_KERNEL_CUBIC);
  if (target.width <= width && target.height <= height) {
    return image.reduce(static_cast<double>(width) / target.width, static_cast<double>(height) / target.height,
                        cubic);
  }
  return image.resize(static_cast<double>(target.width) / width,
                      cubic->set("vscale", static_cast<double>(target.height) / height));
}

vips::VImage scaleTo(vips::VImage image, ThumbSize target) {
  // Flattening before the shrinks is what premultiplied scaling gives: transparency turns
  // black without bleeding the hidden colours of transparent pixels into their neighbours.
  if (image.has_alpha()) image = image.flatten();
  if (const int steps = halvingSteps(image.width(), image.height(), target); steps > 0) {
    const double factor = std::ldexp(1.0, steps);
    image = image.shrink(factor, factor);
  }
  // A thin strip keeps a large factor along its long side, which the joint halving cannot
  // take and libvips's reduce refuses (its kernel stops at 2000 taps): box that side first.
  const int across = stripShrink(image.width(), target.width);
  const int down = stripShrink(image.height(), target.height);
  if (across > 1 || down > 1) image = image.shrink(across, down);
  image = resampleTo(image, target);
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB && vips_colourspace_issupported(image.get_image())) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  return image;
}

std::string encodeJpeg(const vips::VImage& image) {
  // Stripped, so no orientation tag makes the browser turn the pixels we kept as decoded.
  const VipsBlobRef blob(image.jpegsave_buffer(
      vips::VImage::option()->set("Q", kJpegQuality)->set("strip", true)->set("interlace", false)));
  std::size_t length = 0;
  const void* data = vips_blob_get(blob.get(), &length);
  return {static_cast<const char*>(data), length};
}

// An image opened with only its header read, ready for the encoder to pull pixels through.
struct OpenImage {
  vips::VImage image;
  ThumbSize target;
  // The file in memory, for a loader that reads from nowhere else; the image borrows it.
  std::unique_ptr<std::string> bytes;
};

Result<OpenImage> openWithinLimits(const ThumbSource& source, ImageKind kind, int s) {
  const vips::VImage header = load(source.file.fd.get(), kind, 0, source.guard);
  if (header.width() <= 0 || header.height() <= 0) return fail("image too large");
  DecodePlan plan = planFor(header, kind, s);
  OpenImage opened{header, plan.target, nullptr};
  if (const int steps = halvingSteps(header.width(), header.height(), plan.target);
      steps > 0 && shrinksOnLoad(kind)) {
    auto again = reopenSame(source);
    if (!again) return std::unexpected(again.error());
    opened.image = load(again->fd.get(), kind, steps, source.guard);
    plan.loaded = {opened.image.width(), opened.image.height()};
  }
  if (auto within = checkDecodeLimits(plan); !within) return std::unexpected(within.error());
  return opened;
}

// libvips hands BMP to ImageMagick, which decodes the whole picture while opening it and
// reads only from a file name or memory: the limits are checked on the file's own header.
Result<OpenImage> openBmpWithinLimits(const ThumbSource& source, std::string_view head, int s) {
  const auto size = bmpDimensions(head);
  if (!size) return fail("not a BMP header");
  // The bands of what ImageMagick hands on are not known yet: RGBA, 16 bits, at most.
  const DecodePlan plan{.kind = ImageKind::bmp,
                        .stored = *size,
                        .loaded = *size,
                        .target = thumbTarget(size->width, size->height, s),
                        .bands = 4,
                        .sampleBytes = 2,
                        .interlaced = false,
                        .subsampled = false};
  if (auto within = checkDecodeLimits(plan); !within) return std::unexpected(within.error());
  auto bytes = readOpened(source.file.fd.get(), static_cast<std::size_t>(source.file.info.st_size));
  if (!bytes) return std::unexpected(bytes.error());
  OpenImage opened{{}, {}, std::make_unique<std::string>(std::move(*bytes))};
  const VipsBlobRef blob(vips_blob_new(nullptr, opened.bytes->data(), opened.bytes->size()));
  opened.image = vips::VImage::magickload_buffer(blob.get(), loadOptions());
  opened.target = thumbTarget(opened.image.width(), opened.image.height(), s);
  return opened;
}

Result<std::string> decodeAndScale(const ThumbSource& source, std::string_view head, int s) {
  const ImageKind kind = sniffImage(head);
  if (kind == ImageKind::none) return fail("decode: unknown format");
  try {
    auto opened = kind == ImageKind::bmp ? openBmpWithinLimits(source, head, s) : openWithinLimits(source, kind, s);
    if (!opened) return std::unexpected(opened.error().wrap("decode"));
    return encodeJpeg(scaleTo(opened->image, opened->target));
  } catch (const std::exception& error) {
    vips_error_clear();
    return fail(std::string("decode: ") + error.what());
  }
}

std::int64_t saturatingProduct(std::initializer_list<std::int64_t> factors) {
  std::int64_t product = 1;
  for (const std::int64_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product)) return std::numeric_limits<std::int64_t>::max();
  }
  return product;
}

std::uint32_t littleEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) value = (value << 8) | static_cast<unsigned char>(*it);
  return value;
}

}  // namespace

int parseThumbSize(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (text.starts_with('+') || negative) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultThumbSize;
  }
  if (negative) return kDefaultThumbSize;
  // Digits only: anything too long for an integer is simply above the limit.
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxThumbSize) return kMaxThumbSize;
  return value < 1 ? kDefaultThumbSize : static_cast<int>(value);
}

ThumbSize thumbTarget(int width, int height, int s) {
  const std::int64_t w = width;
  const std::int64_t h = height;
  ThumbSize target{s, s};
  if (h < w) {
    target.height = static_cast<int>(h * s / w);
  } else {
    target.width = static_cast<int>(w * s / h);
  }
  target.width = std::max(target.width, 1);
  target.height = std::max(target.height, 1);
  return target;
}

int halvingSteps(int width, int height, ThumbSize target) {
  int steps = 0;
  while (width / 2 >= 2 * target.width && height / 2 >= 2 * target.height) {
    width /= 2;
    height /= 2;
    ++steps;
  }
  return steps;
}

ImageKind sniffImage(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.starts_with("\xFF\xD8\xFF"sv)) return ImageKind::jpeg;
  if (head.starts_with("\x89PNG\r\n\x1A\n"sv)) return ImageKind::png;
  if (head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv)) return ImageKind::gif;
  if (head.starts_with("BM"sv)) return ImageKind::bmp;
  for (const auto tiff : {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv}) {
    if (head.starts_with(tiff)) return ImageKind::tiff;
  }
  if (head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) return ImageKind::webp;
  return ImageKind::none;
}

std::optional<ThumbSize> bmpDimensions(std::string_view head) {
  if (head.size() < kHeadLength || !head.starts_with("BM")) return std::nullopt;
  const std::uint32_t infoSize = littleEndian(head.substr(14, 4));
  if (infoSize == kCoreHeaderSize) {
    const auto width = static_cast<int>(littleEndian(head.substr(18, 2)));
    const auto height = static_cast<int>(littleEndian(head.substr(20, 2)));
    if (width == 0 || height == 0) return std::nullopt;
    return ThumbSize{width, height};
  }
  if (infoSize < kInfoHeaderMinSize) return std::nullopt;
  // Signed: a negative height stores the rows top-down.
  const auto width = static_cast<std::int32_t>(littleEndian(head.substr(18, 4)));
  const auto height = static_cast<std::int64_t>(static_cast<std::int32_t>(littleEndian(head.substr(22, 4))));
  if (width <= 0 || height == 0 || std::abs(height) > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return ThumbSize{width, static_cast<int>(std::abs(height))};
}

std::int64_t wholeFrameBytes(const DecodePlan& plan) {
  const std::int64_t stored = saturatingProduct({plan.stored.width, plan.stored.height});
  const std::int64_t loaded = saturatingProduct({plan.loaded.width, plan.loaded.height});
  switch (plan.kind) {
    case ImageKind::jpeg: {
      // Subsampled, the two chroma planes together hold at most as many as the luma plane.
      const int planes = plan.subsampled ? plan.bands - 1 : plan.bands;
      return plan.interlaced ? saturatingProduct({stored, planes, kCoefficientBytes}) : 0;
    }
    case ImageKind::png:
      return plan.interlaced ? saturatingProduct({loaded, plan.bands, plan.sampleBytes}) : 0;
    case ImageKind::gif:
      return saturatingProduct({stored, kGifCanvasBytes});
    case ImageKind::bmp:
      return saturatingProduct({stored, kMagickPixelBytes});
    case ImageKind::webp:
    case ImageKind::tiff:
      return saturatingProduct({loaded, plan.bands, plan.sampleBytes});
    case ImageKind::none:
      break;
  }
  return 0;
}

std::int64_t streamedBytes(const DecodePlan& plan) {
  const std::int64_t rowBytes = saturatingProduct({plan.loaded.width, plan.bands, plan.sampleBytes});
  const std::int64_t rowsPerThumbRow = (plan.loaded.height + plan.target.height - 1) / std::max(plan.target.height, 1);
  return saturatingProduct({rowBytes, 2 * rowsPerThumbRow + kRowsPerStage});
}

std::int64_t decodeMemory(const DecodePlan& plan) {
  std::int64_t total = 0;
  if (__builtin_add_overflow(wholeFrameBytes(plan), streamedBytes(plan), &total)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return total;
}

Status checkDecodeLimits(const DecodePlan& plan) {
  if (saturatingProduct({plan.loaded.width, plan.loaded.height}) > kMaxDecodePixels ||
      decodeMemory(plan) > kMaxDecodeMemory) {
    return fail("image too large");
  }
  return {};
}

Result<std::string> readOpened(int fd, std::size_t limit) {
  std::string bytes;
  std::array<char, kReadChunk> buffer{};
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("read: " + errnoText(errno));
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(got) > limit) {
      return fail("read: more than " + std::to_string(limit) + " bytes");
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

Result<std::string> buildThumb(const ThumbSource& source, int s) {
  if (auto ready = vipsReady(); !ready) return std::unexpected(ready.error());
  std::string head(kHeadLength, '\0');
  const ssize_t got = ::pread(source.file.fd.get(), head.data(), head.size(), 0);
  if (got < 0) return fail("read: " + errnoText(errno));
  head.resize(static_cast<std::size_t>(got));
  auto built = decodeAndScale(source, head, s);
  // The decoder saw a read fail; say why it was made to.
  switch (source.guard.reason()) {
    case BuildStop::overBudget:
      return fail("over its time budget of " + std::to_string(thumbBuildBudget().count()) + "s");
    case BuildStop::abandoned:
      return fail("nobody waits for it");
    case BuildStop::none:
      break;
  }
  return built;
}

}  // namespace corvia::server
