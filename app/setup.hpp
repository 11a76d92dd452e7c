#pragma once
// The setup hook, run once from the application's "startup" signal on the main thread: the
// data directory, the core start (waited for), the two window settings, the command
// dispatcher and the main window.
//
//   Shell shell{.application = app, .runtime = &runtime, .context = build_app_context()};
//   if (auto done = setup_app(shell); !done) die(done.error());

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/command_table.hpp"
#include "app/data_folder_lock.hpp"
#include "app/webview_bridge.hpp"
#include "corvanta-commands/emitter.hpp"
#include "corvanta-commands/lib.hpp"
#include "corvanta-runtime/runtime_state.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace base {
class Runtime;
}

namespace corvanta::app {

struct AppContext;

// What the shell holds for the life of the process.
struct Shell {
  GtkApplication* application = nullptr;
  base::Runtime* runtime = nullptr;  // the one task runtime, started
  std::shared_ptr<const AppContext> context;
  bool automation = false;
  commands::CoreServices services;

  // Filled by setup_app.
  std::optional<DataFolderLock> folder_lock;
  std::shared_ptr<commands::NotificationService> notifications;
  std::shared_ptr<WebViewBridge> bridge;
  std::shared_ptr<runtime::RuntimeState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  GtkWidget* main_window = nullptr;  // null again once the window is destroyed
  void* tray = nullptr;               // the tray icon, when its library loaded
};

// The two settings that shape the window.
struct WindowSettings {
  std::optional<std::string> window_decorations;
  std::optional<std::string> developer_mode_enabled;
};

// Read on the blocking pool while the caller waits; a failed read gives the defaults.
WindowSettings read_window_settings(runtime::RuntimeState& state);

// Creates each missing folder of the data directory owner-only; failures are ignored.
void create_data_directory(const std::filesystem::path& dir);

// The error is the whole line to print before the process ends with a failure status. A
// second program on the data folder is refused before anything in it is opened.
std::expected<void, std::string> setup_app(Shell& shell);

}  // namespace corvanta::app
