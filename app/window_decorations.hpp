#pragma once
// Whether the main window gets the toolkit's title bar and borders: always, never, or
// automatically, hiding them only under a tiling Wayland compositor.
//
//   bool decorated = startup_decorations(stored_setting);   // logs when it hides them

#include <optional>
#include <string_view>

namespace corvanta::app {

enum class WindowDecorationsMode { Auto, On, Off };

struct SessionProbe {
  bool wayland = false;
  bool tiling = false;
  bool operator==(const SessionProbe&) const = default;
};

// Trimmed, "on" or "off" in any ASCII case; anything else, or nothing, is Auto.
WindowDecorationsMode parse_window_decorations_mode(std::optional<std::string_view> text);

// A ":"-separated desktop list names one of the tiling compositors.
bool desktop_names_match_tiling_wm(std::string_view list);

// Reads the session and compositor variables of the process environment.
SessionProbe is_tiling_wayland_session();

bool decorations_for_mode(WindowDecorationsMode mode, SessionProbe probe);

// The start-up rule for the stored "window_decorations" text.
bool startup_decorations(std::optional<std::string_view> stored);

}  // namespace corvanta::app
