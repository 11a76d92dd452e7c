#include "app/run_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/app_context.hpp"
#include "app/diagnostics_report.hpp"
#include "app/environment.hpp"
#include "app/log_target.hpp"
#include "app/logging/setup.hpp"
#include "app/run_events.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/memory/allocator.hpp"
#include "base/open_file_limit.hpp"
#include "base/runtime.hpp"
#include "corvanta-commands/commands/system.hpp"
#include "corvanta-runtime/voice/audio/paced_device.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the names of the headers above.
#if defined(GDK_WINDOWING_X11) && defined(CORVANTA_X11)
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace corvanta::app {

namespace {

constexpr std::string_view kAutomationOption = "--automation";
constexpr const char* kStartFailureTitle = "Corvanta cannot start";
// Test-only, and only with --automation: calls run on paced silent sound devices, so end-to-end
// runs on machines without a sound card have live call audio.
constexpr const char* kPacedAudioVariable = "CORVANTA_TEST_PACED_AUDIO";
constexpr const char* kSessionAdvice =
    "The option --webview-diag (scripts/run --webview-diag) reports what this session offers.\n";
constexpr std::string_view kHelpOption = "--help";
constexpr std::string_view kVersionOption = "--version";
constexpr const char* kHelpText =
    "Usage: corvanta [--help | --version | --webview-diag]\n"
    "Corvanta, a messenger and Reticulum network node, in a window of its own.\n"
    "\n"
    "  --help          show this text and end\n"
    "  --version       show the version and end\n"
    "  --webview-diag  report what this session offers the window and whether Corvanta can run here\n"
    "\n"
    "Without a desktop session, scripts/run-virtual starts it on a virtual display with a bus of its own.\n"
    "Environment: CORVANTA_DATA_DIR names the data folder; CORVANTA_DIAGNOSTICS=1 turns logging on\n"
    "(CORVANTA_DIAGNOSTIC_FILE=1 also to a daily file), filtered by SPDLOG_LEVEL.\n";

// What to do when the session lacks what the window needs, with the command that does it.
std::string missing_session_text(SessionLack lack) {
  const std::string command = std::string("  ") + session_command(lack) + "\n";
  if (lack == SessionLack::Display)
    return "Corvanta cannot start: it opens a window, and no display answers here (DISPLAY or WAYLAND_DISPLAY).\n"
           "Start it in a desktop session (X11 or Wayland), or on a virtual display with a bus of its own:\n" +
           command;
  return "Corvanta cannot start: no session bus answers here (DBUS_SESSION_BUS_ADDRESS); a desktop session has one.\n"
         "Start it in a desktop session, or with a bus of its own:\n" +
         command;
}

struct Program {
  base::Runtime runtime;
  Shell shell;
  std::optional<std::string> failure;
};

// The timed exit sequence, so that the routing state is saved on the way out; the tasks still
// parked on the runtime then end with the process.
void stop_core(Program& program) {
  on_run_event(program.shell, {.kind = RunEventKind::ExitRequested});
  if (program.shell.bridge) program.shell.bridge->close();
  program.runtime.stop();
}

// A logout's SIGTERM, a terminal's SIGINT or SIGHUP: the way out the tray's Quit takes. A desktop
// without a tray host has no other one, since closing only hides the window.
gboolean on_exit_signal(gpointer data) {
  BASE_LOG(info, kLogTarget, "exit signal received, quitting");
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_CONTINUE;
}

void route_exit_signals(GtkApplication* application) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_exit_signal, application);
}

#if defined(GDK_WINDOWING_X11) && defined(CORVANTA_X11)
Program* program_for_display_loss = nullptr;

// GDK's own handler ends the process at once. Nothing of GTK may run any more, but the core
// needs no display: its exit sequence runs here and the process ends as a Quit ends it.
int on_display_lost(Display*) {
  std::fputs("Corvanta: the connection to the display was lost; quitting\n", stderr);
  stop_core(*program_for_display_loss);
  std::fflush(stderr);
  std::_Exit(0);
}
#endif

// Once the display is open, that is, from the startup signal on.
void route_display_loss(Program& program) {
#if defined(GDK_WINDOWING_X11) && defined(CORVANTA_X11)
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  program_for_display_loss = &program;
  XSetIOErrorHandler(on_display_lost);
#else
  (void)program;
#endif
}

// The data folder as both programs of a session bus name it, to tell whether they mean one.
std::string comparable_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(folder, ec);
  return (ec ? folder : canonical).lexically_normal().string();
}

// The running program's folder, which a second start on the same session bus reads.
constexpr const char* kDataFolderAction = "data-folder";

void publish_data_folder(GtkApplication* application, const std::string& folder) {
  GSimpleAction* action = g_simple_action_new_stateful(kDataFolderAction, nullptr, g_variant_new_string(folder.c_str()));
  g_simple_action_set_enabled(action, FALSE);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
  g_object_unref(action);
}

std::optional<std::string> running_data_folder(GtkApplication* application) {
  GVariant* state = g_action_group_get_action_state(G_ACTION_GROUP(application), kDataFolderAction);
  if (state == nullptr) return std::nullopt;
  std::optional<std::string> folder;
  if (g_variant_is_of_type(state, G_VARIANT_TYPE_STRING)) folder = g_variant_get_string(state, nullptr);
  g_variant_unref(state);
  return folder;
}

