// Thumbnail cache files: SHA-1 keys, publish by rename, touch on use, LRU trims while running.
#include "launcher/server/thumbs/thumb_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/handles.hpp"

namespace corvia::server {
namespace {

namespace fs = std::filesystem;

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Creates the file exclusively; a file left incomplete is removed again.
bool writeNewFile(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return false;
  const bool written = writeAll(fd.get(), bytes);
  // Close errors count: on some file systems they are where a failed write shows up.
  if (::close(fd.release()) == 0 && written) return true;
  ::unlink(path.c_str());
  return false;
}

}  // namespace

std::int64_t mtimeNanos(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::string thumbKey(std::string_view path, std::int64_t mtimeNanos, std::int64_t size, int s) {
  std::string material(path);
  for (const auto number : {mtimeNanos, size, static_cast<std::int64_t>(s)}) {
    material += '\0';
    material += std::to_string(number);
  }
  return hexEncode(sha1(material));
}

fs::path thumbCacheDir(const fs::path& appDir) { return appDir / "thumbs"; }

std::optional<std::string> readThumb(const fs::path& cacheFile) {
  auto bytes = readFile(cacheFile);
  if (!bytes || bytes->empty()) return std::nullopt;
  // The modification time records the last use, which the sweep ranks by.
  ::utimensat(AT_FDCWD, cacheFile.c_str(), nullptr, 0);
  return std::move(*bytes);
}

bool SweepSchedule::stored(std::int64_t bytes) {
  sinceSweep_ += bytes;
  if (running_ || (swept_ && sinceSweep_ < threshold_)) return false;
  swept_ = true;
  running_ = true;
  // Counting starts again with the sweep: stores made while it runs count towards the next
  // one, as its listing may miss them.
  sinceSweep_ = 0;
  return true;
}

std::int64_t sweepTarget(std::int64_t budget) { return budget - budget / 8; }

struct ThumbSweeper::State {
  State(fs::path folder, std::int64_t bytes) : dir(std::move(folder)), budget(bytes), schedule(bytes) {}

  const fs::path dir;
  const std::int64_t budget;
  std::mutex mutex;
  SweepSchedule schedule;  // guarded by mutex

  void sweepDone() {
    const std::scoped_lock lock(mutex);
    schedule.sweepDone();
  }
};

ThumbSweeper::ThumbSweeper(fs::path dir, std::int64_t budget)
    : state_(std::make_shared<State>(std::move(dir), budget)) {}

void ThumbSweeper::published(std::int64_t bytes) {
  {
    const std::scoped_lock lock(state_->mutex);
    if (!state_->schedule.stored(bytes)) return;
  }
  try {
    std::thread([state = state_]() noexcept {
      try {
        sweepThumbCache(state->dir, state->budget);
      } catch (const std::exception&) {
        // Out of memory while listing: the next due sweep tries again.
      }
      state->sweepDone();
    }).detach();
  } catch (const std::system_error&) {
    state_->sweepDone();
  }
}

bool ThumbSweeper::sweeping() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->schedule.running();
}

void storeThumb(const fs::path& cacheFile, std::string_view bytes, ThumbSweeper& sweeper) {
  const fs::path dir = cacheFile.parent_path();
  if (!makeDirs(dir, 0700)) return;
  const fs::path temp = dir / (".tmp-" + randHex(8));
  if (!writeNewFile(temp, bytes)) return;
  if (::rename(temp.c_str(), cacheFile.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  sweeper.published(static_cast<std::int64_t>(bytes.size()));
}

void trimToBudget(std::vector<CacheItem> items, std::int64_t limit,
                  const std::function<bool(const std::string& path)>& remove) {
  std::int64_t total = 0;
  for (const auto& item : items) total += item.size;
  if (total <= limit) return;
  std::ranges::stable_sort(items, {}, &CacheItem::usedNanos);
  for (const auto& item : items) {
    if (total <= limit) return;
    if (remove(item.path)) total -= item.size;
  }
}

void sweepThumbCache(const fs::path& dir, std::int64_t budget) {
  std::error_code ec;
  std::vector<CacheItem> items;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    items.push_back({it->path().string(), info.st_size, mtimeNanos(info)});
  }
  trimToBudget(std::move(items), sweepTarget(budget),
               [](const std::string& path) { return ::unlink(path.c_str()) == 0; });
}

}  // namespace corvia::server
