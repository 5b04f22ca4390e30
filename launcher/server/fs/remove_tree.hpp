// Removal of an entry and everything below it, through folder descriptors only.
#pragma once

#include <string>

#include "common/error.hpp"
#include "launcher/server/fs/beneath.hpp"

namespace corvia::server {

// Removes `name` inside the folder open at `parentFd`. A link is removed as a link and never
// followed, at any depth: every step goes through the folder descriptors, never by path, so a
// link swapped in during the walk cannot lead the removal elsewhere. An entry already gone is
// success. The tree may be of any depth: the walk holds a bounded number of descriptors and
// no recursion. `path` (the entry's absolute path) only names it in the error text, which reads
// "operation path: reason" with the path of the entry that failed. The private folder is never
// removed (permission denied), so neither is any folder holding it.
Status removeEntryAt(int parentFd, const std::string& name, const std::string& path, const PrivateFolder& kept);

}  // namespace corvia::server
