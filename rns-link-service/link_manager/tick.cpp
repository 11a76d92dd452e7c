#include "rns-link-service/link_manager/tick.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link-service/link_manager/packets.hpp"
#include "rns-link-service/link_manager/requests.hpp"
#include "rns-link-service/link_manager/resources.hpp"
#include "rns-link/link_traffic.hpp"

namespace rns::link_service {
namespace {

using link::LinkState;
using link::LinkTickAction;
using wire::PacketContext;
using wire::PacketType;

constexpr uint8_t kTickKeepaliveRequest = 0xFF;

// Resends the overdue envelopes of the link's channel; true when one ran out of tries.
bool lm_resend_channel(LinkManager& manager, LinkEntry& entry, base::MonoInstant now) {
  if (!entry.channel) return false;
  protocol::ChannelTickResult result = protocol::channel_tick(*entry.channel, now);
  const Hash16& link_id = entry.link.link_id;
  for (uint16_t sequence : result.exhausted) {
    BASE_LOG(warn, kLinkManagerTarget, "channel packet exceeded max retries", {"link_id", hex_of(link_id)},
             {"sequence", sequence});
  }
  for (auto& resend : result.resend) {
    if (!resend.packet_payload) {
      BASE_LOG(warn, kLinkManagerTarget, "channel packet retry failed", {"link_id", hex_of(link_id)},
               {"sequence", resend.sequence}, {"error", resend.packet_payload.error().message()});
      continue;
    }
    const base::Bytes raw =
        send_link_packet(manager, entry, PacketType::DATA, PacketContext::Channel, *resend.packet_payload);
    const Hash32 packet_hash = wire::packet_hash(raw.span(), wire::HeaderType::Header1);
    protocol::track_channel_packet(*entry.channel, packet_hash, resend.sequence);
    BASE_LOG(debug, kLinkManagerTarget, "channel packet retransmitted", {"link_id", hex_of(link_id)},
             {"sequence", resend.sequence}, {"packet_hash", hex_of(ByteSpan(packet_hash).first(8))});
  }
  return result.teardown();
}

// A transfer in progress is traffic, whether or not a packet came this second.
void lm_keep_transfers_alive(LinkEntry& entry, base::MonoInstant now) {
  if (entry.inbound_resources.empty() && entry.finished_resources.empty() && entry.outbound_resources.empty()) {
    return;
  }
  entry.link.last_inbound = now;
  if (entry.link.state == LinkState::Stale) {
    entry.link.state = LinkState::Active;
    entry.link.stale_since.reset();
  }
}

void lm_send_keepalive(LinkManager& manager, LinkEntry& entry) {
  queue_link_packet(manager, entry, base::Bytes(keepalive_packet(entry.link.link_id)));
  entry.link.tx_bytes += 1;
  entry.link.tx_packets += 1;
}

// Runs the watchdog; true when the link must go.
bool lm_watch_link(LinkManager& manager, LinkEntry& entry, base::MonoInstant now) {
  LinkTickAction action = link::link_tick(entry.link, now);
  const Hash16& link_id = entry.link.link_id;
  switch (action.kind) {
    case LinkTickAction::Kind::Idle:
      return false;
    case LinkTickAction::Kind::SendKeepalive:
      lm_send_keepalive(manager, entry);
      return false;
    case LinkTickAction::Kind::BecameStale:
      if (entry.link.initiator) lm_send_keepalive(manager, entry);
      BASE_LOG(debug, kLinkManagerTarget, "link transitioned to stale", {"link_id", hex_of(link_id)});
      return false;
    case LinkTickAction::Kind::Teardown:
      if (!action.close_payload.empty()) {
        queue_link_packet(manager, entry,
                          base::Bytes(build_link_packet(link_id, PacketType::DATA, PacketContext::LinkClose,
                                                        action.close_payload)));
      }
      BASE_LOG(info, kLinkManagerTarget, "link stale timeout, teardown sent", {"link_id", hex_of(link_id)});
      return true;
    case LinkTickAction::Kind::TimedOut:
      return true;
  }
  return false;
}

}  // namespace

ByteVec keepalive_packet(const Hash16& link_id) {
  return build_link_packet(link_id, PacketType::DATA, PacketContext::Keepalive,
                           ByteSpan(&kTickKeepaliveRequest, 1));
}

void link_manager_tick(LinkManager& manager) {
  collect_request_answers(manager);
  const base::MonoInstant now = manager.clock->now_mono();
  std::vector<Hash16> removals;
  for (auto& [link_id, entry] : manager.links) {
    bool remove = lm_resend_channel(manager, entry, now);
    // The watchdogs first: a transfer they end no longer keeps the link alive.
    run_link_resource_watchdogs(manager, entry, now);
    lm_keep_transfers_alive(entry, now);
    remove = lm_watch_link(manager, entry, now) || remove;
    if (remove) removals.push_back(link_id);
  }
  for (const Hash16& link_id : removals) {
    if (remove_link(manager, link_id, link::LinkCloseReason::Timeout, false)) {
      BASE_LOG(debug, kLinkManagerTarget, "link removed by tick", {"link_id", hex_of(link_id)});
    }
  }
}

}  // namespace rns::link_service
