#include "app/diagnostics_report.hpp"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/environment.hpp"
#include "app/decorations.hpp"
#include "base/text/utf8.hpp"

namespace corvanta::app {

namespace {

constexpr std::string_view kVersion = "1.0.25";

std::string boolean(bool value) { return value ? "true" : "false"; }

// The variable's text; empty when unset or not valid UTF-8.
std::string shown(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return "";
  return value;
}

}  // namespace

std::vector<std::string> webview_diagnostics_lines() {
  const SessionProbe probe = is_tiling_wayland_session();
  std::vector<std::string> lines;
  lines.push_back("Corvanta webview diagnostics (v" + std::string(kVersion) + ", linux)");
  lines.push_back("webkitgtk_runtime: " + std::to_string(webkit_get_major_version()) + "." +
                  std::to_string(webkit_get_minor_version()));
  lines.push_back("wayland_session: " + boolean(probe.wayland) + "  tiling_compositor: " + boolean(probe.tiling));
  for (const char* name : {"XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "GDK_BACKEND"}) {
    lines.push_back(std::string(name) + ": " + shown(name));
  }
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "APPIMAGE", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE",
                           "NIRI_SOCKET", "WAYFIRE_SOCKET"}) {
    lines.push_back(std::string(name) + "_present: " + boolean(std::getenv(name) != nullptr));
  }
  lines.push_back("dmabuf_workaround_applied: " + boolean(apply_webkit_dmabuf_workaround()));
  for (const char* name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    lines.push_back(std::string(name) + ": " + shown(name));
  }
  lines.push_back("decorations_auto_resolution: " + boolean(!(probe.wayland && probe.tiling)));
  return lines;
}

void webview_diagnostics_report() {
  std::string text;
  for (const auto& line : webview_diagnostics_lines()) text += line + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace corvanta::app
