// The start environment of a process: /proc/PID/environ on Linux, KERN_PROCARGS2 on macOS.
#include "common/process_environment.hpp"

#include <fcntl.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/handles.hpp"

namespace corvia {
namespace {

// Far above any environment execve accepts with a usual stack limit.
constexpr std::size_t kMaxEnvironment = 4 << 20;

// Finds `name` among NUL-separated "NAME=value" entries; an empty entry ends them.
std::optional<std::string> valueIn(std::string_view entries, std::string_view name) {
  while (!entries.empty()) {
    const auto end = entries.find('\0');
    const std::string_view entry = entries.substr(0, end);
    if (entry.empty()) break;
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    entries.remove_prefix(end + 1);
  }
  return std::nullopt;
}

#ifdef __APPLE__
// KERN_PROCARGS2 gives argc, the executable path, argv and then the environment, each string
// NUL-terminated and padded with NULs.
std::optional<std::string> startEnvironment(pid_t pid) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  std::size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int) || size > kMaxEnvironment) {
    return std::nullopt;
  }
  std::vector<char> buffer(size);
  if (::sysctl(mib, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
  int argc = 0;
  std::memcpy(&argc, buffer.data(), sizeof argc);
  std::string_view rest(buffer.data() + sizeof argc, size - sizeof argc);
  const auto skipString = [&rest] {
    const auto end = rest.find('\0');
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    while (!rest.empty() && rest.front() == '\0') rest.remove_prefix(1);
  };
  skipString();  // the executable path and its padding
  for (int i = 0; i < argc && !rest.empty(); ++i) {
    const auto end = rest.find('\0');
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return std::string(rest);
}
#else
std::optional<std::string> startEnvironment(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (text.size() < kMaxEnvironment) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}
#endif

}  // namespace

std::optional<std::string> startEnvironmentValue(pid_t pid, std::string_view name) {
  const auto environment = startEnvironment(pid);
  if (!environment) return std::nullopt;
  return valueIn(*environment, name);
}

}  // namespace corvia
