// Binding the loopback listener and serving the shared folder on it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/handles.hpp"

namespace corvia::server {

// A listener on 127.0.0.1: the preferred port, then 8778 to 8780, then any free port.
Result<UniqueFd> bindPreferring(std::string_view preferred);
// Decimal port of a bound socket; empty when it cannot be read.
std::string portOf(int listener);
struct ServeSettings {
  std::filesystem::path appDir;
  std::string serviceOrigin;
  bool localGate = true;  // false serves without the Host, Origin and Fetch Metadata checks
};

// Prepares the folder and serves HTTP until the listener fails.
Status ServeOn(UniqueFd listener, const std::string& folder, const std::string& port, const ServeSettings& settings);

}  // namespace corvia::server
