// GET /api/thumb: cached JPEG previews, SVGs as they are, 204 for everything else.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "launcher/server/handlers.hpp"
#include "launcher/server/http/reply.hpp"
#include "launcher/server/thumbs/build_guard.hpp"
#include "launcher/server/thumbs/failed_builds.hpp"
#include "launcher/server/thumbs/thumb_build.hpp"
#include "launcher/server/thumbs/thumb_cache.hpp"

namespace corvia::server {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 9> kThumbExtensions = {"jpg",  "jpeg", "jfif", "png", "gif",
                                                              "bmp",  "webp", "tiff", "tif"};
constexpr off_t kSVGLimit = 2 * 1024 * 1024;
constexpr off_t kRasterLimit = 80 * 1024 * 1024;
constexpr auto kSlotWait = 15s;
// How often a request waiting for a slot looks whether its client is still there.
constexpr auto kClientCheck = 100ms;
constexpr std::string_view kCacheControl = "max-age=3600";
constexpr std::size_t kRememberedFailures = 4096;

// Counts the builds that may decode and scale at once, shared by every request.
class BuildSlots {
 public:
  explicit BuildSlots(int count) : free_(count) {}

  bool acquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!released_.wait_until(lock, deadline, [this] { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void release() {
    {
      const std::scoped_lock lock(mutex_);
      ++free_;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int free_;
};

// Never destroyed: detached request threads may still wait on it while the process exits.
BuildSlots& buildSlots() {
  static auto& slots = *new BuildSlots(std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, 4));
  return slots;
}

enum class SlotWait { taken, clientGone, timedOut };

SlotWait waitForSlot(Exchange& exchange) {
  const auto deadline = std::chrono::steady_clock::now() + kSlotWait;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (buildSlots().acquireUntil(std::min(deadline, now + kClientCheck))) return SlotWait::taken;
    if (exchange.waitClientGone(0ms)) return SlotWait::clientGone;
    if (std::chrono::steady_clock::now() >= deadline) return SlotWait::timedOut;
  }
}

struct SlotHold {
  SlotHold() = default;
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { buildSlots().release(); }
};

void writeStatus(Exchange& exchange, int status) { exchange.start(ResponseHead{status, {}}, 0); }

// Made from a file of the shared folder, so sandboxed like the file itself: an SVG opened
// directly must not run scripts on the API's origin.
ResponseHead imageHead(std::string contentType) {
  ResponseHead head = fileReplyHead();
  head.set("Content-Type", std::move(contentType));
  head.set("Cache-Control", std::string(kCacheControl));
  return head;
}

void writeThumb(Exchange& exchange, std::string_view bytes, const std::string& etag) {
  ResponseHead head = imageHead("image/jpeg");
  head.set("ETag", etag);
  writeBody(exchange, head, bytes);
}

void sendSVG(Exchange& exchange, const OpenedFile& file) {
  if (file.info.st_size > kSVGLimit) return writeStatus(exchange, 204);
  auto bytes = readOpened(file.fd.get(), kSVGLimit);
  if (!bytes) return writeStatus(exchange, 204);
  writeBody(exchange, imageHead("image/svg+xml"), *bytes);
}

// One per process, never destroyed: detached request threads may still store at exit.
ThumbSweeper& cacheSweeper(const std::filesystem::path& dir) {
  static auto& sweeper = *new ThumbSweeper(dir, kThumbCacheBudget);
  return sweeper;
}

// Never destroyed, like the slots.
FailedBuilds& failedBuilds() {
  static auto& failed = *new FailedBuilds(kRememberedFailures);
  return failed;
}

std::string extensionOf(const std::string& path) {
  const auto name = std::string_view(path).substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : toLowerASCII(name.substr(dot + 1));
}

// What a build is about, for its log line and its remembered failure.
struct BuildTarget {
  const ServerContext& context;
  std::string name;     // as the request gave it
  std::string version;  // fileVersion of the file opened
};

// A build its client left says nothing of the file; any other failure is the file's, and is
// remembered so that no other size tries it again.
void buildFailed(const BuildTarget& target, const BuildGuard& guard, const Error& error) {
  const bool abandoned = guard.reason() == BuildStop::abandoned;
  logLine(target.context.appDir,
          "thumbnail of " + goQuote(target.name) + (abandoned ? " stopped: " : " failed: ") + error.message);
  if (!abandoned) failedBuilds().remember(target.version);
}

// A cache miss: build under a slot (not held while a slow client reads), publish, reply. The
// build stops when its budget is spent or its client leaves.
void buildAndSend(Exchange& exchange, const ThumbSource& source, int s, const BuildTarget& target,
                  const std::filesystem::path& cacheFile, const std::string& etag) {
  switch (waitForSlot(exchange)) {
    case SlotWait::clientGone:
      return;
    case SlotWait::timedOut:
      return writeStatus(exchange, 204);
    case SlotWait::taken:
      break;
  }
  auto bytes = [&] {
    const SlotHold slot;
    source.guard.start(std::chrono::steady_clock::now() + thumbBuildBudget());
    return buildThumb(source, s);
  }();
  if (!bytes) {
    buildFailed(target, source.guard, bytes.error());
    return writeStatus(exchange, 204);
  }
  storeThumb(cacheFile, *bytes, cacheSweeper(cacheFile.parent_path()));
  writeThumb(exchange, *bytes, etag);
}

}  // namespace

void handleThumb(Exchange& exchange, const ServerContext& context) {
  const Request& request = exchange.request();
  const auto path = context.root.confine(request.query.get("path"));
  if (!path) return writeError(exchange, 403, path.error().message);
  // Only a regular file, opened without blocking: a FIFO named like a picture would otherwise
  // hold a build slot for ever. The file is read only through descriptors opened this way.
  const auto file = context.root.openRegular(*path);
  if (!file) return writeStatus(exchange, 204);
  const std::string extension = extensionOf(*path);
  if (extension == "svg") return sendSVG(exchange, *file);
  if (std::ranges::find(kThumbExtensions, extension) == kThumbExtensions.end() || file->info.st_size > kRasterLimit) {
    return writeStatus(exchange, 204);
  }
  const int s = parseThumbSize(request.query.get("s"));
  const std::string key = thumbKey(*path, mtimeNanos(file->info), file->info.st_size, s);
  const std::string etag = "\"" + key + "\"";
  if (request.header("If-None-Match") == etag) return writeStatus(exchange, 304);
  const auto cacheFile = thumbCacheDir(context.appDir) / (key + ".jpg");
  if (const auto cached = readThumb(cacheFile)) return writeThumb(exchange, *cached, etag);
  const BuildTarget target{context, request.query.get("path"), fileVersion(*path, file->info)};
  if (failedBuilds().contains(target.version)) return writeStatus(exchange, 204);
  BuildGuard guard([&exchange] { return exchange.waitClientGone(0ms); });
  const ThumbSource source{*file, [&] { return context.root.openRegular(*path); }, guard};
  buildAndSend(exchange, source, s, target, cacheFile, etag);
}

}  // namespace corvia::server
