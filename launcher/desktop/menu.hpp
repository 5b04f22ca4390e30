// The tray menu as data: each platform draws these entries and reports clicks back.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvia::launcher::desktop {

enum class MenuAction { status, toggle, openFolder, reveal, login, quit, separator };

struct MenuEntry {
  MenuAction action;
  std::string title;
  std::string tooltip;
  bool disabled = false;
  bool checkbox = false;
  bool checked = false;
};

// What the menu's actions reach; each platform wires these to its own operations.
struct MenuServices {
  std::function<bool()> isPaused;
  std::function<void(bool on)> pauseAgent;
  std::function<bool()> loginItemEnabled;
  std::function<void(bool on)> setLoginItem;
  std::function<void()> openFolder;  // the local URL in the browser
  std::function<void()> reveal;      // the shared folder in the file manager
  std::function<void()> killAgent;
};

inline constexpr std::string_view kDisplayName = "Corvia Files";

class TrayMenu {
 public:
  // `revealTitle`/`revealTooltip` name the platform's file manager ("Show in Finder").
  TrayMenu(MenuServices services, std::string revealTitle, std::string revealTooltip);

  // The entries in order with their current titles, check marks and states.
  std::vector<MenuEntry> entries() const;
  // "Corvia Files - On" or "Corvia Files - Off".
  std::string tooltip() const;
  // Performs the entry's action; false when the menu is done (Quit).
  bool activate(MenuAction action);

 private:
  MenuServices services_;
  std::string revealTitle_;
  std::string revealTooltip_;
};

}  // namespace corvia::launcher::desktop
