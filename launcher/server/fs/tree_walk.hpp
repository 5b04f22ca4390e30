// Folder walk over descriptors that never follows links, at any depth.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "launcher/server/fs/beneath.hpp"

namespace corvia::server {

// `folderFd` is the open folder that holds `name`; `relative` is the entry's path below the
// walked folder, "/"-separated; `info` describes the entry itself (a link is not followed).
using TreeVisitor =
    std::function<bool(int folderFd, const std::string& name, const std::string& relative, const struct stat& info)>;

enum class Walk {
  complete,  // every entry that could be examined was reported
  stopped,   // the visitor asked to stop
  lost,      // a folder on the way back up was moved away meanwhile: the rest went unreported
};

// Depth-first, each folder's names in byte order, a folder before its contents, to any depth.
// The walked folder itself is not reported. Subfolders are entered through descriptors,
// refusing a link swapped in their place; entries that cannot be examined are skipped and
// folders that cannot be read are reported but not entered. The private folder is neither
// reported nor entered.
Walk walkTree(int folderFd, const PrivateFolder& withheld, const TreeVisitor& visit);

}  // namespace corvia::server
