// Menu actions: sharing through the supervisor, the login item, the browser and file manager.
#include "launcher/platform/shell_menu.hpp"

#include "launcher/identity.hpp"

namespace corvia::platform {

launcher::desktop::MenuServices shellMenuServices(const AppShell& shell, launcher::desktop::LoginItemHost& loginItem) {
  launcher::Supervisor* supervisor = shell.supervisor;
  return {
      .isPaused = [supervisor] { return supervisor->isPaused(); },
      .pauseAgent = [supervisor](bool on) { supervisor->pauseAgent(on); },
      .loginItemEnabled = [&loginItem] { return launcher::desktop::loginItemEnabled(loginItem); },
      .setLoginItem = [&loginItem](bool on) { (void)launcher::desktop::setLoginItem(loginItem, on); },
      .openFolder = [url = shell.localURL] { openBrowser(url); },
      .reveal = [appDir = shell.appDir] { revealFolder(launcher::savedFolder(appDir)); },
      .killAgent = [supervisor] { supervisor->killAgent(); },
  };
}

}  // namespace corvia::platform
