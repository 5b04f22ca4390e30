// Recursive folder walk that never follows links.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace corvia::server {

// `path` is absolute; `relative` is below the walked folder, "/"-separated.
using TreeVisitor = std::function<void(const std::string& path, const std::string& relative, const struct stat& info)>;

// Depth-first, each folder's names in byte order, a folder before its contents. The walked
// folder itself is not reported. Entries that cannot be examined are skipped and folders
// that cannot be read are reported but not entered, so the walk never fails.
void walkTree(const std::string& folder, const TreeVisitor& visit);

}  // namespace corvia::server
