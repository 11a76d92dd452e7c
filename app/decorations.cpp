/*
 * Decides from a stored mode and the process environment whether the main window is decorated, and
 * carries a changed mode to the database and the open window. Both start-up and the command turn
 * text into a mode, probe the session and let decorations_for_mode combine the two. The command is
 * stricter: it rejects unknown text that start-up reads as Auto. It saves before it applies, so a
 * failed save leaves the window as it was.
 */
#include "app/decorations.hpp"

#include <gtk/gtk.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/log_target.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::app {

namespace {

// Entries must be lower case, because they are compared with names already lowered.
constexpr std::array<std::string_view, 7> kTilingCompositors = {"dwl",    "sway",    "niri",    "river",
                                                                 "qtile", "wayfire", "hyprland"};
// Being set is enough for these; even an empty value counts.
constexpr std::array<const char*, 4> kCompositorSockets = {"SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET",
                                                           "WAYFIRE_SOCKET"};

// Changes ASCII letters only, so the result does not depend on the locale and other UTF-8 bytes
// pass through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A variable's text when it is set and valid UTF-8.
std::optional<std::string_view> valid_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

WindowDecorationsMode parse_window_decorations_mode(std::optional<std::string_view> text) {
  if (!text) return WindowDecorationsMode::Auto;
  const std::string mode = ascii_lower(base::trim_white_space(*text));
  if (mode == "on") return WindowDecorationsMode::On;
  if (mode == "off") return WindowDecorationsMode::Off;
  return WindowDecorationsMode::Auto;
}

// Entries are compared whole: "GNOME:sway" gives "gnome", then "sway", which matches, while
// "hyprland-git" does not match "hyprland".
bool desktop_names_match_tiling_wm(std::string_view list) {
  while (true) {
    const size_t colon = list.find(':');
    // For the last entry colon is npos, and substr then takes all that remains.
    const std::string name = ascii_lower(base::trim_white_space(list.substr(0, colon)));
    for (std::string_view known : kTilingCompositors) {
      if (!name.empty() && name == known) return true;
    }
    if (colon == std::string_view::npos) return false;
    list.remove_prefix(colon + 1);
  }
}

SessionProbe is_tiling_wayland_session() {
  SessionProbe probe;
  // A set WAYLAND_DISPLAY settles the question; the session type is asked only without it, and is
  // lowered but not trimmed.
  if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
    probe.wayland = true;
  } else if (auto type = valid_text("XDG_SESSION_TYPE")) {
    probe.wayland = ascii_lower(*type) == "wayland";
  }
  bool socket = false;
  for (const char* name : kCompositorSockets) {
    if (std::getenv(name) != nullptr) {
      socket = true;
      break;
    }
  }
  const auto current = valid_text("XDG_CURRENT_DESKTOP");
  const auto session = valid_text("XDG_SESSION_DESKTOP");
  probe.tiling = socket || (current && desktop_names_match_tiling_wm(*current)) ||
                 (session && desktop_names_match_tiling_wm(*session));
  return probe;
}

bool decorations_for_mode(WindowDecorationsMode mode, SessionProbe probe) {
  switch (mode) {
    case WindowDecorationsMode::On:
      return true;
    case WindowDecorationsMode::Off:
      return false;
    case WindowDecorationsMode::Auto:
      break;
  }
  // Both must hold: a compositor variable seen in an X11 session does not hide the decorations.
  return !(probe.wayland && probe.tiling);
}

bool startup_decorations(std::optional<std::string_view> stored) {
  const WindowDecorationsMode mode = parse_window_decorations_mode(stored);
  const bool decorated = decorations_for_mode(mode, is_tiling_wayland_session());
  if (!decorated) {
    BASE_LOG(info, kLogTarget, "hiding window decorations (tiling Wayland compositor)",
             {"pref", mode == WindowDecorationsMode::Off ? "off" : "auto"});
  }
  return decorated;
}

asio::awaitable<std::expected<nlohmann::json, std::string>> set_window_decorations(commands::CommandContext context,
                                                                                   ApplyDecorations apply,
                                                                                   std::string mode) {
  const std::string normalised = ascii_lower(base::trim_white_space(mode));
  if (normalised != "auto" && normalised != "on" && normalised != "off") {
    co_return std::unexpected(std::string(kBadDecorationsMode));
  }
  auto store = [pool = context.state->db, normalised] { return db::set_setting(*pool, "window_decorations", normalised); };
  auto stored = co_await db::run_db_task(context.state->blocking, std::move(store));
  // Two layers of failure: the outer one means the task gave no result, the inner one is
  // set_setting's own error.
  if (!stored) co_return std::unexpected(std::string("set_window_decorations db task panicked"));
  if (!*stored) co_return std::unexpected("Failed to save window decorations: " + stored->error());
  // Probes the session again, so "auto" is resolved here by the same rule as at start-up.
  if (apply) apply(decorations_for_mode(parse_window_decorations_mode(normalised), is_tiling_wayland_session()));
  co_return nlohmann::json{{"window_decorations", normalised}};
}

commands::CommandWrapper set_window_decorations_command(ApplyDecorations apply) {
  // Each call copies apply into its coroutine, so the command can run again and a running call
  // does not depend on this closure.
  auto body = [apply = std::move(apply)](commands::CommandContext context, std::string mode) {
    return set_window_decorations(std::move(context), apply, std::move(mode));
  };
  return commands::task_command("set_window_decorations", std::move(body), commands::param<std::string>("mode"));
}

ApplyDecorations decorations_on_main_window(Shell& shell) {
  // Keeps only the shell's address: the shell must outlive this function and each request it has
  // queued.
  return [shell = &shell](bool decorated) {
    struct Request {
      Shell* shell;
      bool decorated;
    };
    // Window calls must stay on the thread that runs the default main context, so the change is
    // handed over in a heap copy. The last argument frees that copy after the callback has run.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          const auto* request = static_cast<Request*>(data);
          if (GtkWidget* window = request->shell->main_window; window != nullptr) {
            gtk_window_set_decorated(GTK_WINDOW(window), request->decorated ? TRUE : FALSE);
          }
          // Ends the source after one run; otherwise the callback would be repeated.
          return G_SOURCE_REMOVE;
        },
        new Request{shell, decorated}, [](gpointer data) { delete static_cast<Request*>(data); });
  };
}

}  // namespace corvanta::app
