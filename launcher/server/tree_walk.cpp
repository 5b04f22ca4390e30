// Lexical, link-safe tree walk.
#include "launcher/server/tree_walk.hpp"

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "common/handles.hpp"

namespace corvia::server {
namespace {

// Walks a tree depth-first through a list of names taken per folder. The folder is read to its end
// and closed before the first visit, so recursion holds no directory handles and a visitor's
// changes cannot disturb the listing. An unreadable folder gives an empty list.
std::vector<std::string> sortedNames(const std::string& folder) {
  std::vector<std::string> names;
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return names;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void walkBelow(const std::string& folder, const std::string& relative, const TreeVisitor& visit) {
  for (const auto& name : sortedNames(folder)) {
    const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat info {};
    // lstat describes a link itself, so a link to a folder fails S_ISDIR below and is not entered.
    if (::lstat(path.c_str(), &info) != 0) continue;
    visit(path, rel, info);
    if (S_ISDIR(info.st_mode)) walkBelow(path, rel, visit);
  }
}

}  // namespace

void walkTree(const std::string& folder, const TreeVisitor& visit) { walkBelow(folder, "", visit); }

}  // namespace corvia::server
