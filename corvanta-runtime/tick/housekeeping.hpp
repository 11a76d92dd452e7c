#pragma once
// The tick task's upkeep. Every 60th pass: messages sent more than 180 s ago without a proof
// are failed, challenges received and never answered leave, game challenges that never got a
// proof in 30 days are marked undelivered, and
// the delivery tracking maps are kept bounded. Every 600th pass: the hosted propagation node
// is pruned.
//
//   co_await run_delivery_housekeeping(state);
//   prune_hosted_propagation_node(*hosted);   // blocking

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace lxmf {
struct SharedPropagationNode;
}

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr double kDeliveryTimeoutSeconds = 180.0;
// Send times and game actions older than this are no longer tracked.
inline constexpr double kTrackingCutoffSeconds = 3600.0;
// Send times are pruned by age only beyond this many entries; client ids are dropped beyond
// theirs.
inline constexpr size_t kSentTrackingPruneAbove = 200;
inline constexpr size_t kClientIdsClearAbove = 1000;

// Takes the messages whose send time is more than 180 s before `now` out of the proof wait.
std::vector<std::string> take_timed_out_sends(RuntimeState& state, double now);

// Fails the timed-out messages and reports each as "lxmf_step" with the reason "timeout"; a
// game session one carries an action of becomes failed.
asio::awaitable<void> fail_timed_out_deliveries(std::shared_ptr<RuntimeState> state);
// Removes the challenges received and never answered that the games expired (each reported as
// "game_session_deleted"), then marks each stale pending game challenge of this side
// "undelivered".
asio::awaitable<void> expire_stale_game_challenges(std::shared_ptr<RuntimeState> state);
// Bounds the three delivery tracking maps (send times, client ids, pending game actions).
void prune_delivery_tracking(RuntimeState& state, double now);

// The three above, in order.
asio::awaitable<void> run_delivery_housekeeping(std::shared_ptr<RuntimeState> state);

// Expires and trims the node's store (removing the files of dropped messages) and forgets offer
// times past the offer throttle, under the node's lock. Blocking.
void prune_hosted_propagation_node(lxmf::SharedPropagationNode& hosted);

}  // namespace corvanta::runtime
