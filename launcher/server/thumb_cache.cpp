// Thumbnail cache files: SHA-1 keys, publish by rename, touch on use, one LRU trim per process.
#include "launcher/server/thumb_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/handles.hpp"

namespace corvia::server {
namespace {

namespace fs = std::filesystem;

// Stores finished thumbnails as files and keeps their folder within a byte budget. A store writes
// a temporary file beside the target and renames it into place, and the first one to succeed
// starts a background trim. Reads refresh the modification time, which the trim sorts by, so files
// read recently outlast those left alone.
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
  // With O_EXCL an existing file makes the open fail, and the early return leaves that file
  // untouched.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return false;
  const bool written = writeAll(fd.get(), bytes);
  // Close errors count: on some file systems they are where a failed write shows up.
  if (::close(fd.release()) == 0 && written) return true;
  ::unlink(path.c_str());
  return false;
}

void sweepOnce(const fs::path& dir) {
  static std::once_flag started;
  // The thread takes its own copy of dir, since the caller's reference may be gone before the
  // sweep runs.
  std::call_once(started, [&dir] { std::thread([dir] { sweepThumbCache(dir); }).detach(); });
}

}  // namespace

std::int64_t mtimeNanos(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

std::string thumbKey(std::string_view path, std::int64_t mtimeNanos, std::int64_t size, int s) {
  std::string material(path);
  for (const auto number : {mtimeNanos, size, static_cast<std::int64_t>(s)}) {
    // The zero byte keeps neighbouring numbers apart: without it, time 12 with size 3 and time 1
    // with size 23 would both add "123".
    material += '\0';
    material += std::to_string(number);
  }
  return hexEncode(sha1(material));
}

fs::path thumbCacheDir(const fs::path& appDir) { return appDir / "thumbs"; }

std::optional<std::string> readThumb(const fs::path& cacheFile) {
  auto bytes = readFile(cacheFile);
  // An empty file counts as a miss, and its time is not refreshed.
  if (!bytes || bytes->empty()) return std::nullopt;
  // The modification time records the last use, which the sweep ranks by.
  ::utimensat(AT_FDCWD, cacheFile.c_str(), nullptr, 0);
  return std::move(*bytes);
}

void storeThumb(const fs::path& cacheFile, std::string_view bytes) {
  const fs::path dir = cacheFile.parent_path();
  if (!makeDirs(dir, 0700)) return;
  // The temporary sits in the target's own folder because rename cannot cross file systems; the
  // random name keeps concurrent stores of one key apart.
  const fs::path temp = dir / (".tmp-" + randHex(8));
  if (!writeNewFile(temp, bytes)) return;
  if (::rename(temp.c_str(), cacheFile.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  sweepOnce(dir);
}

void trimToBudget(std::vector<CacheItem> items, std::int64_t budget,
                  const std::function<bool(const std::string& path)>& remove) {
  std::int64_t total = 0;
  for (const auto& item : items) total += item.size;
  if (total <= budget) return;
  std::ranges::stable_sort(items, {}, &CacheItem::usedNanos);
  for (const auto& item : items) {
    if (total <= budget) return;
    // With a budget of 10 and sizes 6, 5 and 4, oldest first, removing the 6 leaves 9 and the loop
    // ends. If that removal fails, the total stays 15 and the 5 goes next, leaving 10.
    if (remove(item.path)) total -= item.size;
  }
}

void sweepThumbCache(const fs::path& dir) {
  std::error_code ec;
  std::vector<CacheItem> items;
  // A listing error ends the loop, and the trim then works with the entries gathered so far.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    items.push_back({it->path().string(), info.st_size, mtimeNanos(info)});
  }
  trimToBudget(std::move(items), kThumbCacheBudget,
               [](const std::string& path) { return ::unlink(path.c_str()) == 0; });
}

}  // namespace corvia::server
