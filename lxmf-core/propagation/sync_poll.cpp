#include "base/log.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/delivery/link_delivery_transfer.hpp"
#include "lxmf-core/propagation/sync.hpp"
#include "lxmf-core/router.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_traffic.hpp"

namespace lxmf {
namespace {

constexpr std::string_view kSyncPollTarget = "lxmf_core::propagation_sync";

using rns::protocol::ResourceAction;
using rns::wire::PacketContext;
using rns::wire::PacketType;
namespace cmd = rns::transport::cmd;

bool sync_deadline_passed(const PropagationSync& sync, base::MonoInstant now) {
  return sync.started_at && sync.sync_step != SyncStep::Idle && now - *sync.started_at > sync.timeout;
}

bool sync_store_is_empty(PropagationSyncContext& ctx) {
  const std::lock_guard lock(ctx.node_mutex);
  return ctx.node.messages.empty();
}

void sync_note_attempt(PropagationSyncContext& ctx, const base::Hash16& peer_hash, double wall_now) {
  const std::lock_guard lock(ctx.node_mutex);
  PropagationPeer& peer = ctx.peers.peers[peer_hash];
  peer.peer_hash = peer_hash;
  peer.last_sync_attempt = wall_now;
}

void sync_open_link(PropagationSync& sync, PropagationSyncContext& ctx, base::MonoInstant now) {
  const base::Hash16 peer_hash = *sync.peer_hash;
  rns::link::Link link = rns::link::build_link_request(peer_hash, 1, now);
  const base::Hash16 link_id = link.link_id;
  if (sync.transport) {
    auto sent = sync.transport->try_send(
        cmd::RegisterDestination{std::string(kPropagationSyncDestinationName), link_id, sync.inbound_sender});
    if (!sent) {
      BASE_LOG(warn, kSyncPollTarget, "failed to register propagation sync destination; sync will fail",
               {"err", transport_send_error_text(sent.error().error)});
    }
  }
  ByteVec raw = rns::wire::pack_packet_header({.packet_type = PacketType::LINKREQUEST, .dest_hash = peer_hash});
  base::append(raw, link.handshake_payload);
  if (sync.transport) (void)sync.transport->try_send(cmd::Outbound{{base::Bytes(std::move(raw)), peer_hash}});
  sync.link = std::move(link);
  sync.link_id = link_id;
  sync.started_at = now;
  sync.sync_step = SyncStep::Establishing;
  sync_note_attempt(ctx, peer_hash, sync.clock->now_timestamp());
}

void sync_poll_idle(PropagationSync& sync, PropagationSyncContext& ctx, base::MonoInstant now) {
  if (!sync.last_attempt) sync.last_attempt = now;
  if (!ctx.enabled || !sync.peer_hash || now - *sync.last_attempt < sync.interval) return;
  if (sync_store_is_empty(ctx)) {
    sync.last_attempt = now;
    return;
  }
  sync_open_link(sync, ctx, now);
}

// The peer's key for its announced cost, found once and kept with the peer.
std::optional<Stamp> sync_peering_key(PropagationSyncContext& ctx, const base::Hash16& peer_hash) {
  uint8_t cost = 0;
  {
    const std::lock_guard lock(ctx.node_mutex);
    const PropagationPeer& peer = ctx.peers.peers[peer_hash];
    if (peer.peering_key) return peer.peering_key;
    cost = peer.peering_cost;
  }
  std::optional<Stamp> key = search_peering_key(peer_hash, ctx.identity.hash(), cost, ctx.search_threads);
  if (!key) return std::nullopt;
  const std::lock_guard lock(ctx.node_mutex);
  PropagationPeer& peer = ctx.peers.peers[peer_hash];
  if (peer.peering_cost == cost) peer.peering_key = key;
  return key;
}

// The peer answers under the id of the packet it received, not of the request's plaintext.
bool sync_send_request(PropagationSync& sync, const rns::link::SentLinkRequest& request) {
  const auto header = delivery_link_header(*sync.link_id, PacketType::DATA, PacketContext::Request);
  ByteVec raw = rns::wire::pack_packet_header(header);
  base::append(raw, request.token);
  const base::Hash32 hash = rns::wire::packet_hash(raw, header.header_type);
  base::Hash16 id;
  std::copy_n(hash.begin(), id.size(), id.begin());
  for (auto& pending : sync.link->pending_requests) {
    if (pending.request_id == request.request_id) pending.request_id = id;
  }
  if (!sync.transport) return false;
  return sync.transport->try_send(cmd::Outbound{{base::Bytes(std::move(raw)), *sync.link_id}}).has_value();
}

void sync_send_offer(PropagationSync& sync, PropagationSyncContext& ctx, const std::vector<base::Hash32>& unhandled,
                     const Stamp& key) {
  size_t count = 0;
  const base::ByteVec data = pack_offer(key, unhandled, sync.link->mdu, count);
  const base::MonoInstant now = sync.clock->now_mono();
  auto request = rns::link::link_request(*sync.link, kOfferPath, data, kOfferRequestTimeout,
                                         sync.clock->now_timestamp(), now);
  if (!request || !sync_send_request(sync, *request)) return fail_propagation_sync(sync);
  sync.offered_ids.assign(unhandled.begin(), unhandled.begin() + static_cast<std::ptrdiff_t>(count));
  {
    const std::lock_guard lock(ctx.node_mutex);
    ctx.peers.peers[*sync.peer_hash].offered += count;
  }
  sync.sync_step = SyncStep::AwaitingResponse;
}

void sync_poll_offering(PropagationSync& sync, PropagationSyncContext& ctx) {
  if (!ctx.enabled || !sync.peer_hash || !sync.link) return fail_propagation_sync(sync);
  std::vector<base::Hash32> unhandled;
  {
    const std::lock_guard lock(ctx.node_mutex);
    unhandled = load_peer_file(ctx.node, ctx.peers, *sync.peer_hash);
  }
  if (unhandled.empty()) {
    sync.sync_step = SyncStep::Complete;
    return;
  }
  const std::optional<Stamp> key = sync_peering_key(ctx, *sync.peer_hash);
  if (!key) return fail_propagation_sync(sync);
  sync_send_offer(sync, ctx, unhandled, *key);
}

// The next queued message (last first) as a resource encrypted with the link key.
bool sync_start_upload(PropagationSync& sync) {
  const std::optional<rns::link::DerivedLinkKey> key = rns::link::link_derived_key(*sync.link);
  if (!key) return false;
  const base::ByteVec transfer = pack_propagation_transfer(sync.clock->now_timestamp(), sync.upload_queue.back());
  bool encryption_failed = false;
  const rns::protocol::ResourceEncryptFn encrypt = [&key, &encryption_failed](base::ByteSpan plain) {
    auto token = rns::link::link_encrypt(*key, plain);
    if (!token) encryption_failed = true;
    return token.value_or(base::ByteVec{});
  };
  auto segment = rns::protocol::build_resource_segment(transfer, false, std::nullopt, encrypt);
  if (!segment || encryption_failed) return false;
  const base::MonoInstant now = sync.clock->now_mono();
  sync.upload_resource.emplace(std::move(*segment), sync.link->rtt.value_or(kDeliveryFallbackRtt), now);
  sync.upload_id = sync.upload_ids.back();
  sync.upload_queue.pop_back();
  sync.upload_ids.pop_back();
  return true;
}

void sync_poll_transferring(PropagationSync& sync) {
  if (!sync.link) return fail_propagation_sync(sync);
  if (!sync.upload_resource) {
    if (sync.upload_queue.empty()) {
      sync.sync_step = SyncStep::Complete;
      return;
    }
    if (!sync_start_upload(sync)) return fail_propagation_sync(sync);
  }
  for (int n = 0; n < kMaxResourceActionsPerPoll && sync.upload_resource; ++n) {
    const ResourceAction action = rns::protocol::advertise_resource(*sync.upload_resource, sync.clock->now_mono());
    if (action.is<ResourceAction::Complete>()) return;  // its proof settles it
    if (!carry_out_sync_resource_action(sync, action)) return;
  }
}

void sync_poll_watchdog(PropagationSync& sync) {
  if (!sync.upload_resource) return;
  const auto actions = rns::protocol::resource_sender_watchdog(*sync.upload_resource, sync.clock->now_mono());
  for (const ResourceAction& action : actions) {
    if (!sync.upload_resource) return;
    carry_out_sync_resource_action(sync, action);
  }
}

void sync_finish(PropagationSync& sync, PropagationSyncContext& ctx, base::MonoInstant now) {
  save_propagation_sync_peer(sync, ctx);
  close_propagation_link(sync);
  sync.last_attempt = now;
  sync.sync_step = SyncStep::Idle;
}

}  // namespace

void poll_propagation_sync(PropagationSync& sync, base::Receiver<rns::transport::DestinationEvent>& inbound,
                           PropagationSyncContext& context) {
  retry_propagation_sync_deregistrations(sync);
  while (auto event = inbound.try_recv()) {
    const auto* packet = std::get_if<rns::transport::InboundPacket>(&*event);
    if (packet) dispatch_propagation_sync_packet(sync, packet->raw.span(), context);
  }
  const base::MonoInstant now = sync.clock->now_mono();
  if (sync_deadline_passed(sync, now)) {
    close_propagation_link(sync);
    sync.sync_step = SyncStep::Failed;
    return;
  }
  switch (sync.sync_step) {
    case SyncStep::Idle:
      return sync_poll_idle(sync, context, now);
    case SyncStep::Offering:
      return sync_poll_offering(sync, context);
    case SyncStep::Transferring:
      sync_poll_watchdog(sync);
      return sync_poll_transferring(sync);
    case SyncStep::Complete:
    case SyncStep::Failed:
      return sync_finish(sync, context, now);
    case SyncStep::Establishing:
    case SyncStep::AwaitingResponse:
      return;
  }
}

}  // namespace lxmf
