// What the launcher keeps in its application directory besides the identity: the shared
// folder's path and the port it serves on.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace corvia::launcher {

// Creates the folder (0755, with parents) and records it in "folder.txt".
void saveFolder(const std::filesystem::path& appDir, const std::string& folder);
std::string savedFolder(const std::filesystem::path& appDir);

void writePortFile(const std::filesystem::path& appDir, const std::string& port);
std::string readPortFile(const std::filesystem::path& appDir);
// Polls "port.txt" every 100 ms until it is non-empty or `wait` has passed; "8777" if it stayed empty.
std::string readPortFileWait(const std::filesystem::path& appDir, std::chrono::milliseconds wait);

}  // namespace corvia::launcher
