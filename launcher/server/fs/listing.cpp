// Reading a folder's visible entries.
#include "launcher/server/fs/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>


#include "common/handles.hpp"
#include "launcher/server/fs/beneath.hpp"

namespace corvia::server {
// Lists one open folder through its descriptor, dropping hidden names, vanished entries and the
// withheld folder, and describes what remains by its own metadata, so a link is reported with its
// own size and time rather than its target's.
bool hiddenName(std::string_view name) {
  return name.starts_with('.') || (name.starts_with("Icon") && name.ends_with('\r'));
}

std::expected<std::vector<DirEntry>, ReadDirError> readVisibleEntries(int folderFd, const PrivateFolder& withheld) {
  auto folder = readFolder(folderFd);
  if (!folder) return std::unexpected(ReadDirError{folder.error()});
  const UniqueDir dir = std::move(*folder);
  std::vector<DirEntry> entries;
  // Borrowed from the stream, which still owns it: closing it separately would break the readdir
  // calls that follow.
  const int fd = ::dirfd(dir.get());
  errno = 0;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == ".." || hiddenName(name)) continue;
    struct stat info {};
    // An entry that vanished between listing and reading is simply not there.
    if (::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || withheld.is(info)) continue;
    // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2,000,000,005.
    entries.push_back({std::string(name), S_ISDIR(info.st_mode), static_cast<std::int64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec});
    errno = 0;
  }
  if (errno != 0) return std::unexpected(ReadDirError{errno});
  return entries;
}

}  // namespace corvia::server
