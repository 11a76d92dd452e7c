/*
 * Brings the shell up in one pass, each stage using what the earlier ones left behind. The data
 * folder is created and locked before the core starts on it; then come the two window settings,
 * the dispatcher with its commands, and last the window and the tray. A stage that reports an
 * error returns its message and leaves the rest undone. Afterwards a close of the window travels
 * from GTK's delete-event through on_run_event.
 */
#include "app/setup.hpp"

#include <gtk/gtk.h>

#include <exception>
#include <future>
#include <utility>

#include <asio/post.hpp>

#include "app/app_context.hpp"
#include "app/command_modules.hpp"
#include "app/decorations.hpp"
#include "app/desktop_commands.hpp"
#include "app/desktop_notifications.hpp"
#include "app/environment.hpp"
#include "app/log_target.hpp"
#include "app/main_window.hpp"
#include "app/run_events.hpp"
#include "app/tray.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "corvanta-db/settings.hpp"

namespace corvanta::app {

namespace {

gboolean on_main_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // TRUE ends GTK's handling here; FALSE would let the default handler destroy the window.
  return on_run_event(shell, {.kind = RunEventKind::CloseRequested, .window = kMainWindowLabel}) ? TRUE : FALSE;
}

}  // namespace

WindowSettings read_window_settings(runtime::RuntimeState& state) {
  std::promise<WindowSettings> done;
  asio::post(state.blocking, [&done, pool = state.db] {
    WindowSettings settings;
    try {
      settings.window_decorations = db::get_setting(*pool, "window_decorations");
      settings.developer_mode_enabled = db::get_setting(*pool, "developer_mode_enabled");
    } catch (...) {
      // A throw on the second read also drops the first value, so the caller gets the outcome of
      // both reads or two empty settings, and the promise is set either way.
      settings = WindowSettings{};
    }
    done.set_value(std::move(settings));
  });
  return done.get_future().get();
}

void create_data_directory(const std::filesystem::path& dir) { (void)base::create_private_directories(dir); }

std::expected<void, std::string> setup_app(Shell& shell) {
  const std::filesystem::path data_dir = data_directory(DataDirEnvironment::from_process(), shell.context->identifier);
  create_data_directory(data_dir);
  BASE_LOG(debug, kLogTarget, "resolved Corvanta data directory", {"path", data_dir.string()});
  auto lock = DataFolderLock::acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  // Moved into the shell so that the folder stays locked after this function returns.
  shell.folder_lock = std::move(*lock);

  shell.notifications = desktop_notifications(G_APPLICATION(shell.application));
  shell.bridge = WebViewBridge::create(
      {.app = shell.context,
       .invoke = [&shell](std::string_view name, std::string args, commands::Responder responder) {
         // The dispatcher is looked up at call time, because it is made further down; it must be
         // in place before the window loads a page that can call it.
         shell.dispatcher->invoke_handler(name, std::move(args), std::move(responder));
       },
       .notifications = shell.notifications});

  auto state = commands::start_core(*shell.runtime, {.sink = shell.bridge,
                                                     .notifications = shell.notifications,
                                                     .data_dir = data_dir,
                                                     .services = std::move(shell.services)});
  if (!state) return std::unexpected("Failed to start Corvanta core: " + state.error());
  const WindowSettings settings = read_window_settings(**state);
  shell.state = std::move(*state);
  // The command context takes shell.state, so the move above has to come first.
  shell.dispatcher = std::make_unique<Dispatcher>(*shell.runtime, commands::CommandContext{.state = shell.state});
  if (auto added = add_command_modules(*shell.dispatcher); !added) return std::unexpected(added.error());
  if (auto added = add_desktop_commands(*shell.dispatcher, shell); !added) return std::unexpected(added.error());

  const bool diagnostics = env_flag_enabled("CORVANTA_DIAGNOSTICS");
  MainWindowOptions window;
  window.init_script = startup_flags_script(diagnostics);
  window.decorated = startup_decorations(settings.window_decorations);
  window.developer_extras = developer_tools_enabled(diagnostics, settings.developer_mode_enabled);
  window.automation = shell.automation;
  shell.main_window = build_main_window(shell.application, *shell.bridge, shell.context, window);
  // GObject writes null into shell.main_window when the window is destroyed, which is what the
  // null tests in close_to_tray and show_main_window rely on.
  g_object_add_weak_pointer(G_OBJECT(shell.main_window), reinterpret_cast<gpointer*>(&shell.main_window));
  g_signal_connect(shell.main_window, "delete-event", G_CALLBACK(on_main_window_delete), &shell);
  install_download_handler();
  // The result is dropped: without a tray the setup still succeeds.
  create_tray(shell);
  BASE_LOG(debug, kLogTarget, "main window created", {"decorated", window.decorated},
           {"developer_extras", window.developer_extras});
  return {};
}

}  // namespace corvanta::app
