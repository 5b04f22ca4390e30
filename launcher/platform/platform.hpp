// Everything the launcher asks of the desktop, behind one interface per operating system.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "common/error.hpp"

namespace corvia::platform {

// Login item and similar start-up work; runs before the server starts.
void platformStartup(const std::filesystem::path& appDir);
// Tells the user the local server could not start on `port`.
void platformServerFailed(const std::filesystem::path& appDir, const std::string& port, const Error& error);
// Asks the user for the shared folder; empty when cancelled or unavailable.
std::string chooseFolder(const std::filesystem::path& appDir, const std::string& start);
void applyFolderIcon(const std::filesystem::path& appDir, const std::string& folder);
void openBrowser(const std::string& url);

// A server answers on 127.0.0.1 at `port` within 500 ms.
bool serverUp(const std::string& port);
// Starts this executable again, detached, without arguments.
bool relaunchDirect();
// Starts a launcher when none answers on `port`, and waits up to 10 s for it.
void ensureRunning(const std::string& port);

// The desktop's event loop; returns once `quit` is requested.
void runApp(const std::filesystem::path& appDir, std::stop_token quit);

}  // namespace corvia::platform
