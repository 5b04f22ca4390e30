// Artwork compiled into the launcher for the desktop's tray and folder icon.
#pragma once

#include <string_view>

namespace corvia::platform {

#ifdef __APPLE__
// Template image for the menu bar: one TIFF with 18 x 18 and 36 x 36 pixel pages.
std::string_view trayIconTiff();
// Apple icon image for the shared folder.
std::string_view folderIconIcns();
#else
// 64 x 64 pixel PNG for the panel's indicator area.
std::string_view trayIconPng();
#endif

}  // namespace corvia::platform
