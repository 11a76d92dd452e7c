#pragma once
// Outbound routing: carries out the router's outbound actions under the manager lock. It
// stamps, encrypts and sends single-packet messages, decides for Direct messages whether to
// go now, wait, look for a path or fail, and re-queues what must wait. Every visible change of
// a message's delivery step comes back as a step record.
//
//   auto steps = run_router_outbound_step(manager, seams);

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "lxmf-core/delivery/link_delivery_attempt.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/router_step.hpp"

namespace corvanta::runtime {

// The attempt limit the delivery logs show.
inline constexpr uint32_t kMaxAttemptsShown = 5;

// A message whose delivery steps are not reported.
bool is_silent(const LxmfManager& manager, const lxmf::LxmfMessage& message);

struct StepRecord {
  std::string message_id;  // 64 lower-case hex digits
  std::string step;
  friend bool operator==(const StepRecord&, const StepRecord&) = default;
};
using StepRecords = std::vector<StepRecord>;

inline constexpr double kPathWaitSeconds = 7.0;
// A ratchet older than this is not used: 30 days.
inline constexpr double kRatchetMaxAgeSeconds = 2'592'000.0;
// How long a message that arrived over a peer's link keeps that link "busy" for Direct.
inline constexpr double kInboundLinkFreshSeconds = 3.0;

// The parts of delivery owned elsewhere (link delivery, the Offline Inbox route, the
// backchannel pump). A seam left empty does nothing.
struct RoutingSeams {
  // A Direct delivery of `message` over a link with `hops`; `router_owned` when the router
  // still holds its own record of it.
  std::function<void(LxmfManager&, lxmf::LxmfMessage message, uint8_t hops, bool router_owned, StepRecords&)>
      start_direct_delivery;
  std::function<void(LxmfManager&, lxmf::LxmfMessage message, const base::Hash16& node, StepRecords&)>
      send_via_propagation_node;
  std::function<void(LxmfManager&)> pump_backchannel_commands;
};

// How ready the destination's Direct link is (Unusable, NoSession, Busy or Ready).
lxmf::LinkReadiness direct_readiness(const LxmfManager& manager, const base::Hash16& destination);
// Whether a new link to `destination` may be requested now: the path the transport forwards it
// on is known and current.
bool link_path_known(const LxmfManager& manager, const base::Hash16& destination);
// The recipient's key (and fresh ratchet) as the manager knows them.
std::optional<rns::identity::Identity> known_recipient(const LxmfManager& manager, std::string_view destination_hex);
std::optional<base::ByteVec> encrypt_for_destination(const LxmfManager& manager, std::string_view destination_hex,
                                                     base::ByteSpan plaintext);
// The message with its stamp, or nothing when it was parked for the router's stamp job.
std::optional<lxmf::LxmfMessage> apply_outbound_stamp(LxmfManager& manager, lxmf::LxmfMessage message);
void requeue_with_path_request(LxmfManager& manager, lxmf::LxmfMessage message, const base::Hash16& destination);
void fail_outbound_message(LxmfManager& manager, const std::optional<base::Hash32>& message_hash,
                           StepRecords& steps);

// Carries out the actions in order; the step records in the order produced.
StepRecords route_outbound_actions(LxmfManager& manager, std::vector<lxmf::OutboundAction> actions,
                                   const RoutingSeams& seams);
// What the router's walk needs of the manager: known identities, path snapshots, readiness.
lxmf::OutboundWalkInputs outbound_walk_inputs(const LxmfManager& manager);
// The router's share of the tick: stamp step, walk, routing of its actions, maintenance.
StepRecords run_router_outbound_step(LxmfManager& manager, const RoutingSeams& seams,
                                     lxmf::PropagationNode* hosted = nullptr);

}  // namespace corvanta::runtime
