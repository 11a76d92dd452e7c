#include <algorithm>

#include "base/log.hpp"
#include "lxmf-core/propagation/sync.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_traffic.hpp"

namespace lxmf {
namespace {

constexpr std::string_view kSyncTarget = "lxmf_core::propagation_sync";

using rns::protocol::ResourceAction;
using rns::wire::PacketContext;
using rns::wire::PacketType;

struct SyncPacket {
  rns::wire::PacketHeader header;
  base::ByteSpan raw;
  base::ByteSpan payload;
};

std::optional<base::ByteVec> sync_decrypt(const PropagationSync& sync, base::ByteSpan payload) {
  if (!sync.link || !sync.link->derived_key) return std::nullopt;
  auto plain = rns::link::link_decrypt(*sync.link->derived_key, payload);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// Records what the peer has handled; its file is written once, as the round ends.
void sync_note_handled(PropagationSync& sync, PropagationSyncContext& ctx, const base::Hash16& peer_hash,
                       const std::vector<base::Hash32>& ids, uint64_t delivered) {
  const std::lock_guard lock(ctx.node_mutex);
  PropagationPeer& peer = ctx.peers.peers[peer_hash];
  peer.peer_hash = peer_hash;
  peer.handled_ids.insert(ids.begin(), ids.end());
  peer.accepted += delivered;
  sync.peer_file_unsaved = true;
}

}  // namespace

bool carry_out_sync_resource_action(PropagationSync& sync, const ResourceAction& action) {
  if (const auto* adv = action.get<ResourceAction::SendAdvertisement>()) {
    return send_propagation_link_data(sync, adv->payload, PacketContext::ResourceAdv);
  }
  if (const auto* part = action.get<ResourceAction::SendPart>()) {
    return send_propagation_sync_packet(sync, PacketType::DATA, PacketContext::Resource, part->part.span());
  }
  if (const auto* hmu = action.get<ResourceAction::SendHmu>()) {
    return send_propagation_link_data(sync, hmu->payload, PacketContext::ResourceHmu);
  }
  if (action.is<ResourceAction::Failed>()) {
    fail_propagation_sync(sync);
    return false;
  }
  if (const auto* cancel = action.get<ResourceAction::SendCancel>()) {
    send_propagation_link_data(sync, cancel->resource_hash, PacketContext::ResourceIcl);
    fail_propagation_sync(sync);
    return false;
  }
  return false;
}

namespace {

void sync_on_link_proof(PropagationSync& sync, const SyncPacket& p, PropagationSyncContext& ctx) {
  if (sync.sync_step != SyncStep::Establishing || !ctx.enabled || !sync.peer_hash) return;
  const std::optional<rns::crypto::Key32> key = ctx.known_key ? ctx.known_key(*sync.peer_hash) : std::nullopt;
  if (!key) return;
  auto rtt = rns::link::validate_link_proof(*sync.link, p.payload, *key, sync.clock->now_mono());
  if (!rtt) return;  // not the peer's proof: keep waiting for it until the sync times out
  send_propagation_sync_packet(sync, PacketType::DATA, PacketContext::Lrrtt, *rtt);
  // The peer answers offers only from identified links.
  const std::optional<rns::identity::SigningKey> signing = rns::identity::clone_signing_key(ctx.identity);
  if (!signing) return fail_propagation_sync(sync);
  auto identify = rns::link::link_identify(*sync.link, ctx.identity.public_key(), *signing);
  if (!identify) return fail_propagation_sync(sync);
  send_propagation_sync_packet(sync, PacketType::DATA, PacketContext::LinkIdentify, *identify);
  sync.sync_step = SyncStep::Offering;
}

void sync_on_resource_proof(PropagationSync& sync, const SyncPacket& p, PropagationSyncContext& ctx) {
  if (!sync.upload_resource || p.payload.size() < 64) return;
  if (!rns::protocol::apply_resource_proof(*sync.upload_resource, p.payload)) return;
  if (sync.upload_id && sync.peer_hash) sync_note_handled(sync, ctx, *sync.peer_hash, {*sync.upload_id}, 1);
  sync.upload_resource.reset();
  sync.upload_id.reset();
}

void sync_on_resource_request(PropagationSync& sync, const SyncPacket& p) {
  if (!sync.upload_resource) return;
  const std::optional<base::ByteVec> plain = sync_decrypt(sync, p.payload);
  if (!plain) return;
  const base::Hash32 request_hash = rns::wire::packet_hash(p.raw, p.header.header_type);
  const auto actions =
      rns::protocol::answer_pushed_request(*sync.upload_resource, request_hash, *plain, sync.clock->now_mono());
  for (const ResourceAction& action : actions) {
    if (!sync.upload_resource) return;
    carry_out_sync_resource_action(sync, action);
  }
}

void sync_on_resource_hmu(PropagationSync& sync, const SyncPacket& p) {
  if (!sync.upload_resource) return;
  const std::optional<base::ByteVec> plain = sync_decrypt(sync, p.payload);
  if (!plain) return;
  rns::protocol::apply_request_feedback(*sync.upload_resource, *plain, sync.clock->now_mono());
}

// The 32-byte ids the peer wants, and the offered ones it already has.
void sync_on_wanted(PropagationSync& sync, PropagationSyncContext& ctx, const std::vector<base::Hash32>& wanted) {
  std::vector<base::Hash32> had;
  for (const base::Hash32& id : sync.offered_ids) {
    if (std::ranges::find(wanted, id) == wanted.end()) had.push_back(id);
  }
  if (!had.empty() && sync.peer_hash) sync_note_handled(sync, ctx, *sync.peer_hash, had, 0);
  if (wanted.empty()) {
    sync.sync_step = SyncStep::Complete;
    return;
  }
  collect_unhandled_for_peer(sync, ctx.node, ctx.node_mutex, wanted);
}

std::vector<base::Hash32> sync_offered_subset(const PropagationSync& sync, const PropagationAnswer& answer) {
  std::vector<base::Hash32> wanted;
  for (const base::ByteVec& bytes : answer.ids) {
    if (bytes.size() != 32) continue;
    base::Hash32 id;
    std::ranges::copy(bytes, id.begin());
    // Only what was offered: a peer cannot pull other stored messages out of this node.
    if (std::ranges::find(sync.offered_ids, id) != sync.offered_ids.end() &&
        std::ranges::find(wanted, id) == wanted.end()) {
      wanted.push_back(id);
    }
  }
  return wanted;
}

void sync_on_response(PropagationSync& sync, const SyncPacket& p, PropagationSyncContext& ctx) {
  if (sync.sync_step != SyncStep::AwaitingResponse) return;
  auto response = rns::link::decrypt_link_response(*sync.link, p.payload, sync.clock->now_mono());
  if (!response || !response->matched || !ctx.enabled) return;
  const PropagationAnswer answer = parse_propagation_response(response->data);
  BASE_LOG(debug, kSyncTarget, "propagation peer answered the offer", {"kind", static_cast<int>(answer.kind)},
           {"ids", answer.ids.size()}, {"offered", sync.offered_ids.size()});
  switch (answer.kind) {
    case PropagationAnswer::Kind::Accepted:
      return sync_on_wanted(sync, ctx, sync.offered_ids);
    case PropagationAnswer::Kind::Nothing:
      return sync_on_wanted(sync, ctx, {});
    case PropagationAnswer::Kind::Ids:
      return sync_on_wanted(sync, ctx, sync_offered_subset(sync, answer));
    case PropagationAnswer::Kind::Error:
    case PropagationAnswer::Kind::Unrecognised:
      BASE_LOG(debug, kSyncTarget, "propagation peer refused the offer", {"code", answer.code});
      return fail_propagation_sync(sync);
  }
}

void sync_on_link_close(PropagationSync& sync, const SyncPacket& p) {
  if (!rns::link::handle_link_close(*sync.link, p.payload)) return;
  fail_propagation_sync(sync);
}

void sync_dispatch_data(PropagationSync& sync, const SyncPacket& p, PropagationSyncContext& ctx) {
  switch (p.header.context) {
    case PacketContext::ResourceReq:
      return sync_on_resource_request(sync, p);
    case PacketContext::ResourceHmu:
      return sync_on_resource_hmu(sync, p);
    case PacketContext::Response:
      return sync_on_response(sync, p, ctx);
    case PacketContext::LinkClose:
      return sync_on_link_close(sync, p);
    default:
      return;
  }
}

}  // namespace

void dispatch_propagation_sync_packet(PropagationSync& sync, base::ByteSpan raw, PropagationSyncContext& ctx) {
  auto parsed = rns::wire::parse_packet_header(raw);
  if (!parsed || !sync.link || !sync.link_id || parsed->header.dest_hash != *sync.link_id) return;
  const SyncPacket p{parsed->header, raw, raw.subspan(parsed->header_len)};
  if (p.header.packet_type == PacketType::PROOF) {
    if (p.header.context == PacketContext::Lrproof || p.header.context == PacketContext::None) {
      return sync_on_link_proof(sync, p, ctx);
    }
    if (p.header.context == PacketContext::ResourcePrf) sync_on_resource_proof(sync, p, ctx);
    return;
  }
  if (p.header.packet_type == PacketType::DATA) sync_dispatch_data(sync, p, ctx);
}

}  // namespace lxmf
