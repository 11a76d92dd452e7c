#pragma once
// The ways back to a hidden main window (the tray menu, a click on the tray icon, a second
// start of the program) and the tray's way out.
//
//   create_tray(shell);                       // without the AppIndicator library: no tray
//   on_tray_menu_event(shell, "corvanta_tray_show");

#include <span>
#include <string>
#include <string_view>

namespace corvanta::app {

struct Shell;

inline constexpr std::string_view kTrayId = "corvanta";
inline constexpr std::string_view kTrayShowId = "corvanta_tray_show";
inline constexpr std::string_view kTrayShowText = "Show Corvanta";
inline constexpr std::string_view kTrayQuitId = "corvanta_tray_quit";
inline constexpr std::string_view kTrayQuitText = "Quit Corvanta";

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

// Shows, unminimizes and focuses the main window when there is one, then marks the interface
// as in the foreground. On the event-loop thread.
void show_main_window(Shell& shell);

// "corvanta_tray_show" shows the window, "corvanta_tray_quit" asks the application to quit;
// any other id does nothing.
void on_tray_menu_event(Shell& shell, std::string_view id);

// A released left click shows the window; every other event is ignored.
void on_tray_icon_event(Shell& shell, const TrayIconEvent& event);

// A second start of the program reached this one: its arguments and folder are ignored.
void single_instance_callback(Shell& shell, std::span<const std::string> args, std::string_view cwd);

// The AppIndicator tray icon with its two-item menu, its library loaded at run time; false,
// and no tray, when the library is not there.
bool create_tray(Shell& shell);

}  // namespace corvanta::app
