// What every handler of the local server may read, and the little state they share.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "launcher/server/uploads/coverage.hpp"
#include "launcher/server/fs/folder_watch.hpp"
#include "launcher/server/fs/paths.hpp"

namespace corvia::server {

struct ServerContext {
  ShareRoot root;
  std::string port;              // bound port, for the gate
  std::filesystem::path appDir;  // the launcher's own data folder
  std::string serviceOrigin;     // https base URL, no trailing slash
  // Held from choosing a free name with keepBoth until the file has moved to it, across
  // uploads, renames and moves. Never held together with the coverage table's lock.
  mutable std::mutex namingLock;
  mutable CoverageTable coverage;
  // Change signatures shared by every event stream watching the same folder.
  mutable FolderWatch folderWatch{FolderWatchSettings{}};
};

}  // namespace corvia::server
