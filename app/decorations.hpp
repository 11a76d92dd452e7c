#pragma once
// Whether the main window gets the toolkit's title bar and borders: always, never, or
// automatically, hiding them only under a tiling Wayland compositor.
//
//   bool decorated = startup_decorations(stored_setting);   // logs when it hides them
//   dispatcher.add(set_window_decorations_command(apply_on_main_window));

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-commands/command_frame.hpp"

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

inline constexpr std::string_view kBadDecorationsMode = "window decorations mode must be auto, on, or off";

// Asks the open main window, if any, to take or drop its decorations; never waits for it.
using ApplyDecorations = std::function<void(bool decorated)>;

// The command: stores the normalised mode ("auto", "on" or "off") as "window_decorations",
// applies it to the open window at once and answers {"window_decorations": mode}.
asio::awaitable<std::expected<nlohmann::json, std::string>> set_window_decorations(commands::CommandContext context,
                                                                                   ApplyDecorations apply,
                                                                                   std::string mode);

commands::CommandWrapper set_window_decorations_command(ApplyDecorations apply);

struct Shell;

// Posts the change to the event loop, which applies it to the shell's main window if there
// is one by then.
ApplyDecorations decorations_on_main_window(Shell& shell);

}  // namespace corvanta::app
