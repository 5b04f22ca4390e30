// Menu actions: sharing, the login item, the browser and file manager.
#include "launcher/platform/shell_menu.hpp"

#include "launcher/app_dir.hpp"

namespace corvia::platform {

// Fills in the callbacks behind the menu's entries. The URL and the app folder are captured by
// value, the login item by reference. The shared folder is looked up on each reveal, so a folder
// chosen later is the one shown.
launcher::desktop::MenuServices shellMenuServices(const AppShell& shell, launcher::desktop::LoginItemHost& loginItem) {
  return {
      .isPaused = shell.sharing.isPaused,
      .pauseAgent = shell.sharing.pause,
      .loginItemEnabled = [&loginItem] { return launcher::desktop::loginItemEnabled(loginItem); },
      .setLoginItem = [&loginItem](bool on) { (void)launcher::desktop::setLoginItem(loginItem, on); },
      .openFolder = [url = shell.localURL] { openBrowser(url); },
      .reveal = [appDir = shell.settings.appDir] { revealFolder(launcher::savedFolder(appDir)); },
      .killAgent = shell.sharing.killAgent,
  };
}

}  // namespace corvia::platform
