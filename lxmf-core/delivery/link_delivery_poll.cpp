#include "lxmf-core/delivery/link_delivery_poll.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "lxmf-core/delivery/link_delivery_transfer.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-protocol/resource_outbound.hpp"

namespace lxmf {
namespace {

constexpr std::string_view kPollTarget = "lxmf_core::link_delivery";
constexpr std::string_view kPollLinkClosed = "link closed";

using rns::link::LinkState;
using rns::wire::PacketContext;
using rns::wire::PacketType;

struct PollContext {
  LinkDeliveryManager& manager;
  LinkDeliveryOutcomes outcomes;
  std::vector<Hash16> removals;
  // Sessions whose current message goes again on a new link once the walk is over.
  std::vector<Hash16> reopens;
  base::MonoInstant now;
};

double poll_secs(base::MonoDuration d) { return std::chrono::duration<double>(d).count(); }

bool poll_is_timed_state(DeliveryState state) {
  return state == DeliveryState::Establishing || state == DeliveryState::Identifying ||
         state == DeliveryState::Transferring || state == DeliveryState::AwaitingProof;
}

// True when the session timed out and was failed.
bool poll_timeout(PollContext& ctx, const Hash16& link_id, LinkDeliverySession& session) {
  if (!poll_is_timed_state(session.state)) return false;
  const bool establishing = session.state == DeliveryState::Establishing;
  base::MonoInstant since = session.state_since;
  if (!establishing && session.last_progress) since = std::max(since, *session.last_progress);
  const base::MonoDuration elapsed = ctx.now > since ? ctx.now - since : base::MonoDuration::zero();
  const base::MonoDuration limit = establishing ? session.establishment_timeout : session.delivery_timeout;
  if (elapsed <= limit) return false;
  const std::string reason = establishing ? "link establishment timeout" : "delivery timeout";
  const DeliveryState before = session.state;
  session.state = DeliveryState::Failed;
  session.error = reason;
  BASE_LOG(warn, kPollTarget, "link delivery timed out", {"link_id", base::to_hex(link_id)},
           {"dest", base::to_hex(session.destination)}, {"state", delivery_state_name(before)},
           {"age_secs", poll_secs(elapsed)}, {"timeout_secs", poll_secs(limit)}, {"reason", reason},
           {"queued", session.queue.size()});
  fail_session_deliveries(ctx.outcomes, ctx.manager.events, link_id, session, reason);
  ctx.removals.push_back(link_id);
  return true;
}

// Whether a poll moves a session on from `state` by itself. A link being established or a packet
// awaiting its proof waits for what arrives (which wakes the tick) or for its time-out (which a
// periodic pass sees): a pass at once would find nothing to do.
bool poll_acts_on(DeliveryState state) {
  return state != DeliveryState::Establishing && state != DeliveryState::AwaitingProof;
}

bool poll_is_reuse(const LinkDeliverySession& session) { return session.reusable && session.reused; }

// True when the single packet sent on a reused link went unproved too long: the session is then
// left for a new link to take over after the walk.
bool poll_unproved_reuse(PollContext& ctx, const Hash16& link_id, const LinkDeliverySession& session) {
  if (!poll_is_reuse(session) || session.state != DeliveryState::AwaitingProof) return false;
  const base::MonoDuration elapsed =
      ctx.now > session.state_since ? ctx.now - session.state_since : base::MonoDuration::zero();
  const base::MonoDuration limit = delivery_proof_wait(session);
  if (elapsed <= limit) return false;
  BASE_LOG(warn, kPollTarget, "no delivery proof on reused Direct link; sending again on a new link",
           {"link_id", base::to_hex(link_id)}, {"dest", base::to_hex(session.destination)},
           {"age_secs", poll_secs(elapsed)}, {"timeout_secs", poll_secs(limit)}, {"queued", session.queue.size()});
  ctx.reopens.push_back(link_id);
  return true;
}

// True when the link's request predates an announce of its destination: the session is left for
// a new link, over the announce's path, to take over after the walk, rather than wait out its
// establishment time-out for an answer that will not come.
bool poll_announced_request(PollContext& ctx, const Hash16& link_id, const LinkDeliverySession& session) {
  if (!session.announced_while_establishing || session.state != DeliveryState::Establishing) return false;
  BASE_LOG(info, kPollTarget, "destination announced while its Direct link was being established; requesting it again",
           {"link_id", base::to_hex(link_id)}, {"dest", base::to_hex(session.destination)},
           {"age_secs", poll_secs(ctx.now > session.state_since ? ctx.now - session.state_since
                                                                : base::MonoDuration::zero())},
           {"queued", session.queue.size()});
  ctx.reopens.push_back(link_id);
  return true;
}

// True when a Direct resource failed before the receiver ever asked for a part: on a reused
// link the same sign as a missing proof, and on any link a receiver that had no room for it
// then (it does not answer rather than refuse). The message goes on a new link, within its window.
bool poll_unanswered_resource(PollContext& ctx, const Hash16& link_id, const LinkDeliverySession& session,
                              std::string_view error) {
  if (!session.reusable || session.last_progress) return false;
  // A fresh link that carried nothing yet is kept to its own failures (a lost key, say).
  const bool unheard = error == "advertisement not answered" || error == "max retries exceeded";
  if (!session.reused && !unheard) return false;
  BASE_LOG(warn, kPollTarget, "resource on Direct link not answered; sending again on a new link",
           {"link_id", base::to_hex(link_id)}, {"dest", base::to_hex(session.destination)},
           {"error", std::string(error)}, {"queued", session.queue.size()});
  ctx.reopens.push_back(link_id);
  return true;
}

// Delivered: report, then reuse the link or let it go.
void poll_complete(PollContext& ctx, const Hash16& link_id, LinkDeliverySession& session) {
  session.message.progress = 1.0;
  ctx.manager.events.push_back(
      current_delivery_event(link_id, session, 1.0, DeliveryState::Complete, DeliveryStep::Delivered));
  ctx.outcomes.emplace_back(LinkDelivered{link_id, session.message_hash});
  if (session.reusable && session.link.state != LinkState::Closed) {
    recycle_delivery_session(ctx.manager, link_id, session);
    // The link is up: the next queued message goes out in this call rather than a whole tick
    // pass later, so a queue on one link costs one pass per message, its proof's.
    if (session.state == DeliveryState::Identifying) begin_link_transfer(ctx.manager, link_id, session);
    return;
  }
  return_queued_deliveries(ctx.outcomes, link_id, session);
  ctx.removals.push_back(link_id);
}

void poll_rejected(PollContext& ctx, const Hash16& link_id, LinkDeliverySession& session) {
  std::string reason = session.error.value_or("delivery rejected");
  session.error.reset();
  LinkDeliveryEvent event = current_delivery_event(link_id, session, session.message.progress,
                                                   DeliveryState::Rejected, DeliveryStep::Rejected);
  event.reason = reason;
  ctx.manager.events.push_back(std::move(event));
  ctx.outcomes.emplace_back(
      LinkRejected{{session.message_hash, session.message, std::move(reason), link_id, session.destination}});
  if (!session.reusable || session.link.state == LinkState::Closed) {
    return_queued_deliveries(ctx.outcomes, link_id, session);
    ctx.removals.push_back(link_id);
    return;
  }
  reset_session_transfer(session);
  const bool next = session.link.state == LinkState::Active && start_queued_link_delivery(session, ctx.now);
  if (!next) session.state = DeliveryState::Idle;
}

void poll_failed(PollContext& ctx, const Hash16& link_id, LinkDeliverySession& session) {
  const std::string reason = session.error.value_or("delivery failed");
  session.error.reset();
  fail_session_deliveries(ctx.outcomes, ctx.manager.events, link_id, session, reason);
  ctx.removals.push_back(link_id);
}

void poll_part_progress(PollContext& ctx, const Hash16& link_id, LinkDeliverySession& session) {
  const double progress = resource_send_progress(*session.resource);
  const double old = session.message.progress;
  if (progress <= old) return;
  if (progress < 0.99 && std::floor(100 * progress) <= std::floor(100 * old)) return;
  session.message.progress = progress;
  ctx.manager.events.push_back(current_delivery_event(link_id, session, progress, DeliveryState::Transferring,
                                                      DeliveryStep::ResourceTransferring));
}

void poll_transferring(PollContext& ctx, const Hash16& link_id, LinkDeliverySession& session) {
  for (int n = 0;; ++n) {
    if (n == kMaxResourceActionsPerPoll) {
      ctx.manager.follow_up = true;
      return;
    }
    if (session.state != DeliveryState::Transferring || !session.resource) return;
    const rns::protocol::ResourceAction action = rns::protocol::advertise_resource(*session.resource, ctx.now);
    const LinkSendOutcome outcome =
        send_delivery_link_packet(link_id, session, ctx.manager.transport_sender, action, ctx.now);
    switch (outcome.kind) {
      case LinkSendOutcome::Kind::Sent:
        if (action.is<rns::protocol::ResourceAction::SendPart>()) poll_part_progress(ctx, link_id, session);
        continue;
      case LinkSendOutcome::Kind::Nothing:
        // Everything sent: a proof lost on the way is asked for again with one part.
        if (auto query = rns::protocol::resource_proof_query(*session.resource, ctx.now)) {
          (void)send_delivery_link_packet(link_id, session, ctx.manager.transport_sender, *query, ctx.now);
        }
        return;
      case LinkSendOutcome::Kind::Completed:
        return poll_complete(ctx, link_id, session);
      case LinkSendOutcome::Kind::Error:
        if (poll_unanswered_resource(ctx, link_id, session, outcome.error)) return;
        fail_session_deliveries(ctx.outcomes, ctx.manager.events, link_id, session, outcome.error);
        ctx.removals.push_back(link_id);
        return;
    }
  }
}

void poll_state(PollContext& ctx, const Hash16& link_id, LinkDeliverySession& session) {
  switch (session.state) {
    case DeliveryState::Identifying:
      return begin_link_transfer(ctx.manager, link_id, session);
    case DeliveryState::Transferring:
      return poll_transferring(ctx, link_id, session);
    case DeliveryState::Complete:
      return poll_complete(ctx, link_id, session);
    case DeliveryState::Rejected:
      return poll_rejected(ctx, link_id, session);
    case DeliveryState::Failed:
      return poll_failed(ctx, link_id, session);
    default:
      return;
  }
}

void poll_link_tick(PollContext& ctx, const Hash16& link_id, LinkDeliverySession& session) {
  using Kind = rns::link::LinkTickAction::Kind;
  const rns::link::LinkTickAction tick = rns::link::link_tick(session.link, ctx.now);
  const DeliveryTransport& transport = ctx.manager.transport_sender;
  if (tick.kind == Kind::SendKeepalive || tick.kind == Kind::BecameStale) {
    static constexpr uint8_t kKeepalive[] = {0xFF};
    send_link_packet(transport, link_id, delivery_link_header(link_id, PacketType::DATA, PacketContext::Keepalive),
                     kKeepalive);
    return;
  }
  if (tick.kind != Kind::Teardown && tick.kind != Kind::TimedOut) return;
  if (!tick.close_payload.empty()) {
    send_link_packet(transport, link_id, delivery_link_header(link_id, PacketType::DATA, PacketContext::LinkClose),
                     tick.close_payload);
  }
  if (session.state != DeliveryState::Idle && session.state != DeliveryState::Complete) {
    fail_session_deliveries(ctx.outcomes, ctx.manager.events, link_id, session, kPollLinkClosed);
  } else {
    return_queued_deliveries(ctx.outcomes, link_id, session);
  }
  ctx.removals.push_back(link_id);
}

void poll_upkeep(PollContext& ctx, const Hash16& link_id, LinkDeliverySession& session) {
  if (!session.reusable || std::ranges::find(ctx.removals, link_id) != ctx.removals.end() ||
      std::ranges::find(ctx.reopens, link_id) != ctx.reopens.end()) {
    return;
  }
  if (session.link.state == LinkState::Closed) {
    return_queued_deliveries(ctx.outcomes, link_id, session);
    ctx.removals.push_back(link_id);
    return;
  }
  if (session.state == DeliveryState::Idle && session.link.state == LinkState::Active && session.queue.empty()) {
    const base::MonoDuration idle = delivery_link_idle(session.link, ctx.now);
    if (idle > kDeliveryLinkIdleLimit) {
      BASE_LOG(debug, kPollTarget, "tearing down inactive Direct link", {"link_id", base::to_hex(link_id)},
               {"dest", base::to_hex(session.destination)}, {"idle_secs", poll_secs(idle)});
      teardown_delivery_link(ctx.manager.transport_sender, link_id, session.link);
      ctx.removals.push_back(link_id);
      return;
    }
  }
  poll_link_tick(ctx, link_id, session);
}

// True when the transport took the deregistration or can never take it.
bool poll_offer_deregistration(const DeliveryTransport& transport, const Hash16& link_id) {
  if (!transport) return false;
  auto sent = transport->try_send(rns::transport::cmd::DeregisterDestination{link_id});
  return sent || sent.error().error.is_closed();
}

void poll_retry_deregistrations(LinkDeliveryManager& manager) {
  std::erase_if(manager.pending_deregistrations, [&manager](const Hash16& link_id) {
    return poll_offer_deregistration(manager.transport_sender, link_id);
  });
}

// Takes the session out, closes its link and deregisters it; nothing when it is gone already.
std::optional<LinkDeliverySession> poll_take_down(LinkDeliveryManager& manager, const Hash16& link_id) {
  auto found = manager.sessions.find(link_id);
  if (found == manager.sessions.end()) return std::nullopt;
  LinkDeliverySession session = std::move(found->second);
  manager.sessions.erase(found);
  if (session.reusable) {
    // A newer link to the same destination keeps its entry.
    auto cached = manager.link_cache.find(session.destination);
    if (cached != manager.link_cache.end() && cached->second == link_id) manager.link_cache.erase(cached);
  }
  teardown_delivery_link(manager.transport_sender, link_id, session.link);
  if (!poll_offer_deregistration(manager.transport_sender, link_id)) {
    manager.pending_deregistrations.push_back(link_id);
  }
  return session;
}

void poll_remove(LinkDeliveryManager& manager, const Hash16& link_id) { (void)poll_take_down(manager, link_id); }

// Closes the suspect link and opens a new one to the same destination for its current message
// and its queue. The message keeps the time of its first attempt, so its retry window goes on.
void poll_reopen(PollContext& ctx, const Hash16& link_id) {
  std::optional<LinkDeliverySession> old = poll_take_down(ctx.manager, link_id);
  if (!old) return;
  // A link request without a path goes out without a transport id, and no hub forwards it: the
  // message goes back to the router, which waits for the path.
  if (ctx.manager.path_known && !ctx.manager.path_known(old->destination)) {
    fail_session_deliveries(ctx.outcomes, ctx.manager.events, link_id, *old, kPollLinkClosed);
    return;
  }
  const uint8_t hops = old->link.hops.value_or(1);
  auto started = start_link_delivery(ctx.manager, std::move(old->message), old->destination, hops,
                                     std::move(old->prepacked), old->compress_prepacked, true);
  if (!started) {
    old->message = std::move(started.error().message);
    const char* reason = started.error().closed ? "transport closed" : "transport full";
    fail_session_deliveries(ctx.outcomes, ctx.manager.events, link_id, *old, reason);
    return;
  }
  LinkDeliverySession& fresh = ctx.manager.sessions.at(*started);
  fresh.message_started = old->message_started;
  fresh.queue = std::move(old->queue);
  ctx.manager.events.push_back(current_delivery_event(*started, fresh, fresh.message.progress,
                                                      DeliveryState::Establishing, DeliveryStep::Establishing));
  ctx.manager.follow_up = true;
}

}  // namespace

base::MonoDuration delivery_proof_wait(const LinkDeliverySession& session) {
  const base::MonoDuration longest = std::max<base::MonoDuration>(
      kReusedLinkProofTimeout, std::min(session.establishment_timeout, session.link.stale_time));
  // Without a measured round trip nothing says the link is fast.
  if (!session.link.rtt) return longest;
  const double wanted = std::chrono::duration<double>(*session.link.rtt).count() * kReusedLinkProofRttFactor;
  if (wanted >= std::chrono::duration<double>(longest).count()) return longest;
  return std::max(kReusedLinkProofFloor,
                  std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(wanted)));
}

