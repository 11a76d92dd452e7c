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
#include <optional>
#include <set>
#include <string>

#include "base/clock.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr auto kReannounceSpacing = std::chrono::seconds(30);
inline constexpr auto kRestartMarkLifetime = std::chrono::seconds(120);
inline constexpr auto kReannounceDelay = std::chrono::seconds(2);

// What the task saw of its interfaces; lives as long as one state task.
struct InterfaceTracker {
  explicit InterfaceTracker(base::MonoInstant started) : started(started) {}

  std::map<std::string, bool> online;
  std::map<std::string, bool> burst;
  std::map<std::string, uint64_t> held;
  // Names seen online in an earlier pass: coming online again is a reconnect.
  std::set<std::string> connected_before;
  base::MonoInstant started;
  // The last re-announce after a connect (or the time a deferred one is due), or the last one a
  // restart mark suppressed; none yet.
  std::optional<base::MonoInstant> last_reannounce_at;

  // Drops every name not in `listed`: a server names each accepted connection anew, so names
  // the interface list no longer holds would pile up for good.
  void forget_unlisted(const std::set<std::string>& listed);
};

// Compares the pass's {"interfaces": [...]} with what the tracker saw and reports the changes.
void apply_interface_transitions(std::shared_ptr<RuntimeState> state, const nlohmann::json& interface_stats,
                                 InterfaceTracker& tracker);

// Waits 2 s (and `later` more), announces when an interface is online, and records that it did.
asio::awaitable<void> reannounce_after_connect(std::shared_ptr<RuntimeState> state,
                                               base::MonoDuration later = base::MonoDuration::zero());

}  // namespace corvanta::runtime
