// The tray menu wired to the sharing controls, the login item and the desktop's openers.
#pragma once

#include "launcher/desktop/login_item.hpp"
#include "launcher/desktop/menu.hpp"
#include "launcher/platform/platform.hpp"

namespace corvia::platform {

// `loginItem` must outlive the menu.
launcher::desktop::MenuServices shellMenuServices(const AppShell& shell, launcher::desktop::LoginItemHost& loginItem);

}  // namespace corvia::platform
