/*
 * Carries an outbound message through two stages: it waits in a deferred table for its stamp, then
 * sits in pending_outbound until it is due. The stamp step runs before the queue walk, so a
 * message stamped in this call can be acted on in the same call. The router holds at most one
 * stamp job, which names its message by id while the message itself stays in its table until the
 * result is collected. The walk moves finished messages out of the queue into actions, but leaves
 * a Direct message queued and hands out a copy. Maintenance is a separate entry point: the
 * monotonic clock decides when it runs, the wall clock decides how old an entry is.
 */
#include "lxmf-core/router_step.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "base/log.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/store.hpp"

namespace lxmf {

namespace {

constexpr std::string_view kRouterStepTarget = "lxmf_core::router";
// The periods count maintenance runs, not seconds. At 3.6 s a run, 60 runs take at least 216 s,
// 120 runs 432 s and 336 runs about 20 minutes; rarer calls stretch them.
constexpr uint64_t kCacheSweepEvery = 60;
constexpr uint64_t kStoreSweepEvery = 120;
constexpr uint64_t kPeerRotationEvery = 336;
constexpr double kRetryAfterLastAttempt = 10.0;
constexpr double kMinAcceptanceRate = 0.5;

// The state is set first, so the callback already sees a failed message. Both the pointer and the
// function it holds may be empty.
void fail_message(LxmfMessage& message) {
  message.state = kMessageStateFailed;
  if (message.failed_callback && *message.failed_callback) (*message.failed_callback)(message);
}

void attach_stamp(LxmfMessage& message, const FoundStamp& found) {
  message.stamp = ByteVec(found.stamp.begin(), found.stamp.end());
  message.stamp_value = static_cast<uint16_t>(found.value);
}

// Takes the message out of the awaiting table; nothing when it is gone.
std::optional<LxmfMessage> take_awaiting(LxmfRouter& router, const Hash32& id) {
  auto node = router.deferred_stamps.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void attach_propagation_stamp(LxmfMessage& message, const FoundStamp& found) {
  message.propagation_stamp = ByteVec(found.stamp.begin(), found.stamp.end());
  message.propagation_stamp_value = static_cast<uint16_t>(found.value);
}

// In the result, an empty outer optional means no search delivered anything, and an empty inner
// one means the search ended without a stamp. Both send the message to propagation_stamp_failures.
// If the entry has left the table since the job began, the result is dropped.
void finish_propagation_stamp(LxmfRouter& router, const Hash32& transient_id,
                              const std::optional<std::optional<FoundStamp>>& result) {
  auto node = router.deferred_propagation_stamps.extract(transient_id);
  if (node.empty()) return;
  LxmfMessage message = std::move(node.mapped().message);
  if (result && *result) {
    attach_propagation_stamp(message, **result);
    router.pending_outbound.push_back(std::move(message));
  } else {
    router.propagation_stamp_failures.push_back(std::move(message));
  }
}

void finish_stamp_job(LxmfRouter& router) {
  auto& job = *router.stamp_job;
  // A job without a search gives an empty outer optional, which is also what a running search
  // gives. The next line therefore tests job.search as well, or a job without one would never be
  // cleared.
  auto result = job.search ? job.search->try_result() : std::optional<std::optional<FoundStamp>>{std::nullopt};
  if (job.search && !result) return;  // still searching
  // The id and the flag are copied out because reset() destroys the job that the reference points
  // to.
  const Hash32 id = job.message_id;
  const bool propagation = job.propagation;
  router.stamp_job.reset();
  if (propagation) {
    finish_propagation_stamp(router, id, result);
    return;
  }
  auto message = take_awaiting(router, id);
  if (!message) return;
  if (!result) {  // the job is gone without a result
    fail_message(*message);
  } else if (*result) {
    attach_stamp(*message, **result);
    router.pending_outbound.push_back(std::move(*message));
  } else if (message->state == kMessageStateOutbound || message->state == kMessageStateSending) {
    message->state = kMessageStateCancelled;
  }
}

// A node's announced cost is not trusted to be small: the search runs beside the tick, never
// inside it, unless there is no task runtime at all.
void start_next_propagation_stamp(LxmfRouter& router) {
  if (router.deferred_propagation_stamps.empty()) return;
  auto first = router.deferred_propagation_stamps.begin();
  const Hash32 transient_id = first->first;
  const uint8_t cost = first->second.cost;
  if (!router.stamps_in_background) {
    BASE_LOG(warn, kRouterStepTarget, "no task runtime available; generating stamp inline", {"cost", cost});
    // in_place keeps the outer optional engaged even when generate_stamp finds nothing, the same
    // shape a finished background search delivers.
    std::optional<std::optional<FoundStamp>> found(std::in_place,
                                                   generate_stamp(transient_id, cost, kPropagationStampRounds));
    finish_propagation_stamp(router, transient_id, found);
    return;
  }
  // The trailing true is the propagation flag by which finish_stamp_job picks the table to look
  // in. The search takes the rounds before the cost, the reverse of generate_stamp.
  router.stamp_job = StampJob{transient_id,
                              std::make_shared<BackgroundStampSearch>(transient_id, kPropagationStampRounds, cost), true};
}

// Message stamps come first: a propagation stamp is started only once deferred_stamps is empty.
// Each call handles one entry, including one that needs no search.
void start_next_stamp(LxmfRouter& router) {
  if (router.deferred_stamps.empty()) {
    start_next_propagation_stamp(router);
    return;
  }
  auto first = router.deferred_stamps.begin();
  // A copy, because take_awaiting destroys the table entry and its key while the id is still
  // needed for the inline search. The message reference below ends there too, so the cost is read
  // before the entry is taken.
  const Hash32 id = first->first;
  LxmfMessage& message = first->second;
  if (!message.stamp_cost || *message.stamp_cost == 0) {
    auto ready = take_awaiting(router, id);
    // Only a ticket gives a stamp here; cost 0 needs none.
    if (ready->ticket) generate_outbound_stamp(*ready);
    router.pending_outbound.push_back(std::move(*ready));
    return;
  }
  const uint8_t cost = *message.stamp_cost;
  if (!router.stamps_in_background) {
    BASE_LOG(warn, kRouterStepTarget, "no task runtime available; generating stamp inline", {"cost", cost});
    auto inline_message = take_awaiting(router, id);
    if (auto found = generate_stamp(id, cost, kMessageStampRounds)) {
      attach_stamp(*inline_message, *found);
      router.pending_outbound.push_back(std::move(*inline_message));
    } else {
      fail_message(*inline_message);
    }
    return;
  }
  router.stamp_job = StampJob{id, std::make_shared<BackgroundStampSearch>(id, kMessageStampRounds, cost)};
}

// Zero marks a time as unset. An explicit next attempt wins; otherwise the message is due 10 s
// after the last attempt, so one tried at 100 is due at 110. A message never tried is due at once.
double due_time(const LxmfMessage& message, double now) {
  if (message.next_attempt_at > 0.0) return message.next_attempt_at;
  if (message.last_attempt_at > 0.0) return message.last_attempt_at + kRetryAfterLastAttempt;
  return now;
}

DirectAttemptContext attempt_context(const OutboundWalkInputs& inputs, const Hash16& destination, double now) {
  DirectAttemptContext context;
  // A path that expires exactly now no longer counts, and the context then keeps its default path
  // and hops. A hop count of 0 is raised to 1.
  if (auto path = inputs.paths.find(destination); path != inputs.paths.end() && now < path->second.expires) {
    context.path = ByteVec(path->second.interface.begin(), path->second.interface.end());
    context.hops = std::max<uint8_t>(path->second.hops, 1);
  }
  context.identity_known = inputs.known_identities.contains(destination);
  auto readiness = inputs.readiness.find(destination);
  context.readiness = readiness == inputs.readiness.end() ? LinkReadiness::NoSession : readiness->second;
  return context;
}

}  // namespace

void router_stamp_step(LxmfRouter& router) {
  if (router.stamp_job) {
    finish_stamp_job(router);
    // A search still running keeps its slot. Once the job is cleared, the next one starts in this
    // same call.
    if (router.stamp_job) return;
  }
  start_next_stamp(router);
}

std::vector<OutboundAction> router_walk_ready_queue(LxmfRouter& router, const OutboundWalkInputs& inputs) {
  std::vector<OutboundAction> actions;
  if (!router.config.outbound_processing) return actions;
  auto& queue = router.pending_outbound;
  const auto limit = router.config.max_outbound_per_tick;
  size_t acted = 0;
  size_t i = 0;
  // Erasing moves the next message into slot i, so callers must continue without advancing i. The
  // message reference no longer means the taken message afterwards; changes to it have to come
  // before take().
  auto take = [&](OutboundActionKind kind) {
    OutboundAction action{kind, std::move(queue[i]), {}, {}};
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
    ++acted;
    return action;
  };
  // One reading for the whole walk: a walk takes microseconds, and a queue of a thousand would
  // read the clock a thousand times.
  const double now = router.clock->now_timestamp();
  while (i < queue.size()) {
    // Failed and expired messages use up the limit too, while messages passed over cost nothing.
    if (limit && acted >= *limit) break;
    LxmfMessage& message = queue[i];
    // Attempts are checked before age, so a message that is over both limits is reported as
    // AttemptsExhausted.
    if (message.delivery_attempts >= kMaxDeliveryAttempts) {
      fail_message(message);
      actions.push_back(take(OutboundActionKind::AttemptsExhausted));
      continue;
    }
    // The comparison is strict: a message exactly 30 days old may still go out.
    if (now - message.timestamp > kOutboundMessageMaxAge) {
      fail_message(message);
      actions.push_back(take(OutboundActionKind::Expired));
      continue;
    }
    const double due = due_time(message, now);
    // In the cases below, break leaves the message queued and moves on to the next one, while
    // continue follows a take() that has already shifted the queue.
    switch (message.method) {
      case DeliveryMethod::Opportunistic:
        if (due > now) break;
        message.progress = 0.5;
        message.state = kMessageStateSent;
        actions.push_back(take(OutboundActionKind::OpportunisticDue));
        continue;
      case DeliveryMethod::Direct: {
        const auto context = attempt_context(inputs, message.destination_hash, now);
        // A message held for a missing path goes ahead of its due time once an unexpired path and
        // the identity are both there. A readiness other than NoSession lifts the due time as
        // well.
        const bool path_back = message.waiting_for_path && context.path && context.identity_known;
        if (context.readiness == LinkReadiness::NoSession && due > now && !path_back) break;
        // A wait that was reported already: with a thousand messages queued on one link, a copy
        // of each on every walk would cost each delivery a walk's worth of work.
        const bool waiting = message.hash && context.readiness == LinkReadiness::Busy &&
                             message.delivery_attempts <= kMaxDirectAttempts;
        if (waiting && message.waiting_on_busy_link) break;
        message.state = kMessageStateSending;
        // The attempt may update the message in place, for instance its attempt count and next
        // attempt time, so the copy for the action is made afterwards.
        const auto decision = process_delivery_attempt(message, context, now);
        ++acted;
        // Any other decision clears the flag, so a link that becomes free and then busy again has
        // its wait reported anew.
        message.waiting_on_busy_link = waiting && decision.action == DirectAttemptAction::WaitForLink;
        // The message stays queued without an action, yet it has counted towards the limit.
        if (decision.action == DirectAttemptAction::BudgetReached) break;
        if (decision.action == DirectAttemptAction::GiveUp) {
          --acted;  // take() counts it again
          actions.push_back(take(OutboundActionKind::AttemptsExhausted));
          continue;
        }
        actions.push_back(OutboundAction{OutboundActionKind::DirectDecided, message, decision, {}});
        break;
      }
      case DeliveryMethod::Propagated:
        // Without a propagation node the message stays queued, still subject to the attempt and
        // age checks above.
        if (due > now || !router.outbound_propagation_node) break;
        message.state = kMessageStateSending;
        actions.push_back(take(OutboundActionKind::PropagatedDue));
        actions.back().propagation_node = *router.outbound_propagation_node;
        continue;
      default:
        break;
    }
    ++i;
  }
  return actions;
}

std::vector<OutboundAction> router_outbound_step(LxmfRouter& router, const OutboundWalkInputs& inputs) {
  router_stamp_step(router);
  return router_walk_ready_queue(router, inputs);
}

void rotate_propagation_peers(LxmfRouter& router) {
  const size_t max_peers = router.config.max_peers;
  // A tenth of the maximum in whole numbers, but at least 1: a maximum of 20 gives 2, a maximum of
  // 3 gives 1.
  const size_t headroom = std::max<size_t>(1, max_peers * 10 / 100);
  const size_t peers = router.propagation_peers.size();
  // Written as a sum because the sizes are unsigned and a difference could wrap. With a maximum of
  // 3 and 4 peers, 1 + 4 exceeds 3 and 2 drops are wanted.
  if (peers < 2 || headroom + peers <= max_peers) return;
  const size_t drops = headroom + peers - max_peers;
  const auto untried = static_cast<size_t>(std::count_if(router.propagation_peers.begin(),
                                                         router.propagation_peers.end(), [](const auto& entry) {
                                                           return entry.second.last_sync_attempt == 0.0;
                                                         }));
  // Enough peers that were never tried already fill the headroom, so nobody is dropped.
  if (untried >= headroom) return;
  std::vector<std::pair<Hash16, double>> rated;
  for (const auto& [hash, peer] : router.propagation_peers) {
    const bool is_static =
        std::find(router.static_peers.begin(), router.static_peers.end(), hash) != router.static_peers.end();
    // Skipping peers that were offered nothing also keeps the division below from dividing by
    // zero.
    if (is_static || peer.excluded || peer.offered == 0) continue;
    rated.emplace_back(hash, static_cast<double>(peer.accepted) / static_cast<double>(peer.offered));
  }
  std::stable_sort(rated.begin(), rated.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  rated.resize(std::min(rated.size(), drops));
  // Removal waits for this second loop, since erasing from the map while iterating over it would
  // invalidate the iterator. Fewer peers than wanted may go, because a rate of exactly 0.5 or more
  // stays.
  for (const auto& [hash, rate] : rated) {
    if (rate < kMinAcceptanceRate) remove_propagation_peer(router, hash);
  }
}

void router_maintenance(LxmfRouter& router, PropagationNode* hosted, base::MonoInstant& last_stamp_cost_prune) {
  const double now = router.clock->now_timestamp();
  const base::MonoInstant mono = router.clock->now_mono();
  // The first call always runs. The next period counts from the actual run, so a late call is not
  // followed by catch-up runs.
  if (!router.maintenance.last_run || mono - *router.maintenance.last_run >= kMaintenanceInterval) {
    router.maintenance.last_run = mono;
    const uint64_t n = ++router.maintenance.runs;
    const bool hosting = router.config.propagation_hosting && hosted;
    if (n % kCacheSweepEvery == 0) {
      auto stale = [now](const auto& entry) { return entry.second + kTransientIdMaxAge < now; };
      std::erase_if(router.local_deliveries, stale);
      std::erase_if(router.locally_processed, stale);
    }
    if (n % kStoreSweepEvery == 0 && hosting) {
      // Expiry goes first, so the size limit is applied to what remains.
      expire_propagation_entries(*hosted, static_cast<uint64_t>(kOutboundMessageMaxAge));
      if (router.config.store_size_limit) enforce_propagation_storage_limit(*hosted, *router.config.store_size_limit);
    }
    // Every sixth run would sweep the expiry table; nothing fills one yet.
    if (n % kPeerRotationEvery == 0 && hosting) rotate_propagation_peers(router);
  }
  // This sweep has its own timer, held by the caller, and does not depend on the run counter. An
  // entry exactly at its expiry age is removed, whereas the cache sweep above keeps one exactly at
  // its limit.
  if (mono - last_stamp_cost_prune > kStampCostSweepInterval) {
    std::erase_if(router.outbound_stamp_costs, [now](const auto& entry) {
      return entry.second.recorded_at + kStampCostExpirySeconds <= now;
    });
    last_stamp_cost_prune = mono;
  }
}

}  // namespace lxmf
