#pragma once
// Stopping one run of the runtime, for every caller alike (exit, restart, identity switch,
// unlock, auto-lock), and the hardware-session auto-lock that uses it.
//
//   co_await shutdown_runtime(state);   // "stopping" ... "stopped"; the state is ready for a start
//
// A caller that restarts puts a fresh signal into `shutdown` before the next start.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr auto kInterfaceListLimit = std::chrono::seconds(2);
inline constexpr auto kShutdownSettleTime = std::chrono::milliseconds(300);

// Ends the run's tasks, deregisters the live interfaces and stops the instance, saves and
// drops the LXMF manager, releases a hardware key's session and empties the identity caches.
// Reports nothing; a second call finds nothing to stop and reports both statuses again.
asio::awaitable<void> shutdown_runtime(std::shared_ptr<RuntimeState> state);
// The same stop without the status reports and the settle time, for a caller that reports
// its own (the factory reset). When it returns, the transport has saved for the last time and
// no LXMF manager is left.
asio::awaitable<void> stop_run(std::shared_ptr<RuntimeState> state);

// After `timeout_seconds`, locks a hardware-backed identity of the run counted `run_count`:
// stops the runtime and reports "hardware_locked" with reason "timeout". Does nothing when that
// run has ended meanwhile or its identity is not hardware-backed.
asio::awaitable<void> hardware_auto_lock_task(uint64_t timeout_seconds, uint64_t run_count,
                                              std::shared_ptr<RuntimeState> state);

}  // namespace corvanta::runtime
