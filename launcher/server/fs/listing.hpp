// Reading a folder's visible entries, shared by the listing and the change signature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "launcher/server/fs/beneath.hpp"

namespace corvia::server {

struct DirEntry {
  std::string name;
  bool isDir = false;  // a real folder; a link never counts as one
  std::int64_t size = 0;
  std::int64_t mtimeNanos = 0;
};

// Dot names, the macOS folder-icon file "Icon\r".
bool hiddenName(std::string_view name);

// The visible entries of the open folder in the order the system gives them, never the private
// folder; the folder's descriptor is left as it is. The error keeps errno.
struct ReadDirError {
  int err = 0;
};
std::expected<std::vector<DirEntry>, ReadDirError> readVisibleEntries(int folderFd, const PrivateFolder& withheld);

}  // namespace corvia::server
