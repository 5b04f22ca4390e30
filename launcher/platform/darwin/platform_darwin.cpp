// macOS desktop integration: osascript dialogs, /usr/bin/open, the launchd login item and the
// shared folder's custom icon.
#include <sys/xattr.h>

#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "launcher/desktop/applescript.hpp"
#include "launcher/desktop/bundle.hpp"
#include "launcher/desktop/folder_icon.hpp"
#include "launcher/desktop/menu.hpp"
#include "launcher/desktop/relaunch.hpp"
#include "launcher/platform/assets.hpp"
#include "launcher/platform/darwin/launchd_host.hpp"
#include "launcher/platform/platform.hpp"

namespace corvia::platform {
namespace {

namespace fs = std::filesystem;

// Carries out the launcher's desktop requests on macOS, mostly by running system tools as child
// processes. Dialogs are AppleScript texts given to osascript, while URLs and folders both go to
// open. The decisions about login item, folder icon and relaunch stay in the shared desktop code,
// which receives a host object or callbacks from here. Tools whose result doesn't matter are
// started through spawnCollected; the folder chooser captures the output because its answer is
// needed.
constexpr const char* kOsascript = "/usr/bin/osascript";
constexpr const char* kOpen = "/usr/bin/open";

void openCollected(const std::string& target) {
  SpawnOptions options;
  options.args = {target};
  (void)spawnCollected(kOpen, options);
}

// Gives the shared folder-icon code its access to extended attributes and the resource fork.
class DarwinIconHost final : public launcher::desktop::FolderIconHost {
 public:
  std::string readAttribute(const fs::path& path, std::string_view name) override {
    // Finder info is exactly 32 bytes. A longer attribute makes getxattr fail with ERANGE, which
    // yields the empty string just as a missing one does.
    std::string value(32, '\0');
    const ssize_t got = ::getxattr(path.c_str(), std::string(name).c_str(), value.data(), value.size(), 0, 0);
    return got < 0 ? std::string() : value.substr(0, static_cast<std::size_t>(got));
  }
  bool writeAttribute(const fs::path& path, std::string_view name, std::string_view value) override {
    // Options of 0 create the attribute or replace an existing one.
    return ::setxattr(path.c_str(), std::string(name).c_str(), value.data(), value.size(), 0, 0) == 0;
  }
  Status writeResourceFork(const fs::path& file, std::string_view bytes) override {
    // macOS exposes a file's resource fork under this path suffix, so the ordinary file writer can
    // fill it.
    return writeFile(file.string() + "/..namedfork/rsrc", bytes, 0644);
  }
};

// Opens the application bundle again, or starts the executable directly outside a bundle.
bool relaunchSelf() {
  const fs::path bundle = launcher::desktop::bundlePath(resolvedExePath());
  // An empty bundle path means the executable runs outside a bundle, where open -a has no
  // application to name.
  if (bundle.empty()) return launcher::desktop::relaunchDirect();
  SpawnOptions options;
  options.args = {"-a", bundle.string()};
  auto pid = spawnProcess(kOpen, options);
  // The open tool exits after handing over the request, so this wait doesn't last as long as the
  // launcher it starts. Whether a server came up is left to the checks in ensureRunning.
  return pid && waitProcess(*pid).has_value();
}

}  // namespace

void platformStartup(const launcher::Settings& settings) {
  LaunchdHost host(settings);
  launcher::desktop::startupLoginItem(host);
}

void platformServerFailed(const fs::path& appDir, const std::string& port, const Error& error) {
  alert(appDir, launcher::desktop::kDisplayName,
        "Corvia Files could not start its local server on port " + port +
            ".\n\nAnother copy may already be running, or another program is using that port.\n\n" + error.message);
}

std::string chooseFolder(const launcher::Settings& settings, const std::string& start) {
  std::error_code ec;
  // A start folder that is gone or can't be examined falls back to the home folder, so the dialog
  // gets a usable location.
  const std::string location = fs::is_directory(start, ec) ? start : settings.home.string();
  auto chosen = runCapture(kOsascript, {"-e", launcher::desktop::chooseFolderScript(location)});
  // The empty string stands for no choice, including when the script could not be run.
  return chosen ? launcher::desktop::chosenFolder(*chosen) : std::string();
}

void alert(const fs::path&, std::string_view title, std::string_view message) {
  SpawnOptions options;
  options.args = {"-e", launcher::desktop::alertScript(title, message)};
  (void)spawnCollected(kOsascript, options);
}

void applyFolderIcon(const fs::path& appDir, const std::string& folder) {
  DarwinIconHost host;
  launcher::desktop::applyFolderIcon(host, appDir, folder, folderIconIcns());
}

void openBrowser(const std::string& url) { openCollected(url); }

void revealFolder(const std::string& path) {
  if (!path.empty()) openCollected(path);
}

void ensureRunning(const std::string& port) {
  // Capturing port by reference is fine because the callbacks are used only during this call.
  launcher::desktop::ensureRunning({
      [&] { return launcher::desktop::serverUp(port); },
      [] { return relaunchSelf(); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); },
  });
}

}  // namespace corvia::platform
