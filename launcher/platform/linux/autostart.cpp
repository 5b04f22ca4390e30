// Where the autostart entry lives and what it says.
#include "launcher/platform/linux/autostart.hpp"

#include <cstdlib>

#include "common/process.hpp"
#include "launcher/platform/platform.hpp"

namespace corvia::platform {

namespace fs = std::filesystem;

fs::path AutostartHost::itemPath() const {
  const std::string file = std::string(CORVIA_LOGIN_LABEL) + ".desktop";
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return fs::path(config) / "autostart" / file;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return fs::path(home) / ".config" / "autostart" / file;
}

fs::path AutostartHost::executable() const {
  const fs::path exe = exePath();
  if (exe == ".") return {};
  std::error_code ec;
  const fs::path resolved = fs::canonical(exe, ec);
  return ec ? exe : resolved;
}

std::string AutostartHost::itemText(const fs::path& exe) const { return launcher::desktop::autostartEntryText(exe); }

std::string AutostartHost::pathMarker(const fs::path& exe) const {
  return launcher::desktop::autostartExecLine(exe) + "\n";
}

void AutostartHost::alert(std::string_view title, std::string_view message) {
  platform::alert(appDir_, title, message);
}

}  // namespace corvia::platform
