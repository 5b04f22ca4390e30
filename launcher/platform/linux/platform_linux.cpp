// Linux desktop integration: xdg-open, an XDG autostart entry as the login item, and zenity
// dialogs when the desktop has it.
#include <cstdio>
#include <thread>

#include "common/log.hpp"
#include "common/process.hpp"
#include "launcher/desktop/applescript.hpp"
#include "launcher/desktop/login_item.hpp"
#include "launcher/desktop/menu.hpp"
#include "launcher/desktop/relaunch.hpp"
#include "launcher/platform/linux/autostart.hpp"
#include "launcher/platform/platform.hpp"

namespace corvia::platform {
namespace {

namespace fs = std::filesystem;

// Starts a desktop helper found on PATH and collects it in the background.
bool startHelper(std::string_view program, std::vector<std::string> args) {
  const fs::path found = findOnPath(program);
  // False lets the caller fall back, as alert does by writing to the log.
  if (found.empty()) return false;
  SpawnOptions options;
  options.args = std::move(args);
  // True means the helper was started, not that it succeeded or that a dialog was answered.
  return spawnCollected(found.string(), options).has_value();
}

}  // namespace

void platformStartup(const launcher::Settings& settings) {
  // The host is needed only during this call, as the installed entry itself is the lasting result.
  AutostartHost host(settings);
  launcher::desktop::startupLoginItem(host);
}

void platformServerFailed(const fs::path& appDir, const std::string& port, const Error& error) {
  const std::string text = "Corvia Files could not start its local server on port " + port +
                           ".\n\nAnother copy may already be running, or another program is using that port.\n\n" +
                           error.message;
  // Goes to stderr as well, so someone who started the launcher from a terminal sees the reason
  // even when no dialog can appear.
  std::fputs((text + "\n").c_str(), stderr);
  alert(appDir, launcher::desktop::kDisplayName, text);
}

std::string chooseFolder(const launcher::Settings& settings, const std::string& start) {
  const fs::path zenity = findOnPath("zenity");
  if (zenity.empty()) {
    logLine(settings.appDir, "folder chooser: zenity not found; using " + start);
    // Empty means no folder was chosen, the same answer as for a chooser run that gave no output
    // to use.
    return {};
  }
  std::error_code ec;
  // A start folder that no longer exists, or can't be examined, is replaced by the home folder.
  const fs::path location = fs::is_directory(start, ec) ? fs::path(start) : settings.home;
  // Joining with an empty name adds a trailing slash: /home/u/docs becomes /home/u/docs/. With it
  // the dialog opens inside the folder; without it, docs would be taken as an item within /home/u.
  auto chosen = runCapture(zenity.string(), {"--file-selection", "--directory", "--title=Corvia Files",
                                              "--filename=" + (location / "").string()});
  if (!chosen) return {};
  return launcher::desktop::chosenFolder(*chosen);
}

void alert(const fs::path& appDir, std::string_view title, std::string_view message) {
  // The message can contain error text and paths, so --no-markup makes zenity show characters such
  // as & and < literally instead of parsing them as Pango markup.
  if (!startHelper("zenity", {"--warning", "--no-markup", "--title=" + std::string(title), "--text=" + std::string(message)})) {
    // Only reached when zenity is missing or can't be started; the log then keeps the message,
    // without its title.
    logLine(appDir, "alert: " + std::string(message));
  }
}

void applyFolderIcon(const fs::path&, const std::string&) {
  // Linux file managers read no per-folder icon resource.
}

// The result is dropped, so a desktop without xdg-open simply opens nothing.
void openBrowser(const std::string& url) { startHelper("xdg-open", {url}); }

void revealFolder(const std::string& path) {
  if (!path.empty()) startHelper("xdg-open", {path});
}

void ensureRunning(const std::string& port) {
  // There is no application bundle to reopen here, so the executable is started directly. The 250
  // ms pause sets the pace of the shared loop, whose 40 rounds then wait about 10 seconds.
  launcher::desktop::ensureRunning({
      [&] { return launcher::desktop::serverUp(port); },
      [] { return launcher::desktop::relaunchDirect(); },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); },
  });
}

}  // namespace corvia::platform
