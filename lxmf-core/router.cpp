/*
 * Takes outbound LXMF messages in, readies them and keeps them in the router's lists until they
 * are sent or withdrawn. A submitted message gets a fitting ticket, then its stamp, then the size
 * rule, and ends on `pending_outbound`; one whose proof of work must run in the background goes to
 * `deferred_stamps` instead. The functions hold no state of their own: everything is in the
 * LxmfRouter passed in, and times come from its clock. Loading and saving carry five of the
 * router's tables through a RouterState to and from the storage directory.
 */
#include "lxmf-core/router.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "lxmf-core/handlers.hpp"

namespace lxmf {

namespace {

constexpr std::string_view kRouterTarget = "lxmf_core::router";

// Fails a Propagated message that has no node to go to.
LxmfMessage router_fail_without_route(LxmfMessage message) {
  message.progress = 0.0;
  // A message that was already rejected keeps that state, so the callback can tell the two apart.
  if (message.state != kMessageStateRejected) message.state = kMessageStateFailed;
  // Two tests, because the field may be unset and the function it holds may be empty. It runs
  // last, so it sees the final state and progress.
  if (message.failed_callback && *message.failed_callback) (*message.failed_callback)(message);
  return message;
}

// The first usable ticket for the message's destination, in list order.
const Ticket* router_find_ticket(const std::vector<Ticket>& tickets, const Hash16& destination, double now) {
  for (const auto& ticket : tickets) {
    // The comparison is strict and knows no grace time: a ticket that expires exactly at `now` is
    // passed over. The pointer goes into the list and holds only until the list changes.
    if (ticket.destination_hash == destination && !ticket.used && ticket.expires > now) return &ticket;
  }
  return nullptr;
}

// Sets hash and message id from the stampless payload; false when it cannot be packed.
bool router_ensure_message_id(LxmfMessage& message) {
  if (message.message_id) return true;
  auto payload = pack_lxmf_payload(message);
  if (!payload) return false;
  // Hashed without the stamp, because the stamp is made after the id and must not change it.
  const Hash32 id = compute_message_hash(message.destination_hash, message.source_hash, *payload);
  message.hash = id;
  message.message_id = id;
  return true;
}

// Opportunistic messages too large for one packet go over a link instead.
void router_apply_size_rule(LxmfMessage& message) {
  if (message.method != DeliveryMethod::Opportunistic) return;
  auto payload = pack_lxmf_payload(message, message.stamp);
  // The stamp counts towards the size, so this has to run after the stamp is settled. A payload of
  // 311 bytes stays Opportunistic, one of 312 goes Direct; one that cannot be packed leaves the
  // method alone.
  if (payload && payload->size() > kOpportunisticPayloadLimit) message.method = DeliveryMethod::Direct;
}

// Gives the message a ticket stamp, or settles its proof-of-work stamp. False when the
// message was parked for the background stamp job.
bool router_settle_stamp(LxmfRouter& router, LxmfMessage& message, double now) {
  if (message.stamp) return true;
  if (!message.stamp_cost) {
    // A cost already on the message wins over the table, and a known cost of 0 is not copied, so
    // such a message skips the proof of work.
    auto cost = outbound_stamp_cost(router.outbound_stamp_costs, message.destination_hash, now);
    if (cost && *cost >= 1) message.stamp_cost = cost;
  }
  // The ticket comes first; when it yields no stamp, the message falls through to the
  // proof-of-work path below.
  if (message.ticket) {
    router_ensure_message_id(message);
    generate_outbound_stamp(message);
    if (message.stamp) return true;
  }
  // True means "carry on", not "has a stamp": a message with no cost, or with no id to stamp, goes
  // on without one.
  if (!message.stamp_cost || !router_ensure_message_id(message)) return true;
  if (!router.stamps_in_background) {
    generate_outbound_stamp(message);
    return true;
  }
  // Copied out first, because the next call moves the message that holds the id. After the false
  // return the caller's message is moved-from and must not be used.
  const Hash32 id = *message.message_id;
  defer_stamp_to_worker(router.deferred_stamps, id, std::move(message));
  return false;
}

}  // namespace

std::string transport_send_error_text(const base::ChannelError& error) {
  return error.is_full() ? "transport full" : "transport closed";
}

LxmfRouter new_lxmf_router(RouterConfig config, const base::Clock& clock) {
  LxmfRouter router;
  router.config = std::move(config);
  router.clock = &clock;
  return router;
}

void set_outbound_sender(LxmfRouter& router, rns::transport::TransportInbox sender) {
  router.transport_sender = std::move(sender);
}

void queue_outbound_message(LxmfRouter& router, LxmfMessage message) {
  // Logged before the hand-over, since the move leaves the message's fields unspecified.
  BASE_LOG(debug, kRouterTarget, "router.send", {"destination_hash", base::to_hex(message.destination_hash)},
           {"method", delivery_method_name(message.method)}, {"content_len", message.content.size()});
  (void)submit_outbound_message(router, std::move(message));
}

std::optional<LxmfMessage> submit_outbound_message(LxmfRouter& router, LxmfMessage message) {
  // Tested before any ticket or stamp work, so that a message with nowhere to go costs no proof of
  // work.
  if (message.method == DeliveryMethod::Propagated && !router.outbound_propagation_node) {
    return router_fail_without_route(std::move(message));
  }
  // One reading of the clock serves both ticket expiry and stamp-cost age.
  const double now = router.clock->now_timestamp();
  if (!message.ticket) {
    if (const Ticket* ticket = router_find_ticket(router.available_tickets, message.destination_hash, now)) {
      message.ticket = ticket->token;
    }
  }
  // A parked message also gives nullopt, so an empty result does not prove that the message is on
  // the pending list.
  if (!router_settle_stamp(router, message, now)) return std::nullopt;
  router_apply_size_rule(message);
  message.state = kMessageStateOutbound;
  router.pending_outbound.push_back(std::move(message));
  return std::nullopt;
}

size_t handle_pn_announce(LxmfRouter& router, const Hash16& destination_hash, ByteSpan app_data) {
  if (!router.outbound_propagation_node || *router.outbound_propagation_node != destination_hash) return 0;
  // Parsed only to check it: app data that does not parse changes no message, and the parsed
  // values are not used.
  if (!parse_pn_announce_app_data(app_data)) return 0;
  const double now = router.clock->now_timestamp();
  size_t changed = 0;
  for (auto& message : router.pending_outbound) {
    if (message.method != DeliveryMethod::Propagated) continue;
    // Overwrites whatever wait was set before. An announce at 1000 leaves the last attempt at 990
    // and the next one due at 1000.
    message.last_attempt_at = now - 10.0;
    message.next_attempt_at = now;
    ++changed;
  }
  return changed;
}

void defer_propagation_stamp(LxmfRouter& router, LxmfMessage message, uint8_t cost) {
  // The table is keyed by transient id, so a message without one cannot be parked and counts as a
  // failed stamp.
  if (!message.transient_id) {
    router.propagation_stamp_failures.push_back(std::move(message));
    return;
  }
  const Hash32 transient_id = *message.transient_id;
  // A second message with the same transient id replaces the parked one together with its cost.
  router.deferred_propagation_stamps.insert_or_assign(transient_id, AwaitingPropagationStamp{std::move(message), cost});
}

void remove_propagation_peer(LxmfRouter& router, const Hash16& node_hash) {
  router.propagation_peers.erase(node_hash);
  std::erase(router.static_peers, node_hash);
}

std::vector<LxmfMessage> withdraw_outbound_messages(LxmfRouter& router, const HashSet32& ids) {
  std::vector<LxmfMessage> withdrawn;
  if (ids.empty()) return withdrawn;
  // A message that has no hash yet matches nothing and stays where it is.
  const auto named = [&](const LxmfMessage& message) { return message.hash && ids.contains(*message.hash); };
  const auto take_named = [&](auto& list) {
    std::erase_if(list, [&](LxmfMessage& message) {
      if (!named(message)) return false;
      withdrawn.push_back(std::move(message));
      return true;
    });
  };
  take_named(router.pending_outbound);
  take_named(router.propagation_stamp_failures);
  std::optional<Hash32> stopped_search;
  for (auto it = router.deferred_stamps.begin(); it != router.deferred_stamps.end();) {
    if (!ids.contains(it->first)) {
      ++it;
      continue;
    }
    // The kind is compared as well as the id, since one job slot serves both tables. This must
    // happen before the erase, which destroys the key.
    if (router.stamp_job && !router.stamp_job->propagation && router.stamp_job->message_id == it->first)
      stopped_search = it->first;
    withdrawn.push_back(std::move(it->second));
    it = router.deferred_stamps.erase(it);
  }
  for (auto it = router.deferred_propagation_stamps.begin(); it != router.deferred_propagation_stamps.end();) {
    // This table's keys are transient ids while `ids` holds message ids, so the message's own hash
    // decides here, not the key.
    if (!named(it->second.message)) {
      ++it;
      continue;
    }
    if (router.stamp_job && router.stamp_job->propagation && router.stamp_job->message_id == it->first)
      stopped_search = it->first;
    withdrawn.push_back(std::move(it->second.message));
    it = router.deferred_propagation_stamps.erase(it);
  }
  if (stopped_search) {
    // The job slot is emptied before the cancel, and the local pointer keeps the search alive
    // through that call.
    auto search = std::move(router.stamp_job->search);
    router.stamp_job.reset();
    if (search) search->cancel();
  }
  return withdrawn;
}

std::expected<void, base::IoError> load_router_state(LxmfRouter& router, const std::filesystem::path& lxmf_dir) {
  // The tables are lent to a RouterState, in its field order, so nothing may return before they
  // are moved back below, even when the load fails.
  RouterState state{std::move(router.outbound_stamp_costs), std::move(router.available_tickets),
                    std::move(router.local_deliveries), std::move(router.locally_processed),
                    std::move(router.issued_tickets)};
  auto loaded = load_router_state(state, lxmf_dir, *router.clock);
  router.outbound_stamp_costs = std::move(state.outbound_stamp_costs);
  router.available_tickets = std::move(state.available_tickets);
  router.local_deliveries = std::move(state.local_deliveries);
  router.locally_processed = std::move(state.locally_processed);
  router.issued_tickets = std::move(state.issued_tickets);
  return loaded;
}

RouterState router_state_to_save(const LxmfRouter& router) {
  const double now = router.clock->now_timestamp();
  RouterState state{router.outbound_stamp_costs, {}, router.local_deliveries, router.locally_processed, {}};
  // A NaN expiry counts as expired.
  const auto live = [now](const Ticket& ticket) { return ticket.expires > now; };
  // No grace time here, unlike the load: a ticket that expired an hour ago survives a load but is
  // left out of the next save. Used tickets are still written.
  std::copy_if(router.available_tickets.begin(), router.available_tickets.end(),
               std::back_inserter(state.available_tickets), live);
  std::copy_if(router.issued_tickets.begin(), router.issued_tickets.end(), std::back_inserter(state.issued_tickets),
               live);
  return state;
}

std::expected<void, base::IoError> save_router_state(const LxmfRouter& router, const std::filesystem::path& lxmf_dir) {
  return save_router_state(router_state_to_save(router), lxmf_dir);
}

}  // namespace lxmf
