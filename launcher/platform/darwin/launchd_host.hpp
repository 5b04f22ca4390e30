// The login item on macOS: a launchd property list in ~/Library/LaunchAgents.
#pragma once

#include "launcher/desktop/login_item.hpp"
#include "launcher/settings.hpp"

namespace corvia::platform {

class LaunchdHost final : public launcher::desktop::LoginItemHost {
 public:
  explicit LaunchdHost(const launcher::Settings& settings)
      : appDir_(settings.appDir), home_(settings.home), label_(settings.loginLabel) {}

  std::filesystem::path appDir() const override { return appDir_; }
  std::filesystem::path itemPath() const override;
  std::filesystem::path executable() const override;
  bool translocated() const override;
  std::string itemText(const std::filesystem::path& exe) const override;
  std::string pathMarker(const std::filesystem::path& exe) const override;
  // launchctl "enable" and "bootstrap" in the user's GUI domain; their outcome is ignored.
  void activate(const std::filesystem::path& item) override;
  void alert(std::string_view title, std::string_view message) override;

 private:
  std::filesystem::path appDir_;
  std::filesystem::path home_;
  std::string label_;
};

}  // namespace corvia::platform
