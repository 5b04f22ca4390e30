// Everything the launcher takes from its environment and its build, read once at start and
// passed down; no other file of the launcher reads the environment.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace corvia::launcher {

struct Settings {
  std::filesystem::path home;        // HOME
  std::filesystem::path configHome;  // XDG_CONFIG_HOME, else ".config" in the home folder; empty without either
  std::filesystem::path appDir;      // CORVIA_APPDIR, else "corvia-files" in configHome
  std::string preferredPort;         // CORVIA_FILES_PORT, else "8777"
  std::string serviceOrigin;         // CORVIA_SERVICE_ORIGIN, else the build's; no trailing slash
  bool autostart = true;             // false when CORVIA_NO_AUTOSTART is set
  bool localGate = true;             // false when CORVIA_LOCAL_GATE is 0, no, off or false
  std::string loginLabel;            // reverse-domain label of the login item (build setting)
  std::string version;               // product version (build setting)
  std::filesystem::path buildDir;    // the build tree the program was made in (build setting)

  // "Corvia" in the home folder.
  [[nodiscard]] std::filesystem::path defaultFolder() const { return home / "Corvia"; }
  // True for an executable inside the build tree, which is not installed.
  [[nodiscard]] bool inBuildTree(const std::filesystem::path& exe) const;
};

// Looks up one variable; empty when unset.
using Environment = std::function<std::string(const char* name)>;
Settings readSettings(const Environment& environment);
// From the process environment.
Settings readSettings();

}  // namespace corvia::launcher
