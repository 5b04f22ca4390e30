// Path tests for the application bundle and mounted volumes.
#include "launcher/desktop/bundle.hpp"

namespace corvia::launcher::desktop {

bool translocated(const std::filesystem::path& exe) {
  return exe.string().find("/AppTranslocation/") != std::string::npos;
}

std::filesystem::path bundlePath(const std::filesystem::path& exe) {
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  const auto bundle = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.filename().string().ends_with(".app")) {
    return bundle;
  }
  return {};
}

std::string volumeRoot(std::string_view path) {
  constexpr std::string_view kVolumes = "/Volumes/";
  if (!path.starts_with(kVolumes)) return {};
  const auto rest = path.substr(kVolumes.size());
  const auto name = rest.substr(0, rest.find('/'));
  return name.empty() ? std::string() : std::string(kVolumes) + std::string(name);
}

}  // namespace corvia::launcher::desktop
