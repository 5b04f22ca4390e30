// Reading the launcher's settings from the environment and the build.
#include "launcher/settings.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace corvia::launcher {
namespace {

// Each setting comes from an environment lookup or a build macro, and an empty lookup result
// counts as unset. The order of reads matters: the home path feeds the config path, which feeds
// the application directory.
constexpr std::string_view kDefaultPort = "8777";

// Trimming and lowercasing come first, so " Off " matches; an empty or unknown value does not
// switch anything off.
bool switchedOff(const std::string& value) {
  const std::string setting = toLowerASCII(trimSpace(value));
  return setting == "0" || setting == "no" || setting == "off" || setting == "false";
}

}  // namespace

Settings readSettings(const Environment& environment) {
  Settings settings;
  settings.home = environment("HOME");
  if (auto config = environment("XDG_CONFIG_HOME"); !config.empty()) {
    settings.configHome = config;
  } else if (!settings.home.empty()) {
    settings.configHome = settings.home / ".config";
  }
  if (auto dir = environment("CORVIA_APPDIR"); !dir.empty()) {
    settings.appDir = dir;
  } else {
    // With neither base folder known, this stays relative to the working directory.
    settings.appDir = settings.configHome.empty() ? "corvia-files" : settings.configHome / "corvia-files";
  }
  const std::string port = environment("CORVIA_FILES_PORT");
  settings.preferredPort = port.empty() ? std::string(kDefaultPort) : port;
  const std::string origin = environment("CORVIA_SERVICE_ORIGIN");
  settings.serviceOrigin = origin.empty() ? CORVIA_SERVICE_ORIGIN : origin;
  while (settings.serviceOrigin.ends_with('/')) settings.serviceOrigin.pop_back();
  // Any non-empty value disables autostart, even "0".
  settings.autostart = environment("CORVIA_NO_AUTOSTART").empty();
  settings.localGate = !switchedOff(environment("CORVIA_LOCAL_GATE"));
  settings.loginLabel = CORVIA_LOGIN_LABEL;
  settings.version = CORVIA_VERSION;
  settings.buildDir = CORVIA_BUILD_DIR;
  return settings;
}

bool Settings::inBuildTree(const std::filesystem::path& exe) const {
  if (buildDir.empty() || exe.empty()) return false;
  std::error_code ec;
  const auto tree = std::filesystem::weakly_canonical(buildDir, ec);
  if (ec) return false;
  // The comparison is lexical, by whole components: for tree /a/build, /a/build2/x gives
  // "../build2/x" and is outside. Symlinks in exe are not resolved.
  const auto relative = exe.lexically_relative(tree);
  return !relative.empty() && *relative.begin() != "..";
}

Settings readSettings() {
  return readSettings([](const char* name) {
    // Constructing a string from null is undefined, hence the check.
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
  });
}

}  // namespace corvia::launcher
