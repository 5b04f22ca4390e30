// The thumbnail disk cache: keys, atomic publishing, last-use times and the one LRU sweep.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvia::server {

inline constexpr std::int64_t kThumbCacheBudget = 200LL * 1024 * 1024;

// The modification time in nanoseconds since 1970, as keys and the sweep use it.
std::int64_t mtimeNanos(const struct stat& info);
// 40 hex digits naming one thumbnail of one version of a file.
std::string thumbKey(std::string_view path, std::int64_t mtimeNanos, std::int64_t size, int s);
std::filesystem::path thumbCacheDir(const std::filesystem::path& appDir);

// The cached reply body, marking the entry as just used; nullopt when absent or empty.
std::optional<std::string> readThumb(const std::filesystem::path& cacheFile);
// Publishes by rename so readers never see a partial file; failures are silent. The first
// publish of the process starts sweepThumbCache in the background.
void storeThumb(const std::filesystem::path& cacheFile, std::string_view bytes);

struct CacheItem {
  std::string path;
  std::int64_t size = 0;
  std::int64_t usedNanos = 0;  // modification time: the last use
};

// Removes items, least recently used first, while their total is above the budget; only a
// removal that `remove` reports as done counts.
void trimToBudget(std::vector<CacheItem> items, std::int64_t budget,
                  const std::function<bool(const std::string& path)>& remove);
// Trims the cache folder to the budget.
void sweepThumbCache(const std::filesystem::path& dir);

}  // namespace corvia::server
