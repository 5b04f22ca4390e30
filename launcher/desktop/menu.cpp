// Titles and actions of the tray menu, by the sharing and login-item state.
#include "launcher/desktop/menu.hpp"

namespace corvia::launcher::desktop {

// Turns the current sharing and login-item state into menu entries, and clicks back into service
// calls. No state is cached: entries, tooltip and activate each ask the services afresh, so a
// platform has to fetch the entries again to show a change.
TrayMenu::TrayMenu(MenuServices services, std::string revealTitle, std::string revealTooltip)
    : services_(std::move(services)), revealTitle_(std::move(revealTitle)), revealTooltip_(std::move(revealTooltip)) {}

std::vector<MenuEntry> TrayMenu::entries() const {
  // Read once so that the status line and the toggle title can't disagree within one menu.
  const bool paused = services_.isPaused();
  return {
      {MenuAction::status, paused ? "Status: Off" : "Status: On", "", true},
      {MenuAction::toggle, paused ? "Turn On" : "Turn Off", "Stop sharing this folder"},
      {MenuAction::separator, "", ""},
      {MenuAction::openFolder, "Open folder", "Open this folder in your browser"},
      {MenuAction::reveal, revealTitle_, revealTooltip_},
      {MenuAction::separator, "", ""},
      {MenuAction::login, "Open at Login", "Start Corvia Files when you log in", false, true,
       services_.loginItemEnabled()},
      {MenuAction::quit, "Quit", "Stop Corvia Files"},
  };
}

std::string TrayMenu::tooltip() const {
  return std::string(kDisplayName) + (services_.isPaused() ? " - Off" : " - On");
}

bool TrayMenu::activate(MenuAction action) {
  switch (action) {
    // The argument means "pause", so a running agent gets true and a paused one gets false.
    case MenuAction::toggle: services_.pauseAgent(!services_.isPaused()); break;
    case MenuAction::openFolder: services_.openFolder(); break;
    case MenuAction::reveal: services_.reveal(); break;
    case MenuAction::login: services_.setLoginItem(!services_.loginItemEnabled()); break;
    case MenuAction::quit: services_.killAgent(); return false;
    // Neither is an action; the menu simply stays open for business.
    case MenuAction::status:
    case MenuAction::separator: break;
  }
  return true;
}

}  // namespace corvia::launcher::desktop
