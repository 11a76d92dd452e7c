/*
 * Turns window and exit events into actions on GTK and the task runtime. A close of the main
 * window is answered on the event loop by hiding it, while an exit builds its steps with
 * exit_steps and spawns shutdown_on_exit on the runtime's executor as the calling thread blocks.
 * The steps pass one after the other through run_within, which races each against its own limit.
 */
#include "app/run_events.hpp"

#include <gtk/gtk.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "app/setup.hpp"
#include "base/runtime.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "corvanta-commands/commands/shared/ble_peer.hpp"
#include "corvanta-commands/commands/system.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"

namespace corvanta::app {

namespace {

asio::awaitable<void> run_within(std::function<asio::awaitable<void>()> step, asio::any_io_executor core,
                                 base::TimerSource& timers, base::MonoDuration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Taken before the spawn, so a wait for a free thread counts against the limit too.
  const base::MonoInstant deadline = timers.now() + limit;
  base::TaskHandle task = base::spawn(
      core, [step = std::move(step)]() -> asio::awaitable<void> { co_await step(); }, "exit step");
  auto joined = task.join();
  auto expired = timers.sleep_until(deadline);
  // The variant's index names the winner: 0 when the step ended, 1 when the time ran out. In the
  // second case the abort below ends the task, and nothing waits for it afterwards.
  auto first = co_await (std::move(joined) || std::move(expired));
  if (first.index() == 1) task.abort();
}

void close_to_tray(Shell& shell) {
  if (shell.state) commands::set_app_foreground(*shell.state, false);
  if (shell.main_window != nullptr) gtk_widget_hide(shell.main_window);
}

void exit_in_order(Shell& shell) {
  asio::any_io_executor core = shell.runtime->executor();
  // On the longest path the caller waits 5 s + 2 s + 0.5 s = 7.5 s.
  base::TaskHandle exit =
      base::spawn(core, shutdown_on_exit(exit_steps(shell.state), core, base::steady_timers()), "exit sequence");
  // The limits end the sequence; the margin only covers the hand-offs.
  (void)exit.wait_for(kRuntimeShutdownLimit + kBlePeerStopLimit + std::chrono::milliseconds(500));
}

}  // namespace

ExitSteps exit_steps(std::shared_ptr<runtime::RuntimeState> state) {
  ExitSteps steps;
  if (state) steps.shutdown_runtime = [state] { return runtime::shutdown_runtime(state); };
  steps.stop_ble_peer = [state] { return commands::stop_ble_peer_interface(state); };
  return steps;
}

asio::awaitable<void> shutdown_on_exit(ExitSteps steps, asio::any_io_executor core, base::TimerSource& timers) {
  // The limits are separate: a runtime that stops after 1 s leaves the Bluetooth step its 2 s, not
  // 6.
  if (steps.shutdown_runtime) co_await run_within(std::move(steps.shutdown_runtime), core, timers, kRuntimeShutdownLimit);
  if (steps.stop_ble_peer) co_await run_within(std::move(steps.stop_ble_peer), core, timers, kBlePeerStopLimit);
}

bool on_run_event(Shell& shell, const RunEvent& event) {
  switch (event.kind) {
    case RunEventKind::CloseRequested:
      if (event.window != kMainWindowLabel) return false;
      close_to_tray(shell);
      return true;
    case RunEventKind::ExitRequested:
      exit_in_order(shell);
      return false;
    case RunEventKind::Other:
      break;
  }
  return false;
}

}  // namespace corvanta::app
