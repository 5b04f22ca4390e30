// The application directory and what the launcher keeps in it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace corvia::launcher {

// CORVIA_APPDIR, else "corvia-files" in the user's configuration folder (or home).
std::filesystem::path appDir();
std::filesystem::path homeDir();
// $XDG_CONFIG_HOME, else ".config" in the home folder; empty without either.
std::filesystem::path configHome();
// "Corvia" in the home folder.
std::filesystem::path defaultFolder();

struct Identity {
  std::string deviceId;  // "pc-" and 12 upper-case hexadecimal digits
  std::string secret;    // 64 lower-case hexadecimal digits
};

// Makes the identity files when missing or malformed; when they cannot be written the fresh
// values still serve this run.
Identity ensureIdentity(const std::filesystem::path& appDir);

// Creates the folder (0755, with parents) and records it in "folder.txt".
void saveFolder(const std::filesystem::path& appDir, const std::string& folder);
std::string savedFolder(const std::filesystem::path& appDir);

void writePortFile(const std::filesystem::path& appDir, const std::string& port);
// Polls "port.txt" every 100 ms until it is non-empty or `wait` has passed; "8777" if it stayed empty.
std::string readPortFileWait(const std::filesystem::path& appDir, std::chrono::milliseconds wait);

}  // namespace corvia::launcher
