// The launcher's settings from a given environment: defaults, overrides and the switches.
#include "launcher/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace corvia::launcher {
namespace {

// Feeds readSettings a map in place of the process environment, so each test names the variables
// it relies on. settingsOf hands over a lookup that gives an empty string for an absent name,
// which makes an unset variable and an empty one look alike to the reader. The lookup borrows the
// map, and the map lives until the call returns. The tests then compare fields of the returned
// Settings.
Settings settingsOf(const std::map<std::string, std::string>& variables) {
  return readSettings([&variables](const char* name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  });
}

TEST(Settings, DefaultsFollowTheHomeFolder) {
  const Settings settings = settingsOf({{"HOME", "/home/ann"}});
  EXPECT_EQ(settings.configHome, "/home/ann/.config");
  EXPECT_EQ(settings.appDir, "/home/ann/.config/corvia-files");
  EXPECT_EQ(settings.defaultFolder(), "/home/ann/Corvia");
  EXPECT_EQ(settings.preferredPort, "8777");
  EXPECT_TRUE(settings.autostart);
  EXPECT_TRUE(settings.localGate);
  EXPECT_FALSE(settings.serviceOrigin.empty());
  EXPECT_FALSE(settings.serviceOrigin.ends_with('/'));
  EXPECT_FALSE(settings.version.empty());

  // Without HOME the config folder is empty, and appDir becomes a relative path rather than
  // "/corvia-files".
  const Settings homeless = settingsOf({});
  EXPECT_EQ(homeless.configHome, "");
  EXPECT_EQ(homeless.appDir, "corvia-files");
}

TEST(Settings, TheEnvironmentOverridesEachDefault) {
  // XDG_CONFIG_HOME wins over HOME, and both trailing slashes of the origin are dropped.
  const Settings settings = settingsOf({{"HOME", "/home/ann"},
                                        {"XDG_CONFIG_HOME", "/cfg"},
                                        {"CORVIA_FILES_PORT", "9000"},
                                        {"CORVIA_SERVICE_ORIGIN", "http://127.0.0.1:5000//"},
                                        {"CORVIA_NO_AUTOSTART", "1"}});
  EXPECT_EQ(settings.appDir, "/cfg/corvia-files");
  EXPECT_EQ(settings.preferredPort, "9000");
  EXPECT_EQ(settings.serviceOrigin, "http://127.0.0.1:5000");
  EXPECT_FALSE(settings.autostart);
  // CORVIA_APPDIR is taken as the whole path; no "corvia-files" is appended.
  EXPECT_EQ(settingsOf({{"HOME", "/home/ann"}, {"CORVIA_APPDIR", "/srv/app"}}).appDir, "/srv/app");
}

TEST(Settings, TheLocalGateIsOffOnlyWhenSaidSo) {
  // Blanks and case are ignored, and an unknown word such as "disabled" leaves the gate on.
  const std::map<std::string, bool> cases = {{"0", false}, {" Off ", false}, {"no", false}, {"FALSE", false},
                                             {"", true},   {"1", true},       {"on", true}, {"disabled", true}};
  for (const auto& [value, on] : cases) EXPECT_EQ(settingsOf({{"CORVIA_LOCAL_GATE", value}}).localGate, on) << value;
}

}  // namespace
}  // namespace corvia::launcher
