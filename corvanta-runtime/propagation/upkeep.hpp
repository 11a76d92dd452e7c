#pragma once
// The Offline Inbox steps of the LXMF tick task: the relay probe before an automatic download,
// the deposit and sync outcomes with the relay re-selection after deposits, and the relay
// health check with the static-relay preference on every 60th pass.
//
//   auto probe = co_await probe_relay_before_download(state, download_due, now, next_relay_probe);
//   next_relay_probe = probe.next_relay_probe;           // sync_allowed = probe.sync_allowed
//   ... the router tick ...
//   co_await process_offline_inbox_outcomes(state, std::move(outcomes), online);
//   if (housekeeping_count % 60 == 0) co_await run_offline_inbox_housekeeping(state);

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// What the tick decided about the automatic download.
struct RelayProbeStep {
  bool sync_allowed = false;
  base::MonoInstant next_relay_probe{};
  friend bool operator==(const RelayProbeStep&, const RelayProbeStep&) = default;
};

// The deposit and sync results of one router tick, in the order they came.
struct OfflineInboxOutcomes {
  std::vector<base::Hash16> deposits_accepted;
  std::vector<PropagationFailure> deposits_failed;
  std::vector<base::Hash16> syncs_completed;
  std::vector<PropagationFailure> syncs_failed;
};

inline constexpr std::chrono::seconds kRelayProbeRetry{30};

// The destinations with a path now (nothing when the network gives no answer or is offline);
// each relay without a path is asked for one.
asio::awaitable<std::optional<NodeHashSet>> probe_propagation_paths(std::shared_ptr<RuntimeState> state,
                                                                    std::vector<base::Hash16> relays);
// The download may start only when the relay has a path and its identity and stamp cost are
// known; otherwise the next probe waits 30 s. Without a due download nothing is probed. Times
// are monotonic.
asio::awaitable<RelayProbeStep> probe_relay_before_download(std::shared_ptr<RuntimeState> state, bool download_due,
                                                            base::MonoInstant now, base::MonoInstant next_relay_probe);
// Deposits, then syncs: successes recorded, failures recorded only while `online` (each one
// followed by the health check); then, when any deposit was reported, the Auto choice again.
asio::awaitable<void> process_offline_inbox_outcomes(std::shared_ptr<RuntimeState> state,
                                                     OfflineInboxOutcomes outcomes, bool online);
// The health check, then (Auto with favor-static) a probe of a better static relay, at most
// once per 45 s.
asio::awaitable<void> run_offline_inbox_housekeeping(std::shared_ptr<RuntimeState> state);

}  // namespace corvanta::runtime
