// Recursive folder walk over descriptors that never follows links.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "launcher/server/fs/beneath.hpp"

namespace corvia::server {

// Folders nested deeper than this are reported but not entered: every level holds a
// descriptor, and a tree made to be deep must not exhaust them.
inline constexpr int kMaxWalkDepth = 256;

// `folderFd` is the open folder that holds `name`; `relative` is the entry's path below the
// walked folder, "/"-separated; `info` describes the entry itself (a link is not followed).
using TreeVisitor =
    std::function<bool(int folderFd, const std::string& name, const std::string& relative, const struct stat& info)>;

// Depth-first, each folder's names in byte order, a folder before its contents. The walked
// folder itself is not reported. Subfolders are entered through descriptors, refusing a link
// swapped in their place; entries that cannot be examined are skipped and folders that cannot
// be read are reported but not entered, so the walk never fails. The private folder is
// neither reported nor entered.
void walkTree(int folderFd, const PrivateFolder& withheld, const TreeVisitor& visit);

}  // namespace corvia::server
