// Application directory, device identity, folder and port files.
#include "launcher/identity.hpp"

#include <cstdlib>
#include <thread>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace corvia::launcher {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::filesystem::path homeDir() { return environment("HOME"); }

std::filesystem::path configHome() {
  if (auto config = environment("XDG_CONFIG_HOME"); !config.empty()) return config;
  if (const auto home = homeDir(); !home.empty()) return home / ".config";
  return {};
}

std::filesystem::path appDir() {
  if (auto dir = environment("CORVIA_APPDIR"); !dir.empty()) return dir;
  if (const auto config = configHome(); !config.empty()) return config / "corvia-files";
  return "corvia-files";
}

std::filesystem::path defaultFolder() { return homeDir() / "Corvia"; }

Identity ensureIdentity(const std::filesystem::path& dir) {
  (void)makeDirs(dir, 0755);
  Identity identity{readTrim(dir / "device.id"), readTrim(dir / "device.key")};
  if (!identity.deviceId.starts_with("pc-")) {
    identity.deviceId = "pc-" + toUpperASCII(randHex(6));
    (void)writeFile(dir / "device.id", identity.deviceId, 0600);
  }
  if (identity.secret.empty()) {
    identity.secret = randHex(32);
    (void)writeFile(dir / "device.key", identity.secret, 0600);
  }
  return identity;
}

void saveFolder(const std::filesystem::path& dir, const std::string& folder) {
  (void)makeDirs(folder, 0755);
  (void)makeDirs(dir, 0755);
  (void)writeFile(dir / "folder.txt", folder, 0644);
}

std::string savedFolder(const std::filesystem::path& dir) { return readTrim(dir / "folder.txt"); }

void writePortFile(const std::filesystem::path& dir, const std::string& port) {
  (void)writeFile(dir / "port.txt", port, 0644);
}

std::string readPortFileWait(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto port = readTrim(dir / "port.txt"); !port.empty()) return port;
    if (std::chrono::steady_clock::now() >= deadline) return "8777";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace corvia::launcher
