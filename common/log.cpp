// The agent's stderr lines and the launcher's launcher.log.
#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/files.hpp"

namespace corvia {

std::string formatAgentLine(std::chrono::system_clock::time_point when, std::string_view tag,
                            std::string_view message) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
  const std::time_t clock = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  ::localtime_r(&clock, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06lld", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<long long>(micros));
  std::string line = stamp;
  line.append(" [").append(tag).append("] ").append(message);
  return line;
}

void agentLog(std::string_view tag, std::string_view message) {
  const auto line = formatAgentLine(std::chrono::system_clock::now(), tag, message) + "\n";
  // One write keeps lines of concurrent tasks from interleaving.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
}

void logLine(const std::filesystem::path& appDir, std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)appendFile(appDir / "launcher.log", line, 0644);
}

}  // namespace corvia