double resource_send_progress(const rns::protocol::Resource& resource) {
  const size_t parts = resource.parts.size();
  const double fraction =
      parts == 0 ? 1.0 : static_cast<double>(std::min(resource.progress, parts)) / static_cast<double>(parts);
  const double done_segments = static_cast<double>(resource.segment_index > 1 ? resource.segment_index - 1 : 0);
  const double r = (done_segments + fraction) / static_cast<double>(std::max<uint64_t>(resource.total_segments, 1));
  return std::min(0.99, std::max(0.1, 0.1 + 0.9 * r));
}

void recycle_delivery_session(LinkDeliveryManager& manager, const Hash16& link_id, LinkDeliverySession& session) {
  if (!session.identified) session.identified = send_delivery_link_identify(manager, link_id, session);
  reset_session_transfer(session);
  session.error.reset();
  const bool next = session.link.state == LinkState::Active &&
                    start_queued_link_delivery(session, manager.clock->now_mono());
  if (!next) session.state = DeliveryState::Idle;
}

size_t note_delivery_destination_announced(LinkDeliveryManager& manager, const Hash16& destination) {
  size_t noted = 0;
  for (auto& [link_id, session] : manager.sessions) {
    if (session.destination != destination || session.state != DeliveryState::Establishing) continue;
    session.announced_while_establishing = true;
    ++noted;
  }
  return noted;
}

