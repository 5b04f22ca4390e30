// Opening and changing entries of the shared folder through descriptors: a path is resolved
// and confined once, then every step goes from the root's descriptor without following any
// link, so a link another program swaps in afterwards is never followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "common/handles.hpp"

namespace corvia::server {

// Names starting with it are upload temporaries, and leftovers for both sweeps.
inline constexpr std::string_view kUploadTempPrefix = ".corvia-upl-";

// A folder the API never shows, reads or changes (the application directory), known by its
// device and inode, so no name, link or rename leads around it.
struct PrivateFolder {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;

  // The folder at `path` (links followed); unknown when it cannot be examined.
  static PrivateFolder at(const std::string& path);
  [[nodiscard]] bool is(const struct stat& info) const {
    return known && info.st_dev == device && info.st_ino == inode;
  }
};

// errno of the step that failed; ELOOP when a link stands anywhere on the way.
template <class T>
using FsResult = std::expected<T, int>;

struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// An entry named inside an open folder. The entry itself may be a link: it is never followed.
struct EntryAt {
  UniqueFd folder;         // invalid when the folder could not be opened
  int folderError = 0;     // then the errno of that attempt (ENOENT: the folder is missing)
  std::string folderPath;  // the folder's resolved absolute path
  std::string name;
  [[nodiscard]] std::string path() const;  // folderPath + "/" + name
};

// Opens `relative` (components below `dirFd`, "/"-separated, no ".." left) without following
// any link: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a walk with O_NOFOLLOW.
FsResult<UniqueFd> openBelow(int dirFd, std::string_view relative, int flags, mode_t mode = 0);
// The portable walk openBelow falls back on: one component at a time, each with O_NOFOLLOW.
FsResult<UniqueFd> openBelowByWalk(int dirFd, std::string_view relative, int flags, mode_t mode = 0);

// A fresh reading of the open folder through a descriptor of its own, so the caller's
// descriptor and its position are left as they are.
FsResult<UniqueDir> readFolder(int folderFd);

// stat of an entry inside a folder, never following a link in its place.
FsResult<struct stat> statAt(int dirFd, const std::string& name);

// rename that never replaces an entry; plain renameat where the file system cannot refuse.
// 0 or the errno.
int renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);

// The name itself when nothing is at it inside the folder, else the first free
// "stem (n)ext". Callers hold the naming lock until the entry has moved there.
std::string keepBoth(int dirFd, const std::string& name);

}  // namespace corvia::server
