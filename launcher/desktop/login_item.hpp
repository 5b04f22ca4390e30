// The login item that starts the launcher at log-in: its file texts and when to (re)write it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace corvia::launcher::desktop {

// The launchd property list that runs `exe --login` at log-in and after a failed exit.
std::string loginPlistText(std::string_view label, const std::filesystem::path& exe,
                           const std::filesystem::path& appDir);
// The XDG autostart entry that runs `exe --login` at log-in.
std::string autostartEntryText(const std::filesystem::path& exe);
// The quoted Exec line of an autostart entry; it names the executable the entry runs.
std::string autostartExecLine(const std::filesystem::path& exe);

// What a desktop offers for the login item; the logic below decides when to use it.
class LoginItemHost {
 public:
  virtual ~LoginItemHost() = default;
  virtual std::filesystem::path appDir() const = 0;
  // Where the item lives; empty when the user has no home folder.
  virtual std::filesystem::path itemPath() const = 0;
  // The launcher's executable with links resolved; empty when it cannot be found.
  virtual std::filesystem::path executable() const = 0;
  virtual bool translocated() const = 0;
  virtual std::string itemText(const std::filesystem::path& exe) const = 0;
  // A piece of the item's text that is present exactly when it runs `exe`.
  virtual std::string pathMarker(const std::filesystem::path& exe) const = 0;
  // Tells the system's service manager about a freshly written item.
  virtual void activate(const std::filesystem::path& item) = 0;
  virtual void alert(std::string_view title, std::string_view message) = 0;
};

bool loginItemEnabled(const LoginItemHost& host);
Status setLoginItem(LoginItemHost& host, bool on);
// Rewrites an existing item that runs another executable (the application was moved).
void syncLoginItem(LoginItemHost& host);
// Installs or refreshes the login item (the caller decides whether autostart is wanted).
void startupLoginItem(LoginItemHost& host);

}  // namespace corvia::launcher::desktop