void close_delivery_links(LinkDeliveryManager& manager) {
  std::vector<Hash16> ids;
  ids.reserve(manager.sessions.size());
  for (const auto& [link_id, session] : manager.sessions) ids.push_back(link_id);
  for (const Hash16& link_id : ids) poll_remove(manager, link_id);
}

LinkDeliveryOutcomes poll_link_deliveries(LinkDeliveryManager& manager) {
  poll_retry_deregistrations(manager);
  PollContext ctx{manager, {}, {}, {}, manager.clock->now_mono()};
  poll_backchannel_deliveries(manager, ctx.outcomes);
  manager.follow_up = false;
  for (auto& [link_id, session] : manager.sessions) {
    if (session.state == DeliveryState::Idle && !session.queue.empty() && session.link.state == LinkState::Active) {
      start_queued_link_delivery(session, ctx.now);
    }
    if (poll_announced_request(ctx, link_id, session) || poll_timeout(ctx, link_id, session) ||
        poll_unproved_reuse(ctx, link_id, session)) {
      continue;
    }
    const DeliveryState before = session.state;
    poll_state(ctx, link_id, session);
    if (session.state != before && poll_acts_on(session.state)) manager.follow_up = true;
    poll_upkeep(ctx, link_id, session);
  }
  for (const Hash16& link_id : ctx.removals) poll_remove(manager, link_id);
  for (const Hash16& link_id : ctx.reopens) poll_reopen(ctx, link_id);
  return std::move(ctx.outcomes);
}

}  // namespace lxmf
