#pragma once
// The router's share of the manager tick: the stamp step (one background search at a time),
// the walk of the ready queue that turns due messages into outbound actions, and the periodic
// maintenance of caches, stamp costs, the hosted store and its peers. Runs under the manager
// lock; it never waits on the stamp search.
//
//   auto actions = router_outbound_step(manager.router, inputs);
//   route(actions);
//   router_maintenance(manager.router, hosted_node, manager.last_stamp_cost_prune);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "lxmf-core/delivery/link_delivery_attempt.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/router.hpp"
#include "lxmf-core/stamp.hpp"

namespace lxmf {

struct PropagationNode;

inline constexpr uint8_t kMessageStateSent = 4;
inline constexpr uint8_t kMessageStateCancelled = 0xFE;
// Attempts after which a message fails without another try.
inline constexpr uint32_t kMaxDeliveryAttempts = 6;
// Age after which an outbound message expires: 30 days.
inline constexpr double kOutboundMessageMaxAge = 2'592'000.0;
inline constexpr auto kMaintenanceInterval = std::chrono::milliseconds(3600);
inline constexpr auto kStampCostSweepInterval = std::chrono::seconds(300);
inline constexpr double kTransientIdMaxAge = 15'552'000.0;

enum class OutboundActionKind : uint8_t {
  AttemptsExhausted,
  Expired,
  OpportunisticDue,
  DirectDecided,
  PropagatedDue,
};

// One message acted on by the walk. For DirectDecided the message is a copy: the router
// keeps its own record queued.
struct OutboundAction {
  OutboundActionKind kind = OutboundActionKind::OpportunisticDue;
  LxmfMessage message;
  DirectAttemptResult decision;  // DirectDecided
  Hash16 propagation_node{};     // PropagatedDue
};

// What the walk needs to know of a destination's path.
struct PathFacts {
  double expires = 0.0;
  uint8_t hops = 0;
  std::string interface;
};

// Built once per walk by the caller.
struct OutboundWalkInputs {
  std::set<Hash16> known_identities;
  std::map<Hash16, PathFacts> paths;
  // Readiness of each Direct destination; an absent one counts as NoSession.
  std::map<Hash16, LinkReadiness> readiness;
};

// The stamp step and the ready-queue walk; the actions in queue order.
std::vector<OutboundAction> router_outbound_step(LxmfRouter& router, const OutboundWalkInputs& inputs);
// The stamp step alone: finishes the job in flight or starts the next one.
void router_stamp_step(LxmfRouter& router);
// The ready-queue walk alone.
std::vector<OutboundAction> router_walk_ready_queue(LxmfRouter& router, const OutboundWalkInputs& inputs);

// Runs the sweeps due on this call (every 3.6 s; caches on every 60th run, the hosted store on
// every 120th, peers on every 336th) and the stamp-cost sweep (every 300 s). `hosted` is the
// node the runtime hosts, locked by the caller, or null.
void router_maintenance(LxmfRouter& router, PropagationNode* hosted, base::MonoInstant& last_stamp_cost_prune);
// Drops the worst-performing non-static peers beyond the headroom below the maximum.
void rotate_propagation_peers(LxmfRouter& router);

}  // namespace lxmf
