// Where the autostart entry lives and what it says.
#include "launcher/platform/linux/autostart.hpp"

#include "common/process.hpp"
#include "launcher/platform/platform.hpp"

namespace corvia::platform {

namespace fs = std::filesystem;

// Supplies the Linux answers that the shared login-item logic asks for: where the entry lives,
// which executable it runs and what it says. Without a configuration folder the path is empty,
// which that logic treats as no place to install.
fs::path AutostartHost::itemPath() const {
  return configHome_.empty() ? fs::path() : configHome_ / "autostart" / (label_ + ".desktop");
}

fs::path AutostartHost::executable() const { return resolvedExePath(); }

std::string AutostartHost::itemText(const fs::path& exe) const { return launcher::desktop::autostartEntryText(exe); }

std::string AutostartHost::pathMarker(const fs::path& exe) const {
  // Built by the same function as the entry itself, so both carry identical escaping. The line end
  // makes the match run to the end of the Exec line.
  return launcher::desktop::autostartExecLine(exe) + "\n";
}

void AutostartHost::alert(std::string_view title, std::string_view message) {
  platform::alert(appDir_, title, message);
}

}  // namespace corvia::platform
