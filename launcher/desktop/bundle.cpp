// Path tests for the application bundle and mounted volumes.
#include "launcher/desktop/bundle.hpp"

namespace corvia::launcher::desktop {

// Both tests look only at the path's text and never touch the disk.
bool translocated(const std::filesystem::path& exe) {
  return exe.string().find("/AppTranslocation/") != std::string::npos;
}

std::filesystem::path bundlePath(const std::filesystem::path& exe) {
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  const auto bundle = contents.parent_path();
  // "/Applications/X.app/Contents/MacOS/x" gives "/Applications/X.app"; if any of the three folder
  // names differs, the result is empty.
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.filename().string().ends_with(".app")) {
    return bundle;
  }
  return {};
}

}  // namespace corvia::launcher::desktop
