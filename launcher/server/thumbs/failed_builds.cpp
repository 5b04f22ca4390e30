// Remembered thumbnail failures.
#include "launcher/server/thumbs/failed_builds.hpp"

#include <cstdint>

#include "common/crypto.hpp"
#include "launcher/server/thumbs/thumb_cache.hpp"

namespace corvia::server {

// Names a file version by a digest and remembers a limited number of failed ones. A set answers
// lookups and a queue keeps the order of arrival; both change under one lock, so they hold the
// same versions.
std::string fileVersion(std::string_view path, const struct stat& info) {
  std::string version(path);
  for (const auto number : {static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
                            static_cast<std::int64_t>(info.st_size), mtimeNanos(info)}) {
    version += '\0';
    version += std::to_string(number);
  }
  return hexEncode(sha1(version));
}

bool FailedBuilds::contains(const std::string& version) const {
  const std::scoped_lock lock(mutex_);
  return versions_.contains(version);
}

void FailedBuilds::remember(const std::string& version) {
  const std::scoped_lock lock(mutex_);
  // A repeated failure keeps its old place in the queue. With capacity 2, remembering A, B, A, C
  // forgets A.
  if (!versions_.insert(version).second) return;
  order_.push_back(version);
  if (order_.size() <= capacity_) return;
  versions_.erase(order_.front());
  order_.pop_front();
}

}  // namespace corvia::server
