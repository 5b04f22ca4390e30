// File-system steps of the file operations that never follow a link or replace an entry.
#pragma once

#include <string>

#include "common/error.hpp"

namespace corvia::server {

// Removes `name` inside the folder open at `parentFd`. A link is removed as a link and never
// followed, at any depth: every step goes through the folder descriptors, never by path, so a
// link swapped in during the walk cannot lead the removal elsewhere. An entry already gone is
// success. `path` (the entry's absolute path) only names it in the error text, which reads
// "operation path: reason" with the path of the entry that failed.
Status removeEntryAt(int parentFd, const std::string& name, const std::string& path);

// rename(2) that fails with EEXIST instead of replacing an entry made at `to` since it was
// found free; plain rename where the file system cannot refuse. 0 or the errno.
int renameNoReplace(const std::string& from, const std::string& to);

}  // namespace corvia::server
