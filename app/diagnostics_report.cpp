/*
 * Builds the support report as a list of lines and ends it with a verdict on the session. The
 * lines come first, and making them may set a WebKit variable; only then does probe_session open
 * the display and the bus. Its SessionLack answer goes to verdict_line, which appends the command
 * chosen by session_command.
 */
#include "app/diagnostics_report.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/environment.hpp"
#include "app/decorations.hpp"
#include "corvanta-commands/commands/system.hpp"
#include "base/text/utf8.hpp"

namespace corvanta::app {

namespace {


std::string boolean(bool value) { return value ? "true" : "false"; }

// The variable's text; empty when unset or not valid UTF-8.
std::string shown(const char* name) {
  const char* value = std::getenv(name);
  // An unset, an empty and a non-UTF-8 value all print as nothing after the colon; the "_present"
  // lines are the ones that tell unset from empty.
  if (value == nullptr || !base::is_valid_utf8(value)) return "";
  return value;
}

}  // namespace

// The display is tried first, so a session that lacks both is reported as Display.
SessionLack probe_session(const char* program) {
  // GTK names the windows' class after the program as the application's run would.
  if (g_get_prgname() == nullptr && program != nullptr) {
    gchar* name = g_path_get_basename(program);
    g_set_prgname(name);
    g_free(name);
  }
  if (!gtk_init_check(nullptr, nullptr)) return SessionLack::Display;
  GError* error = nullptr;
  if (g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) == nullptr) {
    g_clear_error(&error);
    return SessionLack::SessionBus;
  }
  return SessionLack::Nothing;
}

const char* session_command(SessionLack lack) {
  switch (lack) {
    case SessionLack::Display:
      return "scripts/run-virtual";
    case SessionLack::SessionBus:
      return "dbus-run-session -- scripts/run";
    case SessionLack::Nothing:
      break;
  }
  return "scripts/run";
}

std::string verdict_line(SessionLack lack) {
  // Starts as the good verdict. The two failing cases replace it and go on to the append below,
  // while Nothing returns early so that no command follows it.
  std::string line = "verdict: Corvanta can run here";
  switch (lack) {
    case SessionLack::Display:
      line = "verdict: Corvanta cannot run here: no display answers (DISPLAY or WAYLAND_DISPLAY); start it in a "
             "desktop session, or on a virtual display with: ";
      break;
    case SessionLack::SessionBus:
      line = "verdict: Corvanta cannot run here: no session bus answers (DBUS_SESSION_BUS_ADDRESS); start it in a "
             "desktop session, or with a bus of its own: ";
      break;
    case SessionLack::Nothing:
      return line;
  }
  line.append(session_command(lack));
  return line;
}

std::vector<std::string> webview_diagnostics_lines() {
  // Probed once, so the session line near the top and the decorations line at the end cannot
  // disagree.
  const SessionProbe probe = is_tiling_wayland_session();
  std::vector<std::string> lines;
  lines.push_back("Corvanta webview diagnostics (v" + std::string(commands::kAppVersion) + ", linux)");
  lines.push_back("webkitgtk_runtime: " + std::to_string(webkit_get_major_version()) + "." +
                  std::to_string(webkit_get_minor_version()));
  lines.push_back("wayland_session: " + boolean(probe.wayland) + "  tiling_compositor: " + boolean(probe.tiling));
  for (const char* name : {"XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "GDK_BACKEND"}) {
    lines.push_back(std::string(name) + ": " + shown(name));
  }
  // Tells presence without the value; a variable set to an empty text still counts as present.
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "APPIMAGE", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE",
                           "NIRI_SOCKET", "WAYFIRE_SOCKET"}) {
    lines.push_back(std::string(name) + "_present: " + boolean(std::getenv(name) != nullptr));
  }
  // Must stay ahead of the next loop, which prints the variable this call may set to "1".
  lines.push_back("dmabuf_workaround_applied: " + boolean(apply_webkit_dmabuf_workaround()));
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    lines.push_back(std::string(name) + ": " + shown(name));
  }
  // False just for a session that is both Wayland and tiling; either one alone gives true.
  lines.push_back("decorations_auto_resolution: " + boolean(!(probe.wayland && probe.tiling)));
  return lines;
}

void webview_diagnostics_report(const char* program) {
  // The environment is changed before GTK and the bus start their threads.
  auto lines = webview_diagnostics_lines();
  lines.push_back(verdict_line(probe_session(program)));
  std::string text;
  // Joined first, so the whole report goes out in one call.
  for (const auto& line : lines) text += line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace corvanta::app
