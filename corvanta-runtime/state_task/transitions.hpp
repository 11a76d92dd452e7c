#pragma once
// Interface transitions seen by the state task from pass to pass: online and offline entries,
// ingress bursts and held announces in the network log, and the own announces sent again
// shortly after an interface came online.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr auto kReannounceSpacing = std::chrono::seconds(30);
inline constexpr auto kRestartMarkLifetime = std::chrono::seconds(120);
inline constexpr auto kReannounceDelay = std::chrono::seconds(2);
// How often a re-announce that found no interface online looks again.
inline constexpr auto kReannounceOnlinePoll = std::chrono::seconds(1);

// The re-announces after a connect, shared by the state task and the re-announce tasks it
// spawns (which may outlive it).
struct ReannounceLedger {
  std::mutex mutex;
  // The last re-announce that went out (the instant it was decided for, its 2 s wait not
  // counted), or the last one a restart mark suppressed; none yet.
  std::optional<base::MonoInstant> last_at;
  // A re-announce is waiting: for its time, or for an interface to be online.
  bool pending = false;
};

// What the task saw of its interfaces; lives as long as one state task.
struct InterfaceTracker {
  explicit InterfaceTracker(base::MonoInstant started) : started(started) {}

  std::optional<base::MonoInstant> last_reannounce_at() const {
    std::lock_guard lock(reannounce->mutex);
    return reannounce->last_at;
  }

  std::map<std::string, bool> online;
  std::map<std::string, bool> burst;
  std::map<std::string, uint64_t> held;
  // Names seen online in an earlier pass: coming online again is a reconnect.
  std::set<std::string> connected_before;
  // The transport's id of each interface of the last pass, by name.
  std::map<std::string, uint64_t> interface_ids;
  base::MonoInstant started;
  std::shared_ptr<ReannounceLedger> reannounce = std::make_shared<ReannounceLedger>();

  // Drops every name not in `listed`: a server names each accepted connection anew, so names
  // the interface list no longer holds would pile up for good.
  void forget_unlisted(const std::set<std::string>& listed);
};

// Compares the pass's {"interfaces": [...]} with what the tracker saw and reports the changes.
void apply_interface_transitions(std::shared_ptr<RuntimeState> state, const nlohmann::json& interface_stats,
                                 InterfaceTracker& tracker);

// Waits 2 s (and `later` more) and announces on every interface once one is online, waiting
// for one when none is; records the re-announce in `ledger` and the event log once it went out.
asio::awaitable<void> reannounce_after_connect(std::shared_ptr<RuntimeState> state,
                                               std::shared_ptr<ReannounceLedger> ledger,
                                               base::MonoDuration later = base::MonoDuration::zero());

}  // namespace corvanta::runtime
