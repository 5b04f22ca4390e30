// Link-safe tree walk: openat with O_NOFOLLOW at every level, one level at a time without
// recursion, holding a bounded number of folders open whatever the depth.
#include "launcher/server/fs/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "launcher/server/fs/folder_chain.hpp"

namespace corvia::server {
namespace {

std::vector<std::string> sortedNames(int folderFd) {
  std::vector<std::string> names;
  const auto dir = readFolder(folderFd);
  if (!dir) return names;
  while (const dirent* item = ::readdir(dir->get())) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One folder on the way down: its names, and how many of them the walk has taken.
struct Frame {
  std::vector<std::string> names;
  std::size_t next = 0;
};

}  // namespace

Walk walkTree(int folderFd, const PrivateFolder& withheld, const TreeVisitor& visit) {
  FolderChain<Frame> chain;
  // A descriptor of the walk's own, so the caller's is never closed with the chain.
  if (!chain.enter(UniqueFd(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                   Frame{sortedNames(folderFd), 0})) {
    return Walk::complete;
  }
  std::string relative;  // of the deepest folder, below the walked one
  while (!chain.empty()) {
    Frame& frame = chain.frame();
    if (frame.next == frame.names.size()) {
      if (!chain.leave()) return Walk::lost;
      const auto slash = relative.rfind('/');
      relative.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    const std::string name = frame.names[frame.next++];
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat info {};
    if (::fstatat(chain.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || withheld.is(info)) continue;
    if (!visit(chain.fd(), name, rel, info)) return Walk::stopped;
    if (!S_ISDIR(info.st_mode)) continue;
    UniqueFd sub(::openat(chain.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    std::vector<std::string> names = sortedNames(sub.get());
    if (chain.enter(std::move(sub), Frame{std::move(names), 0})) relative = rel;
  }
  return Walk::complete;
}

}  // namespace corvia::server
