#pragma once
// What the Offline Inbox choice needs to know about the network now, and what it does with it:
// the destinations with a usable path, static-node path probes, the refresh the user (or the
// system) starts, the health check of the relay, and the readiness check before a propagated
// send or a sync.
//
//   auto snapshot = co_await snapshot_reachable_destinations(state);
//   auto outcome = co_await run_propagation_refresh(state, /*automatic=*/false);
//   if (co_await ensure_propagation_relay_ready(state) == RelayReadiness::Ready) ...

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"

namespace corvanta::runtime {

struct RuntimeState;

struct PathSnapshot {
  enum class Kind { Reachable, Offline, Unavailable };
  Kind kind = Kind::Unavailable;
  NodeHashSet reachable;  // for Reachable
};

enum class RelayReadiness { Ready, Waiting, Offline, Unavailable };

struct RefreshOutcome {
  enum class Kind { Sent, Throttled, Offline };
  Kind kind = Kind::Sent;
  size_t count = 0;  // nodes asked for a path, for Sent
  friend bool operator==(const RefreshOutcome&, const RefreshOutcome&) = default;
};

struct Reselection {
  bool applied = false;
  std::optional<base::Hash16> node;
};

inline constexpr double kStaticProbeTimeoutSeconds = 20.0;
inline constexpr double kStaticProbeSpacingSeconds = 60.0;

// Destinations whose path has not expired and leaves by an online interface (or one the
// statistics do not list); Offline when no interface is online; Unavailable without an answer.
asio::awaitable<PathSnapshot> snapshot_reachable_destinations(std::shared_ptr<RuntimeState> state);
asio::awaitable<bool> any_interface_online_now(std::shared_ptr<RuntimeState> state);
// Asks the transport for a path; nothing without an instance, a closed inbox ignored.
asio::awaitable<void> request_relay_path(std::shared_ptr<RuntimeState> state, base::Hash16 node);

// The static nodes to probe now, at most one at a time in Auto mode with favor-static.
std::vector<base::Hash16> select_static_probe_targets(RuntimeState& state, const PropagationModeSetting& mode,
                                                      bool user_requested, double now);
// Probes running for more than 20 s become failures with a back-off.
void expire_static_probes(RuntimeState& state, double now);
void mark_static_probes_started(RuntimeState& state, std::span<const base::Hash16> nodes, double now);

// Asks for the paths of the static nodes (and, for the user outside Auto with favor-static, of
// every usable discovered node), then re-checks the choice 4 s later. User refreshes are
// throttled to one per 10 s.
asio::awaitable<RefreshOutcome> run_propagation_refresh(std::shared_ptr<RuntimeState> state, bool automatic);
// Waits 4 s, then auto_relay_recheck; a shutdown of the run in the wait ends it without the
// recheck. spawn_delayed_auto_relay_check starts it as a task.
asio::awaitable<void> delayed_auto_relay_check(std::shared_ptr<RuntimeState> state);
void spawn_delayed_auto_relay_check(const std::shared_ptr<RuntimeState>& state);
asio::awaitable<void> auto_relay_recheck(std::shared_ptr<RuntimeState> state);

// The health check of the applied relay: keep it while it has a path, else record the failure,
// ask for its path and choose again (or clear it, unless a propagated send still needs it).
asio::awaitable<void> check_active_propagation_relay(std::shared_ptr<RuntimeState> state);
asio::awaitable<Reselection> reselect_reachable_relay(std::shared_ptr<RuntimeState> state, bool favor_static,
                                                      NodeHashSet reachable);

asio::awaitable<RelayReadiness> ensure_propagation_relay_ready(std::shared_ptr<RuntimeState> state);
asio::awaitable<RelayReadiness> await_relay_metadata(std::shared_ptr<RuntimeState> state, base::Hash16 node);
// The manager knows the node's identity and a stamp cost younger than 45 days.
bool relay_metadata_known(RuntimeState& state, const base::Hash16& node);
// The manager's node; callers test the Off mode first.
std::optional<base::Hash16> active_propagation_node(RuntimeState& state);

}  // namespace corvanta::runtime
