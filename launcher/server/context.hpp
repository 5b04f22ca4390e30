// What every handler of the local server may read; fixed once serving starts.
#pragma once

#include <filesystem>
#include <string>

#include "launcher/server/paths.hpp"

namespace corvia::server {

struct ServerContext {
  ShareRoot root;
  std::string port;                 // bound port, for the gate
  std::filesystem::path appDir;     // the launcher's own data folder
  std::string serviceOrigin;        // https base URL, no trailing slash
};

}  // namespace corvia::server
