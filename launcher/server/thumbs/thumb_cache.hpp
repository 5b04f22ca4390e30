// The thumbnail disk cache: keys, atomic publishing, last-use times and the LRU sweeps that
// keep it within its budget.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// When to sweep: after the first store of the process, then each time the bytes stored since
// the last sweep reach a sixteenth of the budget; never while a sweep runs. A sweep trims to
// seven eighths of the budget, so the folder stays within it between sweeps.
class SweepSchedule {
 public:
  explicit SweepSchedule(std::int64_t budget) : threshold_(budget / 16) {}
  // Counts a store; true when a sweep is to start now.
  bool stored(std::int64_t bytes);
  void sweepDone() { running_ = false; }
  [[nodiscard]] bool running() const { return running_; }

 private:
  std::int64_t threshold_;
  std::int64_t sinceSweep_ = 0;
  bool swept_ = false;
  bool running_ = false;
};

// What a sweep leaves at most: a little below the budget, so stores do not each start one.
std::int64_t sweepTarget(std::int64_t budget);

// Keeps one cache folder within its budget while the process runs, sweeping on a thread of
// its own as its schedule says. Safe to share between request threads.
class ThumbSweeper {
 public:
  ThumbSweeper(std::filesystem::path dir, std::int64_t budget);
  // Counts a published file; starts a sweep when one is due.
  void published(std::int64_t bytes);
  [[nodiscard]] bool sweeping() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with a running sweep
};

// Publishes by rename so readers never see a partial file; failures are silent. Tells the
// sweeper about every file published.
void storeThumb(const std::filesystem::path& cacheFile, std::string_view bytes, ThumbSweeper& sweeper);

struct CacheItem {
  std::string path;
  std::int64_t size = 0;
  std::int64_t usedNanos = 0;  // modification time: the last use
};

// Removes items, least recently used first, while their total is above `limit`; only a
// removal that `remove` reports as done counts.
void trimToBudget(std::vector<CacheItem> items, std::int64_t limit,
                  const std::function<bool(const std::string& path)>& remove);
// Trims the cache folder to sweepTarget(budget).
void sweepThumbCache(const std::filesystem::path& dir, std::int64_t budget);

}  // namespace corvia::server
