// The tray icon on Linux desktops (an app indicator with the launcher's menu), or a plain wait
// for the quit request where there is no display or the build has no indicator library.
#include <condition_variable>
#include <mutex>

#include "common/files.hpp"
#include "common/log.hpp"
#include "launcher/platform/linux/autostart.hpp"
#include "launcher/platform/platform.hpp"
#include "launcher/platform/shell_menu.hpp"

#ifdef CORVIA_WITH_TRAY
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "launcher/platform/assets.hpp"
#endif

namespace corvia::platform {
namespace {

namespace fs = std::filesystem;
using launcher::desktop::MenuAction;
using launcher::desktop::TrayMenu;

// Runs the tray icon until quit, or blocks on a condition variable when there is no tray to run.
// runApp builds a chain in which each object refers to the one before it: login item, menu, Tray.
// A click goes from GTK to onActivate and on to the menu model, then refresh() copies the model's
// titles and states back into the widgets. Quit and a stop request both end the GTK loop, which
// lets runApp return. Without that loop, waitForQuit sleeps on a predicate that is always false,
// so only the stop token ends the wait.
void waitForQuit(std::stop_token quit) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, quit, [] { return false; });
}

#ifdef CORVIA_WITH_TRAY

class Tray {
 public:
  // `icon` is an absolute file path, which both the indicator and its status-icon fallback load.
  Tray(TrayMenu& menu, const fs::path& icon) : menu_(menu) {
    indicator_ = app_indicator_new("corvia-files", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, std::string(launcher::desktop::kDisplayName).c_str());
    GtkWidget* gtkMenu = gtk_menu_new();
    for (const auto& entry : menu_.entries()) {
      GtkWidget* item = entry.action == MenuAction::separator ? gtk_separator_menu_item_new()
                        : entry.checkbox                       ? gtk_check_menu_item_new_with_label(entry.title.c_str())
                                                               : gtk_menu_item_new_with_label(entry.title.c_str());
      if (entry.action != MenuAction::separator) {
        // Separators get no Item, so items_ holds the other entries in menu order. refresh()
        // counts through them the same way, which requires entries() to keep its order and number.
        items_.push_back({this, entry.action, item});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtkMenu), item);
    }
    // Connected in a second pass because each handler keeps the address of its Item: a push_back
    // after this point could move the vector's storage and leave GTK with dangling pointers.
    for (auto& item : items_) {
      g_signal_connect(item.widget, "activate", G_CALLBACK(&Tray::onActivate), &item);
    }
    gtk_widget_show_all(gtkMenu);
    app_indicator_set_menu(indicator_, GTK_MENU(gtkMenu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    refresh();
  }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray() { g_object_unref(indicator_); }

 private:
  struct Item {
    Tray* tray;
    MenuAction action;
    GtkWidget* widget;
  };

  static void onActivate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<Item*>(data);
    // Setting a check mark activates the item too; only the user's clicks are actions.
    if (item->tray->refreshing_) return;
    if (!item->tray->menu_.activate(item->action)) {
      gtk_main_quit();
      return;
    }
    item->tray->refresh();
  }

  void refresh() {
    // GTK emits "activate" from inside the set_active call below, so without this flag a refresh
    // would run the entry's action again.
    refreshing_ = true;
    const auto entries = menu_.entries();
    std::size_t next = 0;
    for (const auto& entry : entries) {
      if (entry.action == MenuAction::separator) continue;
      GtkWidget* widget = items_[next++].widget;
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), entry.title.c_str());
      gtk_widget_set_tooltip_text(widget, entry.tooltip.empty() ? nullptr : entry.tooltip.c_str());
      gtk_widget_set_sensitive(widget, !entry.disabled);
      if (entry.checkbox) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
    }
    app_indicator_set_title(indicator_, menu_.tooltip().c_str());
    refreshing_ = false;
  }

  TrayMenu& menu_;
  AppIndicator* indicator_ = nullptr;
  std::vector<Item> items_;
  bool refreshing_ = false;
};

gboolean quitLoop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// The indicator takes its icon from a file.
fs::path writeTrayIcon(const fs::path& appDir) {
  const fs::path dir = appDir / "tray-icon";
  (void)makeDirs(dir, 0755);
  (void)writeFile(dir / "corvia-files.png", trayIconPng(), 0644);
  return dir / "corvia-files.png";
}

#endif

}  // namespace

void runApp(const AppShell& shell, std::stop_token quit) {
#ifdef CORVIA_WITH_TRAY
  // Unlike gtk_init, this returns false without a display instead of ending the process, so the
  // plain wait below can take over.
  if (gtk_init_check(nullptr, nullptr)) {
    AutostartHost loginItem(shell.settings);
    TrayMenu menu(shellMenuServices(shell, loginItem), "Show in Files", "Reveal the Corvia folder in your file manager");
    Tray tray(menu, writeTrayIcon(shell.settings.appDir));
    // The callback runs on whichever thread requests the stop, or right here if that has already
    // happened. g_idle_add may be called from other threads and queues quitLoop for the main loop,
    // so a request made before gtk_main() still ends it.
    const std::stop_callback onQuit(quit, [] { g_idle_add(quitLoop, nullptr); });
    gtk_main();
    return;
  }
  logLine(shell.settings.appDir, "tray: no display; running without a menu (stop with SIGTERM)");
#else
  logLine(shell.settings.appDir, "tray: built without an indicator library; running without a menu (stop with SIGTERM)");
#endif
  waitForQuit(quit);
}

}  // namespace corvia::platform
