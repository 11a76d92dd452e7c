/*
 * Drives one end of a link as its owner would, so that tests can inspect each step. Incoming
 * packets are taken by poll(), sorted by dispatch() on packet type and context, and end up in the
 * public vectors or change the state of `link`; answers the protocol needs at once, such as the
 * round-trip packet or a keep-alive reply, go out from the same call. Packets addressed to the
 * link leave through send_packet(), which keeps the send counters. Nothing runs by itself: time
 * comes from the network's clock, and pump() and run_links() alternate settling, polling and
 * ticking.
 */
#include "tests/harness/link_driver.hpp"

#include <gtest/gtest.h>

#include "rns-wire/packet.hpp"
#include "tests/harness/packets.hpp"

namespace rns::harness {
namespace {

// The first payload byte tells the two apart. Only a request is answered, and only by the end that
// did not initiate, so a reply cannot set off another reply.
constexpr uint8_t kKeepaliveRequest = 0xFF;
constexpr uint8_t kKeepaliveReply = 0xFE;

// Keeps the leading bytes, as many as a Hash16 holds.
Hash16 truncated(const Hash32& full) {
  Hash16 out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

}  // namespace

LinkEnd::LinkEnd(TestNetwork& net, Node& node, Endpoint& events, rns::link::Link link)
    : link(std::move(link)), net_(net), node_(node), events_(events) {}

base::MonoInstant LinkEnd::now() const { return net_.clock()->now_mono(); }

// The endpoint and the registration come before the request goes out, so the node already knows
// the link id when the proof comes back.
std::unique_ptr<LinkEnd> LinkEnd::initiate(TestNetwork& net, Node& node, uint64_t interface_id,
                                           const Hash16& destination, const crypto::Key32& destination_ed25519,
                                           uint8_t hops) {
  rns::link::Link link = rns::link::build_link_request(destination, hops, net.clock()->now_mono());
  Endpoint& events = node.add_link_endpoint(link.link_id);
  node.send(transport::cmd::RegisterLink{link.link_id, destination, interface_id, hops, 0, true});
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<LinkEnd> end(new LinkEnd(net, node, events, std::move(link)));
  end->destination_ed25519_ = destination_ed25519;
  // The request is addressed to the destination, not to the link id, so it is packed here and
  // bypasses send_packet() and its counters.
  wire::PacketHeader header;
  header.packet_type = wire::PacketType::LINKREQUEST;
  header.dest_hash = destination;
  ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, end->link.handshake_payload);
  node.send_packet(raw);
  return end;
}

// The new end reads its events from the destination's endpoint, which other links may share;
// poll() therefore filters by link id. `refusal` is written only when the proof cannot be built.
std::unique_ptr<LinkEnd> LinkEnd::accept(TestNetwork& net, Node& node, Endpoint& destination,
                                         const transport::LinkRequest& request,
                                         std::optional<rns::link::LinkError>* refusal) {
  const wire::PacketHeader header = header_of(request.raw);
  auto signing_key = identity::clone_signing_key(*destination.identity);
  auto built = rns::link::build_link_proof(payload_of(request.raw), *signing_key, destination.hash(), header.hops,
                                      net.clock()->now_mono());
  if (!built) {
    if (refusal != nullptr) *refusal = built.error();
    return nullptr;
  }
  std::unique_ptr<LinkEnd> end(new LinkEnd(net, node, destination, std::move(*built)));
  end->link.hops = header.hops;
  end->send_packet(wire::PacketType::PROOF, wire::PacketContext::Lrproof, end->link.handshake_payload, false);
  node.send(transport::cmd::RegisterLink{end->link.link_id, destination.hash(), request.interface_id, header.hops,
                                         header.hops, false});
  return end;
}

// The counters take the payload size without the header. The raw packet is returned because
// callers need its bytes, for instance to derive a request id from its hash.
ByteVec LinkEnd::send_packet(wire::PacketType type, wire::PacketContext context, base::ByteSpan payload,
                             bool counts_as_outbound) {
  wire::PacketHeader header;
  header.destination_type = wire::DestinationType::LINK;
  header.packet_type = type;
  header.context = context;
  header.dest_hash = link.link_id;
  ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, payload);
  link.tx_bytes += payload.size();
  link.tx_packets += 1;
  if (counts_as_outbound) link.last_outbound = now();
  node_.send_packet(raw);
  return raw;
}

// False before the handshake has given a key, or when encryption fails; nothing is sent then.
bool LinkEnd::send_encrypted(wire::PacketContext context, base::ByteSpan plaintext) {
  if (!link.derived_key) return false;
  auto token = rns::link::link_encrypt(*link.derived_key, plaintext);
  if (!token) return false;
  send_packet(wire::PacketType::DATA, context, *token);
  return true;
}

