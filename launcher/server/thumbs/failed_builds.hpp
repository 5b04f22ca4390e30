// The file versions whose thumbnail build failed, so that no other size builds them again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvia::server {

// A digest of one version of one file: its path, device and inode, size and modification
// time. A changed file gets a new one and so another try.
std::string fileVersion(std::string_view path, const struct stat& info);

// Bounded: past `capacity` the oldest failure is forgotten (and that file may be tried again).
// Safe to share between request threads.
class FailedBuilds {
 public:
  explicit FailedBuilds(std::size_t capacity) : capacity_(capacity) {}
  bool contains(const std::string& version) const;
  void remember(const std::string& version);

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_set<std::string> versions_;  // guarded by mutex_
  std::deque<std::string> order_;             // oldest first; guarded by mutex_
};

}  // namespace corvia::server
