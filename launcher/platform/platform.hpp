// Everything the launcher asks of the desktop, behind one interface per operating system.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "common/error.hpp"
#include "launcher/settings.hpp"

namespace corvia::platform {

// Installs or refreshes the login item; runs before the server starts.
void platformStartup(const launcher::Settings& settings);
// Tells the user the local server could not start on `port`.
void platformServerFailed(const std::filesystem::path& appDir, const std::string& port, const Error& error);
// Asks the user for the shared folder, starting at `start` (else the home folder); empty when
// cancelled or unavailable.
std::string chooseFolder(const launcher::Settings& settings, const std::string& start);
void alert(const std::filesystem::path& appDir, std::string_view title, std::string_view message);
void applyFolderIcon(const std::filesystem::path& appDir, const std::string& folder);
void openBrowser(const std::string& url);
// Shows the folder in the desktop's file manager; nothing for an empty path.
void revealFolder(const std::string& path);

// Starts a launcher when none answers on `port`, and waits up to 10 s for it.
void ensureRunning(const std::string& port);

// Pausing sharing and ending the agent, as the menu offers them.
struct SharingControls {
  std::function<bool()> isPaused;
  std::function<void(bool)> pause;
  std::function<void()> killAgent;
};

struct AppShell {
  launcher::Settings settings;
  std::string localURL;
  SharingControls sharing;
};

// The tray icon and its menu (or a plain wait where the desktop has none) on the main thread;
// returns after Quit or once `quit` is requested.
void runApp(const AppShell& shell, std::stop_token quit);

}  // namespace corvia::platform
