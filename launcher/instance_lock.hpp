// One launcher per application directory, by an advisory lock on "instance.lock".
#pragma once

#include <filesystem>
#include <mutex>

#include "common/handles.hpp"

namespace corvia::launcher {

class InstanceLock {
 public:
  // Not acquired only when another process holds the lock; a lock file that cannot be
  // made lets the launcher run unlocked.
  static InstanceLock acquire(const std::filesystem::path& appDir);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  // Unlocks explicitly: a child process may have inherited the descriptor.
  ~InstanceLock() { release(); }

  [[nodiscard]] bool acquired() const { return acquired_; }

 private:
  void release();

  InstanceLock(UniqueFd fd, bool acquired) : fd_(std::move(fd)), acquired_(acquired) {}

  UniqueFd fd_;
  bool acquired_;
};

}  // namespace corvia::launcher
