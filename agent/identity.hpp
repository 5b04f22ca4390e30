// The agent's credential directory and the device identity kept in it: the device id, the
// device secret and the installed version of the local web application.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/net_interfaces.hpp"
#include "common/error.hpp"

namespace corvia::agent {

inline constexpr std::string_view kDefaultCredentialDir = "/etc/corvos";

// The credential directory, fixed once at start: `CORVOS_CONFIG_DIR` when set and non-empty.
class CredentialDir {
 public:
  explicit CredentialDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
  static CredentialDir fromEnvironment();

  // getCredentialPath: the directory joined with the file name.
  [[nodiscard]] std::filesystem::path getCredentialPath(std::string_view name) const { return dir_ / name; }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// "device.id" trimmed, when it holds an id of an accepted form ("rpi-…" or "pc-…"); else empty.
std::string readSavedDeviceID(const CredentialDir& dir);
// Writes "device.id"; a failure is logged and otherwise ignored.
void saveDeviceID(const CredentialDir& dir, const std::string& id);

// "rpi-" and the upper-case hexadecimal hardware address of the preferred interface, else of
// the first real one, else of the first virtual one.
Result<std::string> getDeviceID(const std::vector<NetInterface>& interfaces);
Result<std::string> getDeviceID();

// The saved secret when it has at least 32 characters; otherwise a new one of 64 hexadecimal
// digits, saved owner-only.
Result<std::string> getOrCreateDeviceSecret(const CredentialDir& dir);

// The installed version of the local web application, "0.0.0" when none is recorded.
std::string readVersion(const CredentialDir& dir);
Status writeVersion(const CredentialDir& dir, std::string_view version);

}  // namespace corvia::agent
