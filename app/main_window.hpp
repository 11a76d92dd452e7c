#pragma once
// The main window: the bridge's web view in a toplevel of the application, with the page's
// start-up flags, the developer tools switch and the size rules.
//
//   GtkWidget* window = build_main_window(application, *bridge, context,
//                                         {.developer_extras = true, .init_script = startup_flags_script(true)});

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace corvanta::app {

struct AppContext;
class WebViewBridge;

struct MainWindowOptions {
  int width = 1200;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool decorated = true;
  bool developer_extras = false;
  // Run at document start in the top frame of every page; empty for none.
  std::string init_script;
  // Let a WebDriver session drive the view (the program's "--automation").
  bool automation = false;
};

inline constexpr const char* kMainWindowTitle = "Corvanta";
// The line the window shows until its page has loaded: a first start builds the web engine's
// caches for seconds before the page's first paint.
inline constexpr const char* kStartingText = "Starting Corvanta\u2026";
inline constexpr const char* kStartingLabelName = "corvanta-starting";

// "window.__CORVANTA_DESKTOP__ = true;" and, with diagnostics, the diagnostics flag after it.
std::string startup_flags_script(bool diagnostics);

// On with diagnostics, or when the stored "developer_mode_enabled" is exactly "true".
bool developer_tools_enabled(bool diagnostics, std::optional<std::string_view> setting);

// On the main thread: builds the window, loads the page and shows it, with kStartingText over
// the view until the page has loaded.
GtkWidget* build_main_window(GtkApplication* application, WebViewBridge& bridge,
                             const std::shared_ptr<const AppContext>& context, const MainWindowOptions& options);

}  // namespace corvanta::app
