/*
 * Takes a call command from a free line to a queued link request, in two steps with the resolver
 * task running in between. start_dial records the dial in pending_dial and spawns the resolver;
 * handle_dial_result accepts the answer only when it matches that record, clears it and opens the
 * link. Opening makes the call active in the engine, queues the link request with the transport
 * and keeps the link in pending_outgoing. A failed lookup or link request ends in a DialFailed
 * event, while a command refused because the line is taken only publishes an error.
 */
#include "lxst-telephony/dial/outgoing.hpp"

#include <algorithm>
#include <utility>

#include "base/sync/task.hpp"
#include "lxst-core/link_packets.hpp"
#include "lxst-telephony/dial/resolver.hpp"
#include "lxst-telephony/service/publish.hpp"
#include "rns-wire/packet.hpp"

namespace lxst::telephony {

namespace {

using OgErrorKind = TelephonyError::Kind;

// Covers the engine's busy flag and an active call, but not a dial still being resolved;
// start_dial checks pending_dial itself.
bool og_line_taken(const TelephonyService& service) { return service.engine.busy || service.engine.call.has_value(); }

base::ByteVec og_link_request_packet(const rns::link::Link& link) {
  rns::wire::PacketHeader header;
  header.packet_type = rns::wire::PacketType::LINKREQUEST;
  header.dest_hash = link.destination_hash;
  base::ByteVec raw = rns::wire::pack_packet_header(header);
  base::append(raw, link.handshake_payload);
  return raw;
}

// Changes no call state, so it fits only failures that come before start_outgoing_call; later ones
// must also undo the call.
asio::awaitable<void> og_failed(TelephonyService& service, TelephonyError error, Hash16 destination) {
  {
    TelephonyEvent published = event::DialFailed{error.message(), destination};
    co_await publish(service, std::move(published));
  }
}

// Registers the link's packet channel and sends the request; the link waits for its proof.
std::expected<OutgoingCallLink, TelephonyError> og_send_request(TelephonyService& service, rns::link::Link link) {
  auto [packets_tx, packets_rx] = base::channel<rns::transport::DestinationEvent>(kCallLinkPacketCapacity);
  // The link id is registered as a destination before the request is queued, so that the channel
  // is in place when the proof comes back.
  auto registered = service.core.transport.try_send(
      rns::transport::cmd::RegisterDestination{"lxst.telephony", link.link_id, std::move(packets_tx)});
  if (!registered) return std::unexpected(transport_queue_error(registered.error().error));
  auto sent = queue_outbound(service.core.transport, og_link_request_packet(link), link.destination_hash);
  // A registration without a request would be left behind, so it is withdrawn before the error is
  // returned.
  if (!sent) {
    (void)service.core.transport.try_send(rns::transport::cmd::DeregisterDestination{link.link_id});
    return std::unexpected(transport_queue_error(sent.error()));
  }
  return OutgoingCallLink{std::move(link), std::move(packets_rx)};
}

asio::awaitable<void> og_open_link(TelephonyService& service, const DialPeer& peer, const DialResult& result) {
  const Hash16 destination_hash = telephony_destination_hash(result.destination);
  if (auto asked = service.core.transport.try_send(rns::transport::cmd::RequestPath{destination_hash}); !asked) {
    co_await og_failed(service, transport_queue_error(asked.error().error), result.destination);
    co_return;
  }
  // A hop count of 0 is raised to 1 for the link; 3 stays 3.
  rns::link::Link link = rns::link::build_link_request(destination_hash, std::max<uint8_t>(peer.hops, 1), service.now());
  rns::crypto::Key32 signing_key;
  // The signing key is the second half of the 64-byte public key, bytes 32 to 63.
  std::copy_n(peer.public_key.begin() + 32, signing_key.size(), signing_key.begin());
  link.peer_ed25519_public = signing_key;
  // The line was free when the dial began, but an incoming caller may have become the active call
  // while the resolver ran. Nothing suspends between this check and start_outgoing_call, so its
  // answer still holds there.
  if (og_line_taken(service)) {
    co_await og_failed(service, TelephonyError::of(OgErrorKind::LineBusy), result.destination);
    co_return;
  }
  // Copied because the link is moved away below, while its id is still needed for the cleanup, the
  // map key and the event.
  const Hash16 link_id = link.link_id;
  start_outgoing_call(service.engine, link_id, result.destination, result.profile);
  auto requested = og_send_request(service, std::move(link));
  if (!requested) {
    // Without its request the call could never be answered, and it would hold the line for good.
    service.engine.call.reset();
    service.engine.call_links.erase(link_id);
    std::vector<TelephonyEvent> events{event::DialFailed{requested.error().message(), result.destination}};
    for (TelephonyEvent& detached : service.update_deadline()) events.push_back(std::move(detached));
    // The snapshot is taken after the reset, so it reports no call.
    events.emplace_back(event::CallStateChanged{call_snapshot(service.engine)});
    co_await publish_all(service, std::move(events));
    co_return;
  }
  service.pending_outgoing.insert_or_assign(link_id, std::move(*requested));
  std::vector<TelephonyEvent> events = service.update_deadline();
  events.emplace_back(event::DialLinkRequested{link_id, result.destination});
  events.emplace_back(event::CallStateChanged{call_snapshot(service.engine)});
  co_await publish_all(service, std::move(events));
}

}  // namespace

asio::awaitable<void> start_dial(TelephonyService& service, command::Call call) {
  if (og_line_taken(service) || service.pending_dial) {
    co_await publish_error(service, TelephonyError::of(OgErrorKind::LineBusy));
    co_return;
  }
  // Set before the first suspension, so that a second Call handled while the event is being
  // published is refused as busy.
  service.pending_dial = PendingDial{call.profile, call.destination};
  TelephonyEvent published = event::DialStarted{call.destination};
  const bool delivered = co_await publish(service, std::move(published));
  if (!delivered) co_return;
  ResolverInput input{call.discovery_timeout, service.core.transport, service.dial_tx, call.destination, call.profile};
  base::spawn(service.executor, run_call_resolver(std::move(input), service.timers), "call resolver");
}

asio::awaitable<void> handle_dial_result(TelephonyService& service, DialResult result) {
  const auto& pending = service.pending_dial;
  // A result that doesn't match leaves the record alone: with profile 2 and destination A pending,
  // a result for profile 2 and destination B is dropped and A's dial goes on waiting.
  if (!pending || pending->profile != result.profile || pending->destination != result.destination) co_return;
  service.pending_dial.reset();
  if (!result.outcome) {
    co_await og_failed(service, result.outcome.error(), result.destination);
    co_return;
  }
  co_await og_open_link(service, *result.outcome, result);
}

}  // namespace lxst::telephony
