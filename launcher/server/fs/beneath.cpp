// Descriptor-relative opening that follows no link, and the steps built on it.
#include "launcher/server/fs/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace corvia::server {
namespace {

#ifdef __linux__
// openat2 appeared in Linux 5.6; older kernels answer ENOSYS and the walk takes over.
FsResult<UniqueFd> openat2Beneath(int dirFd, const std::string& relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a non-zero mode with EINVAL unless the call may create a file.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN: a rename elsewhere on the file system raced the lookup; it is safe to retry.
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(errno);
  }
}
#endif

}  // namespace

// An empty path, a failed stat or something other than a folder gives a record with known false,
// for which is() matches nothing.
PrivateFolder PrivateFolder::at(const std::string& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  return {info.st_dev, info.st_ino, true};
}

FsResult<UniqueFd> openBelowByWalk(int dirFd, std::string_view relative, int flags, mode_t mode) {
#ifdef O_PATH
  constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
  constexpr int kStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
  UniqueFd current;
  int at = dirFd;
  for (;;) {
    const auto slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    // An empty component comes from a leading, doubled or trailing slash, and ".." would climb
    // out; both are refused.
    if (name.empty() || name == "..") return std::unexpected(EINVAL);
    const bool last = slash == std::string_view::npos;
    // For a/b/c the folders a and b are opened with the step flags and c with the caller's flags.
    // The mode counts where those hold O_CREAT.
    UniqueFd next(::openat(at, name.c_str(), last ? flags | O_NOFOLLOW | O_CLOEXEC : kStepFlags, mode));
    if (!next) return std::unexpected(errno);
    if (last) return next;
    // current owns the folder just entered, so at stays valid for the next openat; the caller's
    // dirFd is borrowed and not closed.
    current = std::move(next);
    at = current.get();
    relative.remove_prefix(slash + 1);
  }
}

FsResult<UniqueFd> openBelow(int dirFd, std::string_view relative, int flags, mode_t mode) {
  if (relative.empty() || relative == ".") {
    // The folder itself exists already, and opening it with O_CREAT would fail, so the creating
    // flags are taken off.
    UniqueFd fd(::openat(dirFd, ".", (flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
  }
#ifdef __linux__
  auto opened = openat2Beneath(dirFd, std::string(relative), flags, mode);
  // Only ENOSYS hands over to the walk; another error is an answer about the path.
  if (opened || opened.error() != ENOSYS) return opened;
#endif
  return openBelowByWalk(dirFd, relative, flags, mode);
}

FsResult<UniqueDir> readFolder(int folderFd) {
  UniqueFd own(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return std::unexpected(errno);
  UniqueDir dir(::fdopendir(own.get()));
  if (!dir) return std::unexpected(errno);
  // The directory stream now closes the descriptor; without the release, own would close it a
  // second time.
  own.release();
  return dir;
}

FsResult<struct stat> statAt(int dirFd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return info;
}

int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL also means the file system lacks the flag; the plain rename then decides.
  if (errno != EINVAL && errno != ENOSYS) return errno;
#elif defined(__APPLE__)
  if (::renameatx_np(fromDir, from.c_str(), toDir, to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP) return errno;
#endif
  // Where this is reached, a file already at the new name would be replaced, so the callers look
  // for one first, under the naming lock.
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : errno;
}

std::string keepBoth(int dirFd, const std::string& name) {
  if (!statAt(dirFd, name)) return name;
  // The number goes before the last dot: with a.tar.gz taken, "a.tar (1).gz" is tried, then "a.tar
  // (2).gz". A name without a dot gets it at the end.
  const auto dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  const std::string stem = name.substr(0, name.size() - extension.size());
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!statAt(dirFd, candidate)) return candidate;
  }
}

}  // namespace corvia::server
