// Recursive removal over folder descriptors (openat, fdopendir, unlinkat).
#include "launcher/server/fs/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <optional>
#include <string_view>

#include "common/files.hpp"
#include "common/handles.hpp"

namespace corvia::server {
namespace {

Error pathError(std::string_view operation, const std::string& path, int err) {
  return Error(std::string(operation) + " " + path + ": " + errnoText(err));
}

struct Pass {
  std::size_t removed = 0;
  std::optional<Error> firstError;
};

// The folder opened for reading, refusing a link in its place; the errno on failure.
std::expected<UniqueDir, int> openFolderAt(int parentFd, const std::string& name) {
  UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  UniqueDir dir(::fdopendir(fd.get()));
  if (!dir) return std::unexpected(errno);
  fd.release();
  return dir;
}

// One sweep over the folder's entries, removing each while reading.
Pass removeContents(DIR* dir, const std::string& path, const PrivateFolder& kept) {
  Pass pass;
  const int folderFd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0 && !pass.firstError) pass.firstError = pathError("readdirent", path, errno);
      return pass;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (auto removed = removeEntryAt(folderFd, child, path + "/" + child, kept)) {
      ++pass.removed;
    } else if (!pass.firstError) {
      pass.firstError = removed.error();
    }
  }
}

// Unlinking during readdir may make some file systems skip entries, so the folder is
// opened afresh and swept again while a sweep makes progress and the folder is not empty.
Status removeFolderAt(int parentFd, const std::string& name, const std::string& path, const PrivateFolder& kept) {
  for (;;) {
    auto dir = openFolderAt(parentFd, name);
    if (!dir) {
      if (dir.error() == ENOENT) return {};
      return std::unexpected(pathError("openat", path, dir.error()));
    }
    const Pass pass = removeContents(dir->get(), path, kept);
    dir->reset();
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    const int err = errno;
    const bool notEmpty = err == ENOTEMPTY || err == EEXIST;
    if (!notEmpty || pass.removed == 0) {
      return std::unexpected(pass.firstError ? *pass.firstError : pathError("unlinkat", path, err));
    }
  }
}

}  // namespace

Status removeEntryAt(int parentFd, const std::string& name, const std::string& path, const PrivateFolder& kept) {
  // unlinkat never follows a link, so a link (or a file) goes in one step; only a folder
  // refuses (EISDIR on Linux, EPERM elsewhere) and is emptied first.
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int err = errno;
  struct stat info {};
  if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(pathError("fstatat", path, errno));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(pathError("unlinkat", path, err));
  if (kept.is(info)) return std::unexpected(pathError("unlinkat", path, EACCES));
  return removeFolderAt(parentFd, name, path, kept);
}

}  // namespace corvia::server