std::string other_folder_text(const std::string& running, const std::string& wanted) {
  return "Corvanta is already running on this desktop session with the data folder " + running +
         "; it cannot also open the data folder " + wanted;
}

// A start that cannot go on: its line on standard error, and on a desktop a dialog too, since
// a program started from a menu has no terminal to show the line.
[[noreturn]] void end_failed_start(Program& program) {
  const std::string& text = *program.failure;
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // Nothing of the core ran: the folder is left as it was found.
  if (program.shell.folder_lock && !program.shell.state) program.shell.folder_lock->release_leaving_no_trace();
  if (gdk_display_get_default() != nullptr || gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               kStartFailureTitle);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kStartFailureTitle);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  std::_Exit(1);
}

void on_startup(GtkApplication* application, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  program.shell.application = application;
  route_display_loss(program);
  auto done = setup_app(program.shell);
  if (!done) {
    program.failure = done.error();
    g_application_quit(G_APPLICATION(application));
  }
}

// A second start of the program lands here in the running one, as does the first.
void on_activate(GtkApplication*, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  single_instance_callback(program.shell, {}, {});
}

}  // namespace

int run_app(int argc, char** argv) {
  base::fix_own_mapping_threshold();
  bool automation = false;
  bool help = false;
  bool version = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == kDiagnosticsOption) {
      webview_diagnostics_report(argc > 0 ? argv[0] : nullptr);
      return 0;
    }
    automation = automation || argument == kAutomationOption;
    // The program's name is not an option.
    help = help || (i > 0 && argument == kHelpOption);
    version = version || (i > 0 && argument == kVersionOption);
  }
  // Neither needs a display, so both are answered before GTK is asked for one.
  if (help || version) {
    const std::string text =
        help ? std::string(kHelpText) : "Corvanta " + std::string(commands::kAppVersion) + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }

  const bool dmabuf_disabled = apply_webkit_dmabuf_workaround();
  const bool diagnostics = env_flag_enabled("CORVANTA_DIAGNOSTICS");
  setup_logging({.diagnostics = diagnostics,
                 .file = diagnostics && env_flag_enabled("CORVANTA_DIAGNOSTIC_FILE"),
                 .filter = env_text("SPDLOG_LEVEL"),
                 .log_dir = log_directory(DataDirEnvironment::from_process())});
  if (dmabuf_disabled) {
    BASE_LOG(info, kLogTarget, "WebKitGTK < 2.46: disabled DMA-BUF renderer for Wayland startup");
  }
  // Each connection the node's listeners serve is a file descriptor.
  base::raise_open_file_limit();

  // Asked before GTK or GLib are left to find out: GTK ends a start without a display with a
  // line that says nothing of what to do, and without a session bus the tray's libraries warn
  // and the tray, notifications and the second start's hand-over are gone.
  if (const SessionLack lack = probe_session(argc > 0 ? argv[0] : nullptr); lack != SessionLack::Nothing) {
    std::fputs(missing_session_text(lack).c_str(), stderr);
    std::fputs(kSessionAdvice, stderr);
    return 1;
  }

  // Outlives the loop: the core's tasks run until the process ends.
  auto* program = new Program();
  program->shell.runtime = &program->runtime;
  program->shell.context = build_app_context();
  program->shell.automation = automation;
  if (automation && env_flag_enabled(kPacedAudioVariable)) {
    runtime::audio::PacedDeviceOptions speaker;
    speaker.sink = [](base::MonoInstant, std::span<const float>) {};
    program->shell.services.audio_host = std::make_shared<runtime::audio::PacedHost>(
        runtime::audio::PacedDeviceOptions{}, std::move(speaker), base::system_clock_ptr(), true);
  }
  program->runtime.start();

  GtkApplication* application =
      gtk_application_new(program->shell.context->identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (application == nullptr) {
    std::fputs("error while building Corvanta: the application identifier is not valid\n", stderr);
    return 1;
  }
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), program);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), program);
  route_exit_signals(application);
  const std::string data_folder = comparable_folder(data_directory(DataDirEnvironment::from_process(),
                                                                    program->shell.context->identifier));
  publish_data_folder(application, data_folder);

  // Registering runs the setup in the first program of the session bus; a later one becomes its
  // remote and hands its start over.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    program->failure = std::string("error while building Corvanta: ") + (error ? error->message : "no session bus");
    if (error) g_error_free(error);
  }
  if (!program->failure && g_application_get_is_remote(G_APPLICATION(application))) {
    if (auto other = running_data_folder(application); other && *other != data_folder)
      program->failure = other_folder_text(*other, data_folder);
  }
  if (program->failure) end_failed_start(*program);

  // Only the program's name: the options above are all it reads.
  char* arguments[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(application), 1, arguments);
  if (program->failure) end_failed_start(*program);
  stop_core(*program);
  std::fflush(stderr);
  // Static destructors would run under the core's tasks still parked on the runtime.
  std::_Exit(status);
}

}  // namespace corvanta::app
