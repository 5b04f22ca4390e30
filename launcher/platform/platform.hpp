// Everything the launcher asks of the desktop, behind one interface per operating system.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "common/error.hpp"
#include "launcher/supervisor.hpp"

namespace corvia::platform {

// Login item and similar start-up work; runs before the server starts.
void platformStartup(const std::filesystem::path& appDir);
// Tells the user the local server could not start on `port`.
void platformServerFailed(const std::filesystem::path& appDir, const std::string& port, const Error& error);
// Asks the user for the shared folder, starting at `start`; empty when cancelled or unavailable.
std::string chooseFolder(const std::filesystem::path& appDir, const std::string& start);
void alert(const std::filesystem::path& appDir, std::string_view title, std::string_view message);
void applyFolderIcon(const std::filesystem::path& appDir, const std::string& folder);
void openBrowser(const std::string& url);
// Shows the folder in the desktop's file manager; nothing for an empty path.
void revealFolder(const std::string& path);

// Starts a launcher when none answers on `port`, and waits up to 10 s for it.
void ensureRunning(const std::string& port);

struct AppShell {
  std::filesystem::path appDir;
  std::string localURL;
  launcher::Supervisor* supervisor;
};

// The tray icon and its menu (or a plain wait where the desktop has none) on the main thread;
// returns after Quit or once `quit` is requested.
void runApp(const AppShell& shell, std::stop_token quit);

}  // namespace corvia::platform
