/*
 * Sends messages over a link already registered for the destination instead of opening a new one.
 * A send is queued as a command and waits in pending until its one-shot reply names the packet or
 * resource that went out. It then waits in awaiting, under that hash, until a proof, a failure, a
 * closed link or a timeout ends it. A send that fails after being queued also drops its
 * destination's link, so later sends find none until one is registered again. Nothing here locks
 * the manager, so calls on it must not overlap.
 */
#include "lxmf-core/delivery/link_delivery_backchannel.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "rns-identity/destination.hpp"
#include "rns-link/link.hpp"

namespace lxmf {
namespace {

constexpr std::string_view kBcTarget = "lxmf_core::link_delivery";
constexpr std::string_view kBcLinkClosed = "link closed";

using rns::link::LinkState;
namespace bc_rt = rns::link_service;

double bc_secs(base::MonoDuration d) { return std::chrono::duration<double>(d).count(); }

// An instant later than now counts as age zero, so no age is negative.
base::MonoDuration bc_age(base::MonoInstant now, base::MonoInstant since) {
  return now > since ? now - since : base::MonoDuration::zero();
}

// Fills what all events here share. The link is given as Active, so the failure paths set it to
// Closed afterwards.
LinkDeliveryEvent bc_event(const LxmfMessage& message, const Hash16& link_id, const Hash16& destination,
                           double progress, DeliveryState state, DeliveryStep step) {
  return LinkDeliveryEvent{
      .progress = progress,
      .link_id = link_id,
      .destination = destination,
      .attempts = message.delivery_attempts,
      .message_hash = message.hash,
      .link_state = LinkState::Active,
      .state = state,
      .step = step,
  };
}

// Except for the last one, these texts are in the list of classify_link_error and so count as
// link-level; a resource that could not be started does not.
std::string_view bc_failure_text(const bc_rt::LinkSendFailure& failure) {
  switch (failure.kind) {
    case bc_rt::LinkSendFailure::Kind::UnknownLink:
      return "link not found";
    case bc_rt::LinkSendFailure::Kind::LinkNotActive:
      return "link is not active";
    case bc_rt::LinkSendFailure::Kind::NoSessionKey:
      return "link session keys are unavailable";
    case bc_rt::LinkSendFailure::Kind::TransportFull:
      return "transport channel is full or closed";
    case bc_rt::LinkSendFailure::Kind::ResourceNotStarted:
      return "resource transfer could not be started";
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind is left out.
  return "link not found";
}

// A successful reply: kind and hash of what went out.
std::optional<BackchannelKey> bc_sent_key(const bc_rt::LinkSendOutcome& reply, const Hash16& link_id) {
  // Kind 0 stands for a packet and 1 for a resource, and later proofs and failures must be looked
  // up with the same numbers. A failed send gives no key.
  if (const auto* packet = std::get_if<bc_rt::LinkSendOutcome::SentAsPacket>(&reply.value)) {
    return BackchannelKey{0, link_id, packet->packet_hash};
  }
  if (const auto* resource = std::get_if<bc_rt::LinkSendOutcome::SentAsResource>(&reply.value)) {
    return BackchannelKey{1, link_id, resource->resource_hash};
  }
  return std::nullopt;
}

// Moves a send from waiting for its reply to waiting for its proof. The caller still has to take
// the entry out of pending.
void bc_accept(LinkDeliveryManager& manager, PendingBackchannelSend& send, const BackchannelKey& key,
               base::MonoInstant now) {
  // A resource has only been advertised at this point, so it starts at 0.1, while a packet has
  // gone out whole and starts at 0.5.
  const bool resource = key.kind == 1;
  LinkDeliveryEvent event = bc_event(send.message, send.link_id, send.destination, resource ? 0.1 : 0.5,
                                     DeliveryState::AwaitingProof,
                                     resource ? DeliveryStep::ResourceAdvertised : DeliveryStep::AwaitingProof);
  event.in_flight = 1;
  // One more than the kind: 1 for a packet, 2 for a resource.
  event.representation = static_cast<uint8_t>(key.kind + 1);
  manager.events.push_back(std::move(event));
  // The message is moved out here, so the event above has to be built first. The time stored is
  // that of the acceptance, so the proof timeout does not include the wait for the reply.
  manager.backchannel.awaiting.insert_or_assign(
      key, AwaitingBackchannelProof{std::move(send.message), now, send.destination, send.link_id,
                                    static_cast<uint8_t>(key.kind + 1)});
}

// True when the entry is done with (accepted or failed).
bool bc_take_reply(LinkDeliveryManager& manager, PendingBackchannelSend& send, LinkDeliveryOutcomes& outcomes,
                   base::MonoInstant now) {
  auto& links = manager.backchannel.links;
  // bc_accept_early_replies drops the receiver when it finds the channel closed, and the failure
  // is then reported here.
  if (!send.reply && !send.received) {
    links.erase(send.destination);
    outcomes.push_back(fail_backchannel_delivery(manager.events, send, "backchannel send command closed"));
    return true;
  }
  // A reply that was already read is kept in received and has to be used first, because a one-shot
  // channel delivers its value once.
  auto reply = send.received ? std::expected<bc_rt::LinkSendOutcome, base::ChannelError>(*send.received)
                             : send.reply->try_recv();
  if (reply) {
    if (auto key = bc_sent_key(*reply, send.link_id)) {
      bc_accept(manager, send, *key, now);
      return true;
    }
    // With no key the reply can only be a failure; std::get would throw on any other alternative.
    const std::string reason(bc_failure_text(std::get<bc_rt::LinkSendOutcome::SendFailed>(reply->value).failure));
    links.erase(send.destination);
    BASE_LOG(warn, kBcTarget, "LXMF backchannel send failed", {"link_id", base::to_hex(send.link_id)},
             {"dest", base::to_hex(send.destination)}, {"reason", reason});
    outcomes.push_back(fail_backchannel_delivery(manager.events, send, reason));
    return true;
  }
  // The other end went away without answering, so waiting for the timeout would gain nothing.
  if (reply.error().is_closed()) {
    links.erase(send.destination);
    outcomes.push_back(fail_backchannel_delivery(manager.events, send, "backchannel send command closed"));
    return true;
  }
  // The channel is open but still empty. An age of exactly the timeout keeps waiting.
  if (bc_age(now, send.sent_at) <= kBackchannelReplyTimeout) return false;
  links.erase(send.destination);
  BASE_LOG(warn, kBcTarget, "LXMF backchannel send command timed out", {"link_id", base::to_hex(send.link_id)},
           {"dest", base::to_hex(send.destination)});
  outcomes.push_back(fail_backchannel_delivery(manager.events, send, "backchannel send command timeout"));
  return true;
}

LinkFailed bc_failed(const Hash16& link_id, const Hash16& destination, LxmfMessage message, std::string reason) {
  // The hash is copied before the message is moved into the result.
  const std::optional<Hash32> hash = message.hash;
  return LinkFailed{{hash, std::move(message), std::move(reason), link_id, destination}};
}

// Fails an accepted send; the backchannel of its destination goes.
LinkDeliveryOutcome bc_fail_awaiting(LinkDeliveryManager& manager, AwaitingBackchannelProof entry,
                                     std::string reason) {
  manager.backchannel.links.erase(entry.destination);
  // The event needs the message and a copy of the reason, so it is built before the return moves
  // both out. It keeps the progress the message had.
  LinkDeliveryEvent event = bc_event(entry.message, entry.link_id, entry.destination, entry.message.progress,
                                     DeliveryState::Failed, DeliveryStep::Failed);
  event.reason = reason;
  event.link_state = LinkState::Closed;
  event.representation = entry.representation;
  manager.events.push_back(std::move(event));
  return bc_failed(entry.link_id, entry.destination, std::move(entry.message), std::move(reason));
}

void bc_expire_proofs(LinkDeliveryManager& manager, LinkDeliveryOutcomes& outcomes, base::MonoInstant now) {
  auto& awaiting = manager.backchannel.awaiting;
  // The keys are collected first because extracting an entry during the loop would invalidate the
  // iterator standing on it.
  std::vector<BackchannelKey> expired;
  for (const auto& [key, entry] : awaiting) {
    if (bc_age(now, entry.sent_at) > kBackchannelProofTimeout) expired.push_back(key);
  }
  for (const BackchannelKey& key : expired) {
    auto node = awaiting.extract(key);
    outcomes.push_back(bc_fail_awaiting(manager, std::move(node.mapped()), "backchannel delivery timeout"));
  }
}

// The proof of a send can come before the poll read its reply: accept ready replies on the
// link now, and keep any other reply for the poll.
void bc_accept_early_replies(LinkDeliveryManager& manager, const Hash16& link_id) {
  auto& pending = manager.backchannel.pending;
  const base::MonoInstant now = manager.clock->now_mono();
  std::erase_if(pending, [&](PendingBackchannelSend& send) {
    // Leaves alone sends on other links, replies already kept, and sends whose channel is known to
    // be closed.
    if (send.link_id != link_id || send.received || !send.reply) return false;
    auto reply = send.reply->try_recv();
    if (!reply) {
      // There is no outcome list here, so only the receiver is dropped; the next poll finds
      // neither receiver nor reply and fails the send.
      if (reply.error().is_closed()) send.reply.reset();
      return false;
    }
    const auto key = bc_sent_key(*reply, send.link_id);
    if (!key) {
      // A failed reply cannot be read a second time, so it is stored for the poll, which reports
      // it and drops the link.
      send.received = std::move(*reply);
      return false;
    }
    bc_accept(manager, send, *key, now);
    // Erases the entry from pending; its message has already moved to awaiting.
    return true;
  });
}

}  // namespace

size_t BackchannelKeyHash::operator()(const BackchannelKey& key) const {
  // The factor keeps the two parts from cancelling each other out when both hash to the same
  // value.
  return base::ArrayHash{}(key.hash) ^ (base::ArrayHash{}(key.link_id) * 31) ^ key.kind;
}

// These are reasons for refusing a send before it is queued. None of the texts is in the list of
// classify_link_error.
std::string_view BackchannelError::message() const {
  switch (kind) {
    case Kind::LinkNotFound:
      return "backchannel link not found";
    case Kind::SenderUnavailable:
      return "backchannel sender unavailable";
    case Kind::CommandChannelFull:
      return "backchannel command channel full";
    case Kind::CommandChannelClosed:
      return "backchannel command channel closed";
    case Kind::PackFailed:
      return "failed to pack LXMF payload";
    case Kind::TooLarge:
      return "message too large for a backchannel packet";
  }
  return "backchannel link not found";
}

std::expected<BackchannelQueued, BackchannelError> send_via_backchannel(LinkDeliveryManager& manager,
                                                                        LxmfMessage message,
                                                                        const Hash16& destination) {
  BackchannelDeliveries& bc = manager.backchannel;
  const auto found = bc.links.find(destination);
  // Each refusal hands the message back and leaves pending, awaiting and the events as they were,
  // so the caller can deliver it another way.
  if (found == bc.links.end()) return std::unexpected(BackchannelError{BackchannelError::Kind::LinkNotFound, message});
  if (!bc.sender) return std::unexpected(BackchannelError{BackchannelError::Kind::SenderUnavailable, message});
  const Hash16 link_id = found->second;
  auto packed = pack_lxmf_message(message);
  if (!packed) {
    BASE_LOG(warn, kBcTarget, "failed to pack LXMF for backchannel delivery", {"dest", base::to_hex(destination)},
             {"error", packed.error().message()});
    return std::unexpected(BackchannelError{BackchannelError::Kind::PackFailed, std::move(message)});
  }
  // A packed message of exactly kLinkMdu bytes still passes; a larger one is refused here and not
  // offered as a command.
  if (packed->size() > rns::link::kLinkMdu) {
    BASE_LOG(debug, kBcTarget, "LXMF message too large for a backchannel packet", {"dest", base::to_hex(destination)},
             {"packed_len", packed->size()}, {"limit", rns::link::kLinkMdu});
    return std::unexpected(BackchannelError{BackchannelError::Kind::TooLarge, std::move(message)});
  }
  auto [reply_tx, reply_rx] = base::oneshot<bc_rt::LinkSendOutcome>();
  rns::link_service::LinkCommand command{
      rns::link_service::LinkCommand::Send{message.compress, link_id, std::move(*packed), std::move(reply_tx)}};
  // Does not wait for room. The message itself is not part of the command, only its packed bytes
  // are, so it can still be returned when the channel is full or closed.
  if (auto offered = bc.sender->try_send(std::move(command)); !offered) {
    const BackchannelError error{offered.error().error.is_closed() ? BackchannelError::Kind::CommandChannelClosed
                                                                   : BackchannelError::Kind::CommandChannelFull,
                                 std::move(message)};
    BASE_LOG(warn, kBcTarget, "failed to queue LXMF backchannel send command", {"link_id", base::to_hex(link_id)},
             {"dest", base::to_hex(destination)}, {"error", error.message()});
    return std::unexpected(error);
  }
  BASE_LOG(info, kBcTarget, "routing Direct LXMF message over authenticated backchannel Link",
           {"link_id", base::to_hex(link_id)}, {"dest", base::to_hex(destination)});
  LinkDeliveryEvent event =
      bc_event(message, link_id, destination, 0.05, DeliveryState::Transferring, DeliveryStep::ReusingBackchannel);
  // Counted before the push, so it is the number of sends ahead: with nothing pending the event
  // says 0, while the value returned below says 1.
  event.queued = bc.pending.size();
  event.in_flight = bc.awaiting.size() + 1;
  manager.events.push_back(std::move(event));
  bc.pending.push_back({std::move(message), manager.clock->now_mono(), std::move(reply_rx), std::nullopt,
                        destination, link_id});
  return BackchannelQueued{link_id, destination, bc.pending.size(), bc.awaiting.size() + 1};
}

std::optional<LinkDeliveryOutcome> process_backchannel_result(LinkDeliveryManager& manager,
                                                              const BackchannelKey& key) {
  // Without this, a proof that arrives before the poll has read the reply would find no entry and
  // be lost.
  bc_accept_early_replies(manager, key.link_id);
  auto node = manager.backchannel.awaiting.extract(key);
  // The extraction has removed the entry, so a repeated proof, or one for a key not sent from
  // here, gives nothing.
  if (node.empty()) return std::nullopt;
  const AwaitingBackchannelProof& entry = node.mapped();
  LinkDeliveryEvent event =
      bc_event(entry.message, entry.link_id, entry.destination, 1.0, DeliveryState::Complete, DeliveryStep::Delivered);
  event.representation = entry.representation;
  manager.events.push_back(std::move(event));
  BASE_LOG(info, kBcTarget, "LXMF backchannel delivery proved", {"link_id", base::to_hex(entry.link_id)},
           {"dest", base::to_hex(entry.destination)},
           {"age_secs", bc_secs(bc_age(manager.clock->now_mono(), entry.sent_at))});
  return LinkDelivered{entry.link_id, entry.message.hash};
}

std::optional<LinkDeliveryOutcome> process_backchannel_failure(LinkDeliveryManager& manager,
                                                               const rns::link_service::ResourceFailed& failed) {
  // Kind 1 is fixed because only resources report this failure; a packet ends by its proof, the
  // timeout or a closed link.
  auto node = manager.backchannel.awaiting.extract(BackchannelKey{1, failed.link_id, failed.resource_hash});
  if (node.empty()) return std::nullopt;
  return bc_fail_awaiting(manager, std::move(node.mapped()), failed.reason);
}

// Takes only the event list, so dropping the destination's link is left to the caller. The message
// is moved out of the entry, which must be discarded afterwards.
LinkDeliveryOutcome fail_backchannel_delivery(LinkDeliveryEvents& events, PendingBackchannelSend& send,
                                              std::string_view reason) {
  LinkDeliveryEvent event = bc_event(send.message, send.link_id, send.destination, send.message.progress,
                                     DeliveryState::Failed, DeliveryStep::Failed);
  event.reason = std::string(reason);
  event.link_state = LinkState::Closed;
  events.push_back(std::move(event));
  send.reply.reset();
  return bc_failed(send.link_id, send.destination, std::move(send.message), std::string(reason));
}

void poll_backchannel_deliveries(LinkDeliveryManager& manager, LinkDeliveryOutcomes& outcomes) {
  const base::MonoInstant now = manager.clock->now_mono();
  std::vector<PendingBackchannelSend> pending = std::move(manager.backchannel.pending);
  // A moved-from vector has no specified content, so it is cleared before the unfinished sends go
  // back in, in their old order.
  manager.backchannel.pending.clear();
  for (PendingBackchannelSend& send : pending) {
    if (!bc_take_reply(manager, send, outcomes, now)) manager.backchannel.pending.push_back(std::move(send));
  }
  // Runs after the replies; a send accepted in this same poll has age zero and cannot expire yet.
  bc_expire_proofs(manager, outcomes, now);
}

void register_backchannel(LinkDeliveryManager& manager, const Hash16& link_id, const Hash16& identity_hash,
                          uint64_t interface_id) {
  const Hash16 destination = rns::identity::destination_hash("lxmf.delivery", identity_hash);
  auto& bc = manager.backchannel;
  // The newest link replaces an earlier one for the same destination, so later sends use it. Sends
  // under way keep the link id they were queued with.
  bc.links.insert_or_assign(destination, link_id);
  // Links that no destination names any more leave the map here, whichever way they went.
  std::erase_if(bc.link_interfaces, [&](const auto& entry) {
    return std::none_of(bc.links.begin(), bc.links.end(), [&](const auto& link) { return link.second == entry.first; });
  });
  // Comes after the sweep, which works on the links as they are now. An id of 0 stores no
  // interface.
  if (interface_id != 0) bc.link_interfaces.insert_or_assign(link_id, interface_id);
  BASE_LOG(info, kBcTarget, "registered LXMF delivery backchannel", {"link_id", base::to_hex(link_id)},
           {"dest", base::to_hex(destination)});
}

LinkDeliveryOutcomes close_backchannel_link(LinkDeliveryManager& manager, const Hash16& link_id) {
  BackchannelDeliveries& bc = manager.backchannel;
  // More than one destination may name the same link, so the whole map is searched by value.
  const size_t removed = std::erase_if(bc.links, [&](const auto& entry) { return entry.second == link_id; });
  bc.link_interfaces.erase(link_id);
  LinkDeliveryOutcomes outcomes;
  std::vector<PendingBackchannelSend> pending = std::move(bc.pending);
  bc.pending.clear();
  for (PendingBackchannelSend& send : pending) {
    if (send.link_id != link_id) {
      // Sends on other links go back in the order they had.
      bc.pending.push_back(std::move(send));
      continue;
    }
    outcomes.push_back(fail_backchannel_delivery(manager.events, send, kBcLinkClosed));
  }
  std::vector<BackchannelKey> on_link;
  for (const auto& [key, entry] : bc.awaiting) {
    if (entry.link_id == link_id) on_link.push_back(key);
  }
  // Runs over the collected keys because each step removes an entry from awaiting.
  for (const BackchannelKey& key : on_link) {
    auto node = bc.awaiting.extract(key);
    outcomes.push_back(bc_fail_awaiting(manager, std::move(node.mapped()), std::string(kBcLinkClosed)));
  }
  // Closing a link that carried no backchannel and no sends is not logged.
  if (removed > 0 || !outcomes.empty()) {
    BASE_LOG(debug, kBcTarget, "removed closed LXMF backchannel Link", {"link_id", base::to_hex(link_id)},
             {"removed_backchannels", removed}, {"failed_deliveries", outcomes.size()},
             {"reason", kBcLinkClosed});
  }
  return outcomes;
}

// Sends are counted by destination, not by link, so those still running over an earlier link are
// included. Without a registered link there is no status, even if sends remain.
std::optional<BackchannelStatus> backchannel_status(const LinkDeliveryManager& manager, const Hash16& destination) {
  const BackchannelDeliveries& bc = manager.backchannel;
  const auto found = bc.links.find(destination);
  if (found == bc.links.end()) return std::nullopt;
  BackchannelStatus status{found->second};
  status.pending = static_cast<size_t>(
      std::ranges::count_if(bc.pending, [&](const auto& send) { return send.destination == destination; }));
  status.awaiting_proof = static_cast<size_t>(std::ranges::count_if(
      bc.awaiting, [&](const auto& entry) { return entry.second.destination == destination; }));
  return status;
}

}  // namespace lxmf
