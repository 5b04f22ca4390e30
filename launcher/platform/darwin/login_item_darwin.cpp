// Where the launchd item lives, what it says and how launchd learns of it.
#include <unistd.h>

#include "common/process.hpp"
#include "common/text.hpp"
#include "launcher/desktop/bundle.hpp"
#include "launcher/platform/darwin/launchd_host.hpp"
#include "launcher/platform/platform.hpp"

namespace corvia::platform {

namespace fs = std::filesystem;

fs::path LaunchdHost::itemPath() const {
  return home_.empty() ? fs::path() : home_ / "Library" / "LaunchAgents" / (label_ + ".plist");
}

fs::path LaunchdHost::executable() const { return resolvedExePath(); }

bool LaunchdHost::translocated() const { return launcher::desktop::translocated(exePath()); }

std::string LaunchdHost::itemText(const fs::path& exe) const {
  return launcher::desktop::loginPlistText(label_, exe, appDir_);
}

std::string LaunchdHost::pathMarker(const fs::path& exe) const {
  // The plist holds the path escaped; comparing the raw path would rewrite it at every start.
  return "<string>" + xmlEscape(exe.string()) + "</string>";
}

void LaunchdHost::activate(const fs::path& item) {
  const std::string domain = "gui/" + std::to_string(::getuid());
  SpawnOptions enable;
  enable.args = {"enable", domain + "/" + label_};
  if (auto pid = spawnProcess("/bin/launchctl", enable)) (void)waitProcess(*pid);
  SpawnOptions bootstrap;
  bootstrap.args = {"bootstrap", domain, item.string()};
  if (auto pid = spawnProcess("/bin/launchctl", bootstrap)) (void)waitProcess(*pid);
}

void LaunchdHost::alert(std::string_view title, std::string_view message) { platform::alert(appDir_, title, message); }

}  // namespace corvia::platform
