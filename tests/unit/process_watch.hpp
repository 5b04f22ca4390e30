// Waiting on a condition, and this process's own counts (threads, descriptors, resident
// memory), for tests that check work ends and nothing is left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace corvia::fixtures {

// Polls `condition` until it holds or `limit` passes; generous by default, since sanitizer
// builds on a shared machine are slow.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::size_t entriesIn(const char* directory) {
  const std::filesystem::directory_iterator entries(directory);
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

inline std::size_t threadCount() { return entriesIn("/proc/self/task"); }

// The thread count to compare against later: taken after one thread has come and gone, since
// some runtimes (ThreadSanitizer's) start a helper thread of their own with the first one.
inline std::size_t threadBaseline() {
  std::thread([] {}).join();
  return threadCount();
}
inline std::size_t descriptorCount() { return entriesIn("/proc/self/fd"); }

// A number from /proc/self/status, such as "VmRSS" (in KiB).
inline std::size_t statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stoul(line.substr(name.size() + 1));
  }
  return 0;
}

}  // namespace corvia::fixtures
