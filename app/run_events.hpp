#pragma once
// What the shell does with its run events: a close of the main window hides it to the tray,
// and an exit waits, within fixed limits, for the messenger and the Bluetooth Peer to stop.
//
//   g_signal_connect(window, "delete-event", ...);   // -> on_run_event(shell, {.kind = CloseRequested, .window = "main"})
//   g_application_run(...);
//   on_run_event(shell, {.kind = RunEventKind::ExitRequested});   // blocks for at most about 7 s

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace base {
class TimerSource;
}

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::app {

struct Shell;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr auto kRuntimeShutdownLimit = std::chrono::seconds(5);
inline constexpr auto kBlePeerStopLimit = std::chrono::seconds(2);

enum class RunEventKind { CloseRequested, ExitRequested, Other };

struct RunEvent {
  RunEventKind kind = RunEventKind::Other;
  std::string_view window;  // the window a close request is for
};

// On the event-loop thread. True when a close request is to be prevented.
bool on_run_event(Shell& shell, const RunEvent& event);

// The two steps of an exit; an empty step is skipped.
struct ExitSteps {
  std::function<asio::awaitable<void>()> shutdown_runtime;
  std::function<asio::awaitable<void>()> stop_ble_peer;
};

// The steps for a runtime state, which may be missing before the setup has run.
ExitSteps exit_steps(std::shared_ptr<runtime::RuntimeState> state);

// Runs each step on `core` within its limit of `timers` time; a step still running at its limit
// is aborted where it waits and the sequence goes on. Await it on a strand.
asio::awaitable<void> shutdown_on_exit(ExitSteps steps, asio::any_io_executor core, base::TimerSource& timers);

}  // namespace corvanta::app
