/*
 * Loads the indicator library at run time, hangs a two-item menu on it and leads the ways back to
 * the program into show_main_window. A menu click reaches on_menu_item_activate with the item's
 * own id, which on_tray_menu_event matches against the two known ids. Everything works on a
 * borrowed Shell and most of it touches GTK, so it belongs on the main thread, and the Shell must
 * outlive the menu.
 */
#include "app/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <string>

#include "app/log_target.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/system.hpp"

namespace corvanta::app {

namespace {

// The few AppIndicator calls the tray makes; the library is optional at run time, so its
// header is not needed either.
constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";
// These must equal the library's own enum values, because no header is there to check them.
constexpr int kCategoryCommunications = 1;
constexpr int kStatusActive = 1;
using IndicatorNew = void* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
using IndicatorSetSecondaryTarget = void (*)(void* indicator, GtkWidget* menuitem);

struct MenuItemData {
  Shell* shell;
  std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  on_tray_menu_event(*item->shell, item->id);
}

GtkWidget* add_menu_item(GtkWidget* menu, Shell& shell, std::string_view id, std::string_view text) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  // The handler owns its MenuItemData: GLib runs the lambda when the handler goes away, which
  // frees the item's copy of the id.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item_activate), new MenuItemData{&shell, std::string(id)},
                        [](gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); },
                        GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

void show_main_window(Shell& shell) {
  if (GtkWidget* window = shell.main_window; window != nullptr) {
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }
  if (shell.state) commands::set_app_foreground(*shell.state, true);
}

void on_tray_menu_event(Shell& shell, std::string_view id) {
  if (id == kTrayShowId) {
    show_main_window(shell);
  } else if (id == kTrayQuitId) {
    // This only ends the main loop; the timed stop of the runtime is on_run_event's work for
    // ExitRequested.
    if (shell.application != nullptr) g_application_quit(G_APPLICATION(shell.application));
  }
}

void on_tray_icon_event(Shell& shell, const TrayIconEvent& event) {
  // A press and its release arrive as Down and then Up; taking just Up shows the window once per
  // click.
  if (event.kind == TrayIconEventKind::Click && event.button == MouseButton::Left &&
      event.state == MouseButtonState::Up) {
    show_main_window(shell);
  }
}

void single_instance_callback(Shell& shell, std::span<const std::string>, std::string_view) {
  show_main_window(shell);
}

bool create_tray(Shell& shell) {
  void* library = dlopen(kIndicatorLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    BASE_LOG(debug, kLogTarget, "tray icon unavailable", {"library", kIndicatorLibrary});
    return false;
  }
  auto indicator_new = reinterpret_cast<IndicatorNew>(dlsym(library, "app_indicator_new"));
  auto set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(library, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(library, "app_indicator_set_menu"));
  auto set_secondary =
      reinterpret_cast<IndicatorSetSecondaryTarget>(dlsym(library, "app_indicator_set_secondary_activate_target"));
  // These three calls are required, while the secondary target may be null and is tested at its
  // use. The library can be closed here since nothing has been created from it yet.
  if (indicator_new == nullptr || set_status == nullptr || set_menu == nullptr) {
    BASE_LOG(debug, kLogTarget, "tray icon unavailable", {"library", kIndicatorLibrary});
    dlclose(library);
    return false;
  }
  // Kept loaded and alive for the life of the process.
  void* indicator = indicator_new(std::string(kTrayId).c_str(), std::string(kTrayId).c_str(), kCategoryCommunications);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = add_menu_item(menu, shell, kTrayShowId, kTrayShowText);
  add_menu_item(menu, shell, kTrayQuitId, kTrayQuitText);
  // Menu items start out invisible, so without this the menu would open empty.
  gtk_widget_show_all(menu);
  set_menu(indicator, GTK_MENU(menu));
  // An AppIndicator gives the program no primary click; a middle click reaches "Show Corvanta".
  if (set_secondary != nullptr) set_secondary(indicator, show);
  // Set last: an indicator starts passive and hidden, so it appears with its menu already
  // attached.
  set_status(indicator, kStatusActive);
  shell.tray = indicator;
  return true;
}

}  // namespace corvanta::app
