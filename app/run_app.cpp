#include "app/run_app.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "app/diagnostics_report.hpp"
#include "app/environment.hpp"
#include "app/log_target.hpp"
#include "app/logging/setup.hpp"
#include "app/run_events.hpp"
#include "app/setup.hpp"
#include "app/tray.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace corvanta::app {

namespace {

constexpr std::string_view kAutomationOption = "--automation";

struct Program {
  base::Runtime runtime;
  Shell shell;
  std::optional<std::string> failure;
};

void on_startup(GtkApplication* application, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  program.shell.application = application;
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

// The timed exit sequence, so that the routing state is saved on the way out; the tasks still
// parked on the runtime then end with the process.
void stop_core(Program& program) {
  on_run_event(program.shell, {.kind = RunEventKind::ExitRequested});
  if (program.shell.bridge) program.shell.bridge->close();
  program.runtime.stop();
}

}  // namespace

int run_app(int argc, char** argv) {
  bool automation = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == kDiagnosticsOption) {
      webview_diagnostics_report();
      return 0;
    }
    automation = automation || argument == kAutomationOption;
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

  // Outlives the loop: the core's tasks run until the process ends.
  auto* program = new Program();
  program->shell.runtime = &program->runtime;
  program->shell.context = build_app_context();
  program->shell.automation = automation;
  program->runtime.start();

  GtkApplication* application =
      gtk_application_new(program->shell.context->identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (application == nullptr) {
    std::fputs("error while building Corvanta: the application identifier is not valid\n", stderr);
    return 1;
  }
  g_signal_connect(application, "startup", G_CALLBACK(on_startup), program);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), program);
  // Only the program's name: the options above are all it reads.
  char* arguments[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(application), 1, arguments);
  if (program->failure) {
    std::fprintf(stderr, "%s\n", program->failure->c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  stop_core(*program);
  std::fflush(stderr);
  // Static destructors would run under the core's tasks still parked on the runtime.
  std::_Exit(status);
}

}  // namespace corvanta::app
