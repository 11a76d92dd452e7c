#pragma once
// The two tasks that announce the messenger without being asked: once soon after start-up,
// when an interface is online, and then at the auto-announce interval.

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "base/sync/shutdown.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// How long the start-up announce waits for an online interface before it gives up.
inline constexpr auto kStartupAnnounceDeadline = std::chrono::seconds(20);

// Announces every auto-announce interval (0: never); a newly published interval, even an
// unchanged one, restarts the wait. Ends on `shutdown`.
asio::awaitable<void> run_announce_task(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown);

// Checks every 2 s, for up to 20 s, for an online interface and then announces once. Does
// nothing while the auto-announce interval is 0.
asio::awaitable<void> run_startup_announce(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown);

}  // namespace corvanta::runtime
