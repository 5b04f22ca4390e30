// The device identity the launcher keeps in its application directory.
#pragma once

#include <filesystem>
#include <string>

namespace corvia::launcher {

struct Identity {
  std::string deviceId;  // "pc-" and 12 upper-case hexadecimal digits
  std::string secret;    // 64 lower-case hexadecimal digits
};

// Makes the identity files when missing or malformed; when they cannot be written the fresh
// values still serve this run.
Identity ensureIdentity(const std::filesystem::path& appDir);

}  // namespace corvia::launcher
