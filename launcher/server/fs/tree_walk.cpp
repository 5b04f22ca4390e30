// Link-safe tree walk: openat with O_NOFOLLOW at every level.
#include "launcher/server/fs/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "launcher/server/fs/beneath.hpp"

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

bool walkBelow(int folderFd, const std::string& relative, int depth, const PrivateFolder& withheld,
               const TreeVisitor& visit) {
  for (const auto& name : sortedNames(folderFd)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || withheld.is(info)) continue;
    if (!visit(folderFd, name, rel, info)) return false;
    if (!S_ISDIR(info.st_mode) || depth >= kMaxWalkDepth) continue;
    const UniqueFd sub(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub && !walkBelow(sub.get(), rel, depth + 1, withheld, visit)) return false;
  }
  return true;
}

}  // namespace

void walkTree(int folderFd, const PrivateFolder& withheld, const TreeVisitor& visit) {
  walkBelow(folderFd, "", 1, withheld, visit);
}

}  // namespace corvia::server
