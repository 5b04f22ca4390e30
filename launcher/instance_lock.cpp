// The instance lock.
#include "launcher/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "common/files.hpp"

namespace corvia::launcher {

// Takes a non-blocking exclusive flock and keeps its descriptor in the returned object, so the
// lock lasts until that object is destroyed.
InstanceLock InstanceLock::acquire(const std::filesystem::path& appDir) {
  if (!makeDirs(appDir, 0755)) return InstanceLock(UniqueFd(), true);
  UniqueFd fd(::open((appDir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return InstanceLock(UniqueFd(), true);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return InstanceLock(UniqueFd(), false);
  const std::string pid = std::to_string(::getpid());
  // Written only once the lock is held, so a second launcher can't overwrite the holder's pid.
  // Truncating first matters: 678 over 12345 would otherwise read 67845.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return InstanceLock(std::move(fd), true);
}

void InstanceLock::release() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace corvia::launcher
