// Thumbnail geometry and the libvips pipeline: sniff, shrink on load, halve, Catmull-Rom, JPEG.
#include "launcher/server/thumb_build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vips/vips8>

#include "common/handles.hpp"

namespace corvia::server {
namespace {

constexpr int kJpegQuality = 75;
// libjpeg can only scale by 1/2, 1/4 and 1/8 while decoding.
constexpr int kMaxJpegShrinkSteps = 3;
// One worker per build: the slots (half the logical processors) then leave the other half of
// the machine free when a folder of photos opens, and memory stays a few scanlines per build.
// The JPEG decoder is serial anyway, so a second worker bought nothing when measured.
constexpr int kVipsThreads = 1;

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

Result<std::string> readHead(const std::string& path, std::size_t length) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("open " + path);
  std::string head(length, '\0');
  const ssize_t got = ::pread(fd.get(), head.data(), length, 0);
  if (got < 0) return fail("read " + path);
  head.resize(static_cast<std::size_t>(got));
  return head;
}

vips::VOption* loadOptions() {
  return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
}

// Opens the image lazily (only its header is read here). JPEG and WebP decode at a reduced
// size for free, so the first halvings are done by the decoder itself.
vips::VImage load(const std::string& path, ImageKind kind, int halvings) {
  const char* file = path.c_str();
  switch (kind) {
    case ImageKind::jpeg:
      return vips::VImage::jpegload(file, loadOptions()->set("shrink", 1 << std::min(halvings, kMaxJpegShrinkSteps)));
    case ImageKind::webp:
      return vips::VImage::webpload(file, loadOptions()->set("scale", std::ldexp(1.0, -halvings)));
    case ImageKind::png:
      return vips::VImage::pngload(file, loadOptions());
    case ImageKind::gif:
      return vips::VImage::gifload(file, loadOptions());
    case ImageKind::tiff:
      return vips::VImage::tiffload(file, loadOptions());
    case ImageKind::bmp:
      return vips::VImage::magickload(file, loadOptions());
    case ImageKind::none:
      break;
  }
  throw vips::VError("not an image");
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

Result<std::string> decodeAndScale(const std::string& path, ImageKind kind, int s) {
  try {
    vips::VImage image = load(path, kind, 0);
    if (image.width() <= 0 || image.height() <= 0) return fail("image too large");
    const ThumbSize target = thumbTarget(image.width(), image.height(), s);
    if (const int steps = halvingSteps(image.width(), image.height(), target);
        steps > 0 && (kind == ImageKind::jpeg || kind == ImageKind::webp)) {
      image = load(path, kind, steps);
    }
    return encodeJpeg(scaleTo(image, target));
  } catch (const std::exception& error) {
    vips_error_clear();
    return fail(std::string("decode ") + path + ": " + error.what());
  }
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

Result<std::string> buildThumb(const std::string& path, int s) {
  if (auto ready = vipsReady(); !ready) return std::unexpected(ready.error());
  auto head = readHead(path, 12);
  if (!head) return std::unexpected(head.error());
  const ImageKind kind = sniffImage(*head);
  if (kind == ImageKind::none) return fail("decode " + path + ": unknown format");
  return decodeAndScale(path, kind, s);
}

}  // namespace corvia::server
