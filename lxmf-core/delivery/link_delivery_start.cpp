/*
 * Opens an outgoing link to carry one message, moves queued messages onto a session's link, and
 * reports on the link cached for a destination. The shared state is the LinkDeliveryManager:
 * sessions are keyed by link id, and link_cache maps a destination to the link id of a reusable
 * session. A start reserves two transport slots, sends the registration and the link request, and
 * only then stores the session, so a refused start leaves the manager's maps untouched. The queue
 * step changes just the session it is given, and the status query changes nothing.
 */
#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/router.hpp"

namespace lxmf {
namespace {

constexpr std::string_view kLinkDeliveryTarget = "lxmf_core::link_delivery";

using rns::wire::PacketContext;
using rns::wire::PacketType;
namespace cmd = rns::transport::cmd;

// Used only for logging. A session counts its queued entries plus one if it is not Idle, so a busy
// session with two queued messages adds 3.
size_t ld_pending_count(const LinkDeliveryManager& manager) {
  size_t count = manager.backchannel.pending.size() + manager.backchannel.awaiting.size();
  for (const auto& [id, session] : manager.sessions) {
    count += session.queue.size() + (session.state != DeliveryState::Idle ? 1 : 0);
  }
  return count;
}

double ld_secs(base::MonoDuration d) { return std::chrono::duration<double>(d).count(); }

// Seconds from `since` to `now`; 0 when the clock went backwards.
base::MonoDuration ld_elapsed(base::MonoInstant since, base::MonoInstant now) {
  return now > since ? now - since : base::MonoDuration::zero();
}

using InboxPermit = base::Permit<rns::transport::TransportCommand>;

struct LdPermits {
  std::optional<InboxPermit> first, second;
};

// Both slots or neither; the failure is the register and outbound results to log.
std::expected<LdPermits, std::pair<std::string, std::string>> ld_reserve_two(const DeliveryTransport& transport,
                                                                             bool& closed) {
  // Starts as true so that a missing transport is reported as closed. A failed reservation
  // overwrites it with its own reason, which lets the caller tell a full inbox from a closed one.
  closed = true;
  if (!transport) return std::unexpected(std::pair<std::string, std::string>{"transport closed", "not_attempted"});
  auto first = transport->try_reserve(1);
  if (!first) {
    closed = first.error().is_closed();
    return std::unexpected(std::pair<std::string, std::string>{transport_send_error_text(first.error()),
                                                               "not_attempted"});
  }
  auto second = transport->try_reserve(1);
  if (!second) {
    closed = second.error().is_closed();
    // Returning here destroys the first permit, which gives its slot back, so a half-successful
    // reservation holds nothing.
    return std::unexpected(std::pair<std::string, std::string>{"reserved", transport_send_error_text(second.error())});
  }
  return LdPermits{std::move(*first), std::move(*second)};
}

}  // namespace

// Hands the message back inside the error when the two slots cannot be had, so the caller still
// owns it and can try again. On success the message, the link and the prepacked bytes all move
// into the new session.
std::expected<Hash16, StartLinkDeliveryError> start_link_delivery(LinkDeliveryManager& manager, LxmfMessage message,
                                                                  const Hash16& destination, uint8_t hops,
                                                                  std::optional<ByteVec> prepacked,
                                                                  bool compress_prepacked, bool reusable) {
  const base::MonoInstant now = manager.clock->now_mono();
  // Copied out now because message is moved into the session, or into the error, further down.
  const std::optional<Hash32> message_hash = message.hash;
  rns::link::Link link = rns::link::build_link_request(destination, hops, now);
  const Hash16 link_id = link.link_id;
  // Counted before the new session is stored, so the logged figure covers only the other work.
  const size_t pending_count = ld_pending_count(manager);
  // Zero hops is raised to 1, which also keeps the establishment timeout below from becoming zero.
  const uint8_t logged_hops = std::max<uint8_t>(hops, 1);

  bool closed = false;
  auto permits = ld_reserve_two(manager.transport_sender, closed);
  if (!permits) {
    BASE_LOG(warn, kLinkDeliveryTarget, "failed to start link delivery", {"link_id", base::to_hex(link_id)},
             {"dest", base::to_hex(destination)}, {"hops", logged_hops}, {"pending_count", pending_count},
             {"register_result", permits.error().first}, {"outbound_result", permits.error().second});
    return std::unexpected(StartLinkDeliveryError{std::move(message), closed});
  }

  // The request is the packed header followed by the handshake payload. It is built while link
  // still holds that payload, since link is moved into the session later.
  ByteVec raw = rns::wire::pack_packet_header({.packet_type = PacketType::LINKREQUEST, .dest_hash = destination});
  base::append(raw, link.handshake_payload);
  // The registration must enter the inbox ahead of the request: it ties link_id to inbound_sender,
  // and an answer to the request is addressed to that link id.
  permits->first->send(cmd::RegisterDestination{std::string(kDeliveryLinkDestinationName), link_id,
                                                manager.inbound_sender});
  permits->second->send(cmd::Outbound{{base::Bytes(std::move(raw)), destination}});

  const base::MonoDuration establishment = std::chrono::duration_cast<base::MonoDuration>(
      std::chrono::duration<double>(kEstablishmentSecsPerHop * logged_hops));
  // The establishment time is added on top of the fixed delivery time, so a longer path does not
  // eat into the transfer. With 4 hops the tests expect 24 s to establish and 384 s in all, so 360
  // s is the fixed share.
  const base::MonoDuration delivery =
      std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(kDeliveryTimeoutSecs)) +
      establishment;

