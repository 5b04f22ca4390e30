// Where the application runs from on a Mac: its bundle, a translocated copy, a mounted volume.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvia::launcher::desktop {

// macOS runs quarantined applications from a read-only copy under "/AppTranslocation/".
bool translocated(const std::filesystem::path& exe);
// The ".app" folder around "<bundle>/Contents/MacOS/<exe>", else empty.
std::filesystem::path bundlePath(const std::filesystem::path& exe);

}  // namespace corvia::launcher::desktop
