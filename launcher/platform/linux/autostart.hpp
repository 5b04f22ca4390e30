// The login item on Linux: an XDG autostart entry that runs the launcher with "--login".
#pragma once

#include "launcher/desktop/login_item.hpp"
#include "launcher/settings.hpp"

namespace corvia::platform {

class AutostartHost final : public launcher::desktop::LoginItemHost {
 public:
  explicit AutostartHost(const launcher::Settings& settings)
      : appDir_(settings.appDir), configHome_(settings.configHome), label_(settings.loginLabel) {}

  std::filesystem::path appDir() const override { return appDir_; }
  // "<label>.desktop" in the autostart folder of the user's configuration folder.
  std::filesystem::path itemPath() const override;
  std::filesystem::path executable() const override;
  bool translocated() const override { return false; }
  std::string itemText(const std::filesystem::path& exe) const override;
  std::string pathMarker(const std::filesystem::path& exe) const override;
  // Desktops read the autostart folder at log-in; there is nothing to tell them now.
  void activate(const std::filesystem::path&) override {}
  void alert(std::string_view title, std::string_view message) override;

 private:
  std::filesystem::path appDir_;
  std::filesystem::path configHome_;
  std::string label_;
};

}  // namespace corvia::platform
