#pragma once
// One end of a link on a harness node, driven the way a link owner drives it: it builds and
// sends the packets, registers the link with the transport, feeds what arrives to the link
// operations and runs the watchdog on the network's manual clock.
//
//   auto a_end = LinkEnd::initiate(net, a, at.interface_on(a), dest_b.hash(), dest_b.identity->ed25519_public(), 2);
//   net.settle();
//   auto b_end = LinkEnd::accept(net, b, dest_b, dest_b.take<transport::LinkRequest>().at(0));
//   pump(net, {&*a_end, &*b_end});          // proof, RTT: both ends Active
//   auto id = a_end->send_request("/echo", payload);
//   pump(net, {&*a_end, &*b_end});
//   b_end->respond(b_end->requests.at(0).request_id, reply);

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "rns-link/link.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-transport/events.hpp"
#include "tests/harness/network.hpp"

namespace rns::harness {

class LinkEnd {
 public:
  // Builds the link request, registers the link on `node` and sends the request.
  static std::unique_ptr<LinkEnd> initiate(TestNetwork& net, Node& node, uint64_t interface_id,
                                           const Hash16& destination, const crypto::Key32& destination_ed25519,
                                           uint8_t hops);
  // Answers a link request that reached `destination`: sends the proof, registers the link.
  // Nothing when the request is refused (its error is in `refusal`).
  static std::unique_ptr<LinkEnd> accept(TestNetwork& net, Node& node, Endpoint& destination,
                                         const transport::LinkRequest& request,
                                         std::optional<rns::link::LinkError>* refusal = nullptr);

  // Feeds every packet that arrived for this link to the link operations.
  void poll();
  // Runs the watchdog once and sends what it asks for.
  rns::link::LinkTickAction tick();

  // LINKIDENTIFY with `identity` (initiator only); false when nothing could be sent.
  bool send_identify(const identity::Identity& identity);
  // A request; gives the request id the responder will answer with.
  std::optional<Hash16> send_request(std::string_view path, base::ByteSpan data,
                                     std::chrono::seconds timeout = std::chrono::seconds(15));
  // The response to a received request.
  bool respond(const Hash16& request_id, base::ByteSpan data);
  // Encrypted data with context None; gives the raw packet sent.
  std::optional<ByteVec> send_data(base::ByteSpan plaintext);
  // The proof of a received packet, addressed to the link.
  bool prove(base::ByteSpan packet);
  // Tells the peer, then closes the link.
  void close();

  rns::link::Link link;
  // What arrived, by kind, for the test to inspect and clear.
  std::vector<rns::link::UnpackedLinkRequest> requests;
  std::vector<rns::link::LinkResponse> responses;
  std::vector<ByteVec> data;              // decrypted payloads of context None
  std::vector<ByteVec> data_packets;      // the raw packets they came in
  std::vector<Hash32> proven;             // hashes of sent packets whose proof checked out
  std::vector<base::Bytes> received;      // every raw packet taken for this link
  std::vector<rns::link::LinkError> proof_errors;
  std::optional<std::array<uint8_t, 64>> peer_identity;
  size_t keepalives_received = 0;
  bool closed_by_peer = false;

 private:
  LinkEnd(TestNetwork& net, Node& node, Endpoint& events, rns::link::Link link);

  void dispatch(const base::Bytes& raw);
  void on_proof(const wire::PacketHeader& header, base::ByteSpan payload);
  void on_keepalive(base::ByteSpan payload);
  void on_data(wire::PacketContext context, base::ByteSpan payload, const base::Bytes& raw);
  // Marks inbound traffic: last_inbound, Stale back to Active, counters.
  void note_inbound(size_t length);
  // Packs a link packet around `payload` and hands it to the node; gives the raw packet.
  ByteVec send_packet(wire::PacketType type, wire::PacketContext context, base::ByteSpan payload,
                      bool counts_as_outbound = true);
  bool send_encrypted(wire::PacketContext context, base::ByteSpan plaintext);
  base::MonoInstant now() const;

  TestNetwork& net_;
  Node& node_;
  Endpoint& events_;
  std::optional<crypto::Key32> destination_ed25519_;
};

// Polls the ends, settles the network and polls again until nothing more arrives.
void pump(TestNetwork& net, std::initializer_list<LinkEnd*> ends);
// Moves time forward second by second; each second the ends tick and are pumped.
void run_links(TestNetwork& net, std::initializer_list<LinkEnd*> ends, base::MonoDuration duration);

}  // namespace rns::harness
