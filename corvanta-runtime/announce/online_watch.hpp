#pragma once
// Brings the state task's pass forward when an interface comes back online, so that the
// re-announce after connect (and with it the paths and links that wait for the peers) starts
// within a fraction of a second of the connection instead of at the next 2.5 s pass.
//
//   base::spawn(state->executor, run_online_watch(state, shutdown), "online watch");

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "base/sync/shutdown.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// How often the interfaces the last published pass saw offline are looked at again.
inline constexpr auto kOnlineWatchPeriod = std::chrono::milliseconds(250);
// How soon a wake the state task ignored is repeated, for the interfaces that came back.
inline constexpr auto kOnlineWakeRetry = std::chrono::milliseconds(50);

// The names of the interfaces the cached "stats_update" document lists as offline.
std::set<std::string> offline_in_snapshot(const RuntimeState& state);

// One look: asks the transport for its interfaces when the snapshot lists one offline, and
// wakes the state task when one of those is online now. True when it woke it.
asio::awaitable<bool> check_interfaces_came_online(std::shared_ptr<RuntimeState> state);

// Looks every kOnlineWatchPeriod until `shutdown` fires. Only while an interface is offline
// does a look cost a transport query. After a wake, the watch repeats it every kOnlineWakeRetry
// (no query) until a published pass has seen the interface online or the state task's wake
// spacing has passed; then it looks as before.
asio::awaitable<void> run_online_watch(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown);

}  // namespace corvanta::runtime