// Time, state and counters move together here: traffic on a Stale link makes it Active again and
// clears `stale_since`, while other states stay as they are.
void LinkEnd::note_inbound(size_t length) {
  link.last_inbound = now();
  if (link.state == rns::link::LinkState::Stale) {
    link.state = rns::link::LinkState::Active;
    link.stale_since.reset();
  }
  link.rx_bytes += length;
  link.rx_packets += 1;
}

void LinkEnd::poll() {
  for (auto& packet : events_.take<transport::InboundPacket>()) {
    const wire::PacketHeader header = header_of(packet.raw);
    if (header.dest_hash != link.link_id) continue;  // another link of the same destination
    received.push_back(packet.raw);
    dispatch(packet.raw);
  }
}

void LinkEnd::dispatch(const base::Bytes& raw) {
  const wire::PacketHeader header = header_of(raw);
  const base::ByteSpan payload = payload_of(raw);
  // Proofs branch off before the switch, because a packet proof carries context None and would
  // otherwise be taken for encrypted data.
  if (header.packet_type == wire::PacketType::PROOF) return on_proof(header, payload);
  switch (header.context) {
    // This case and the next two only count the traffic and leave the rest to the link operation;
    // they do not go through note_inbound(), so a close does not first turn a Stale link Active.
    case wire::PacketContext::Lrrtt:
      link.rx_bytes += payload.size();
      link.rx_packets += 1;
      (void)rns::link::handle_link_rtt(link, payload, now());
      return;
    case wire::PacketContext::LinkIdentify:
      link.rx_bytes += payload.size();
      link.rx_packets += 1;
      if (auto identity = rns::link::handle_link_identify(link, payload)) peer_identity = *identity;
      return;
    case wire::PacketContext::LinkClose:
      link.rx_bytes += payload.size();
      link.rx_packets += 1;
      // The handler stands first so that it runs each time; the flag, once true, stays true.
      closed_by_peer = rns::link::handle_link_close(link, payload) || closed_by_peer;
      return;
    case wire::PacketContext::Keepalive:
      note_inbound(payload.size());
      return on_keepalive(payload);
    default:
      note_inbound(payload.size());
      return on_data(header.context, payload, raw);
  }
}

void LinkEnd::on_proof(const wire::PacketHeader& header, base::ByteSpan payload) {
  if (header.context == wire::PacketContext::Lrproof) {
    if (!link.initiator || !destination_ed25519_) return;
    // On success the result is the payload of the round-trip packet, which goes straight back to
    // the peer. A failed check is recorded and nothing is sent.
    auto rtt = rns::link::validate_link_proof(link, payload, *destination_ed25519_, now());
    if (!rtt) {
      proof_errors.push_back(rtt.error());
      return;
    }
    send_packet(wire::PacketType::DATA, wire::PacketContext::Lrrtt, *rtt);
    return;
  }
  link.last_inbound = now();
  // A packet proof is 32 bytes of packet hash followed by a 64-byte Ed25519 signature over that
  // hash, 96 in all.
  if (payload.size() != 96 || !link.peer_ed25519_public) return;
  crypto::Signature signature;
  std::copy_n(payload.begin() + 32, signature.size(), signature.begin());
  if (!crypto::ed25519_verify(*link.peer_ed25519_public, payload.first(32), signature)) return;
  Hash32 hash;
  std::copy_n(payload.begin(), hash.size(), hash.begin());
  proven.push_back(hash);
  link.last_proof = now();
}

void LinkEnd::on_keepalive(base::ByteSpan payload) {
  ++keepalives_received;
  if (!link.initiator && !payload.empty() && payload[0] == kKeepaliveRequest) {
    const uint8_t reply = kKeepaliveReply;
    send_packet(wire::PacketType::DATA, wire::PacketContext::Keepalive, base::ByteSpan(&reply, 1), false);
  }
}

// A payload that cannot be unpacked or decrypted leaves no entry in the result vectors.
void LinkEnd::on_data(wire::PacketContext context, base::ByteSpan payload, const base::Bytes& raw) {
  if (context == wire::PacketContext::Request) {
    auto request = rns::link::unpack_link_request(link, payload);
    if (!request) return;
    // The id is taken from the whole raw packet, matching what send_request() computes on the
    // other side.
    request->request_id = truncated_hash_of(raw);  // responses name the request packet
    requests.push_back(std::move(*request));
  } else if (context == wire::PacketContext::Response) {
    auto response = rns::link::decrypt_link_response(link, payload, now());
    if (response) responses.push_back(std::move(*response));
  } else if (context == wire::PacketContext::None && link.derived_key) {
    if (auto plain = rns::link::link_decrypt(*link.derived_key, payload)) {
      data.push_back(std::move(*plain));
      // Pushed together with `data`, so equal indexes belong together until a test clears one of
      // them.
      data_packets.push_back(raw.to_vec());
    }
  }
}