  LinkDeliverySession session{
      .link = std::move(link),
      .message = std::move(message),
      .prepacked = std::move(prepacked),
      .state_since = now,
      .message_started = now,
      .link_started_at = manager.clock->now_timestamp(),
      .establishment_timeout = establishment,
      .delivery_timeout = delivery,
      .destination = destination,
      .compress_prepacked = compress_prepacked,
      .message_hash = message_hash,
      .reusable = reusable,
      .state = DeliveryState::Establishing,
  };
  manager.sessions.insert_or_assign(link_id, std::move(session));
  // A newer reusable link replaces the destination's earlier cache entry, while the older session
  // stays in sessions. A link that is not reusable is never entered here, so delivery_link_status
  // does not find it.
  if (reusable) manager.link_cache.insert_or_assign(destination, link_id);

  BASE_LOG(debug, kLinkDeliveryTarget, "link delivery started", {"link_id", base::to_hex(link_id)},
           {"dest", base::to_hex(destination)}, {"hops", logged_hops}, {"pending_count", pending_count},
           {"reusable", reusable}, {"register_result", "ok"}, {"outbound_result", "ok"},
           {"establishment_timeout_secs", ld_secs(establishment)}, {"delivery_timeout_secs", ld_secs(delivery)});
  return link_id;
}

// Returns false and leaves the session untouched when the queue is empty. Otherwise the oldest
// entry overwrites the session's current message; neither the session's state nor the link's is
// checked first, so the caller decides when the link is free.
bool start_queued_link_delivery(LinkDeliverySession& session, base::MonoInstant now) {
  if (session.queue.empty()) return false;
  // Moved out before pop_front, which destroys the front element.
  QueuedLinkDelivery entry = std::move(session.queue.front());
  session.queue.pop_front();
  const base::MonoDuration waited = ld_elapsed(entry.enqueued_at, now);
  session.message = std::move(entry.message);
  session.prepacked = std::move(entry.prepacked);
  session.compress_prepacked = entry.compress_prepacked;
  session.message_hash = entry.message_hash;
  reset_session_transfer(session);
  session.state_since = now;
  // The message's time starts now and not at enqueued_at, so the wait in the queue is only logged
  // and does not count as time spent on this message.
  session.message_started = now;
  session.error.reset();
  session.reused = true;
  // The link already exists, so the session skips Establishing and resumes at the state that
  // follows a valid link proof.
  session.state = DeliveryState::Identifying;
  BASE_LOG(debug, kLinkDeliveryTarget, "starting queued Direct link delivery",
           {"link_id", base::to_hex(session.link.link_id)}, {"dest", base::to_hex(session.destination)},
           {"queued_for_secs", ld_secs(waited)}, {"remaining_queue", session.queue.size()});
  return true;
}

// Seconds the link has been idle: since creation or since the last send, whichever is later.
base::MonoDuration delivery_link_idle(const rns::link::Link& link, base::MonoInstant now) {
  base::MonoDuration idle = ld_elapsed(link.request_time, now);
  // The smaller elapsed time belongs to the later event: a link requested 5000 s ago that last
  // sent 600 s ago has been idle for 600 s.
  if (link.last_outbound) idle = std::min(idle, ld_elapsed(*link.last_outbound, now));
  return idle;
}

// Gives nullopt both when no link is cached for the destination and when the cached id no longer
// has a session, so callers need not tell a stale cache entry from an absent one.
std::optional<DeliveryLinkStatus> delivery_link_status(const LinkDeliveryManager& manager, const Hash16& destination) {
  const auto cached = manager.link_cache.find(destination);
  if (cached == manager.link_cache.end()) return std::nullopt;
  const auto found = manager.sessions.find(cached->second);
  if (found == manager.sessions.end()) return std::nullopt;
  const LinkDeliverySession& session = found->second;
  // Idle time matters only for an Active link with an Idle session and an empty queue; pending
  // work of either kind keeps the link from counting as expired.
  const bool quiet = session.link.state == rns::link::LinkState::Active && session.state == DeliveryState::Idle &&
                     session.queue.empty();
  const bool idle_expired =
      quiet && delivery_link_idle(session.link, manager.clock->now_mono()) > kDeliveryLinkIdleLimit;
  return DeliveryLinkStatus{.link_id = cached->second,
                            .destination = destination,
                            .queued = session.queue.size(),
                            .busy = session.state != DeliveryState::Idle,
                            .state = session.state,
                            .link_state = session.link.state,
                            .idle_expired = idle_expired};
}

}  // namespace lxmf
