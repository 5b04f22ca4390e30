// The folder and port files of the application directory.
#include "launcher/app_dir.hpp"

#include <thread>

#include "common/files.hpp"

namespace corvia::launcher {

// Keeps the folder path and the served port as one small text file each in the application
// directory, where a later or second launcher process can read them. Write results are dropped, so
// a failed save raises no error here.
void saveFolder(const std::filesystem::path& dir, const std::string& folder) {
  (void)makeDirs(folder, 0755);
  (void)makeDirs(dir, 0755);
  (void)writeFile(dir / "folder.txt", folder, 0644);
}

std::string savedFolder(const std::filesystem::path& dir) { return readTrim(dir / "folder.txt"); }

void writePortFile(const std::filesystem::path& dir, const std::string& port) {
  (void)writeFile(dir / "port.txt", port, 0644);
}

std::string readPortFile(const std::filesystem::path& dir) { return readTrim(dir / "port.txt"); }

std::string readPortFileWait(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The read comes before the deadline check, so even a zero wait gets one try.
    if (auto port = readPortFile(dir); !port.empty()) return port;
    if (std::chrono::steady_clock::now() >= deadline) return "8777";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace corvia::launcher