// The link operation decides and this method only sends. A teardown without a close payload sends
// nothing, and the action is returned either way.
rns::link::LinkTickAction LinkEnd::tick() {
  rns::link::LinkTickAction action = rns::link::link_tick(link, now());
  if (action.kind == rns::link::LinkTickAction::Kind::SendKeepalive) {
    const uint8_t request = kKeepaliveRequest;
    // A keep-alive is no outbound traffic: it must not keep the link from going stale.
    send_packet(wire::PacketType::DATA, wire::PacketContext::Keepalive, base::ByteSpan(&request, 1), false);
  } else if (action.kind == rns::link::LinkTickAction::Kind::Teardown && !action.close_payload.empty()) {
    send_packet(wire::PacketType::DATA, wire::PacketContext::LinkClose, action.close_payload);
  }
  return action;
}

bool LinkEnd::send_identify(const identity::Identity& identity) {
  auto signing_key = identity::clone_signing_key(identity);
  if (!signing_key) return false;
  auto token = rns::link::link_identify(link, identity.public_key(), *signing_key);
  if (!token) return false;
  send_packet(wire::PacketType::DATA, wire::PacketContext::LinkIdentify, *token);
  return true;
}

std::optional<Hash16> LinkEnd::send_request(std::string_view path, base::ByteSpan data,
                                            std::chrono::seconds timeout) {
  auto sent = rns::link::link_request(link, path, data, timeout, net_.now(), now());
  if (!sent) return std::nullopt;
  // The id is a hash of the packed packet, so it exists only after sending. It is then written
  // into the newest pending entry, the one link_request() has just added.
  const ByteVec raw = send_packet(wire::PacketType::DATA, wire::PacketContext::Request, sent->token);
  const Hash16 id = truncated(hash_of(raw));
  link.pending_requests.back().request_id = id;  // the responder answers under the packet's id
  return id;
}

bool LinkEnd::respond(const Hash16& request_id, base::ByteSpan data) {
  return send_encrypted(wire::PacketContext::Response,
                        rns::link::pack_link_response(request_id, rns::link::msgpack_value_from_bytes(data)));
}

// Unlike send_encrypted(), this gives the raw packet, whose hash a test can look up in `proven`.
std::optional<ByteVec> LinkEnd::send_data(base::ByteSpan plaintext) {
  if (!link.derived_key) return std::nullopt;
  auto token = rns::link::link_encrypt(*link.derived_key, plaintext);
  if (!token) return std::nullopt;
  return send_packet(wire::PacketType::DATA, wire::PacketContext::None, *token);
}

bool LinkEnd::prove(base::ByteSpan packet) {
  auto proof = rns::link::link_prove_packet(link, hash_of(packet));
  if (!proof) return false;
  send_packet(wire::PacketType::PROOF, wire::PacketContext::None, *proof);
  return true;
}

// The close payload is built before the link is closed locally; without one, the link closes with
// no word to the peer.
void LinkEnd::close() {
  if (auto payload = rns::link::link_close_payload(link)) {
    send_packet(wire::PacketType::DATA, wire::PacketContext::LinkClose, *payload);
  }
  rns::link::close_link(link, rns::link::LinkCloseReason::InitiatorClosed);
}

// Progress is measured by the growth of `received`. A keep-alive request takes three rounds: the
// request arrives, the reply arrives, and a round with nothing new ends the loop. The limit of 16
// rounds stops ends that keep answering each other.
void pump(TestNetwork& net, std::initializer_list<LinkEnd*> ends) {
  for (int round = 0; round < 16; ++round) {
    net.settle();
    size_t before = 0;
    for (LinkEnd* end : ends) before += end->received.size();
    for (LinkEnd* end : ends) end->poll();
    size_t after = 0;
    for (LinkEnd* end : ends) after += end->received.size();
    if (after == before) return;
  }
}

void run_links(TestNetwork& net, std::initializer_list<LinkEnd*> ends, base::MonoDuration duration) {
  while (duration > base::MonoDuration::zero()) {
    // The last step may be shorter: 2.5 s runs as 1 s, 1 s and 0.5 s, with three ticks per end. A
    // zero or negative duration does nothing.
    const base::MonoDuration step = std::min<base::MonoDuration>(duration, std::chrono::seconds(1));
    net.advance(step);
    duration -= step;
    // All ends tick before pumping, so whatever the watchdogs send is delivered and answered
    // before the clock moves again.
    for (LinkEnd* end : ends) end->tick();
    pump(net, ends);
  }
}

}  // namespace rns::harness
