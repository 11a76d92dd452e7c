/*
 * Builds the parts that link-delivery tests share: signed messages of an exact packed size, and a
 * fixture that owns the clock, the inbox and the manager. A test starts a delivery through the
 * fixture, reads the captured commands with the drain helpers, and calls activate to take the
 * session past link establishment. Draining consumes what it reads, so the order of these calls
 * decides which packets a test sees.
 */
#pragma once
// A link-delivery manager on a manual clock and a transport inbox the test reads, with the
// far end of each delivery link played by a responder link.

#include <gtest/gtest.h>

#include <vector>

#include "base/sync/channel.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_transfer.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-link/link_traffic.hpp"

namespace lxmf::link_delivery_testing {

using rns::transport::TransportCommand;
namespace cmd = rns::transport::cmd;

inline rns::identity::SigningKey random_signing_key() {
  base::SecretArray<32> seed;
  rns::crypto::random_fill(seed);
  return rns::identity::SigningKey(seed);
}

// A signed message whose packed form is `packed_size` bytes long.
inline LxmfMessage message_packing_to(size_t packed_size) {
  static const rns::identity::SigningKey key = random_signing_key();
  Hash16 destination, source;
  destination.fill(0xDE);
  source.fill(0x5C);
  LxmfMessage m = new_lxmf_message(destination, source, "", "", DeliveryMethod::Direct);
  // Compression would break the steady link between content length and packed size that the search
  // below relies on.
  m.compress = false;
  const auto packed_length = [&m] {
    // Signed again on every try, because the signature covers the content that has just changed.
    EXPECT_TRUE(sign_lxmf_message(m, key));
    return pack_lxmf_message(m)->size();
  };
  const size_t empty = packed_length();
  // The length prefix of the content can widen as the text grows, so the size is searched for, not
  // computed. If the empty message packed to 110 bytes, a target of 300 would start at 300 - 110 -
  // 8 = 182. Small targets start at 0, which avoids unsigned wraparound.
  for (size_t n = packed_size > empty + 8 ? packed_size - empty - 8 : 0; n < packed_size + 8; ++n) {
    m.content = std::string(n, 'x');
    if (packed_length() == packed_size) break;
  }
  EXPECT_EQ(pack_lxmf_message(m)->size(), packed_size);
  return m;
}

struct DeliveryFixture {
  explicit DeliveryFixture(size_t capacity = 256) : inbox(base::channel<TransportCommand>(capacity)) {
    manager.transport_sender = inbox.first;
    // The manager keeps this address, so a fixture must not be copied or moved once it is built.
    manager.clock = &clock;
    destination.fill(0xDE);
  }

  std::vector<TransportCommand> drain() {
    std::vector<TransportCommand> out;
    while (auto c = inbox.second.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // The packets sent, as raw bytes.
  std::vector<base::Bytes> drain_packets() {
    std::vector<base::Bytes> out;
    for (auto& c : drain()) {
      // Other commands, such as the link registration, are dropped here for good, because drain
      // has already emptied the inbox.
      if (auto* o = std::get_if<cmd::Outbound>(&c)) out.push_back(o->packet.raw);
    }
    return out;
  }

  Hash16 start(LxmfMessage message, uint8_t hops = 1, bool reusable = true,
               std::optional<ByteVec> prepacked = std::nullopt) {
    auto id = start_link_delivery(manager, std::move(message), destination, hops, std::move(prepacked), false,
                                  reusable);
    EXPECT_TRUE(id.has_value());
    // A failed start is recorded as a test failure and yields a zeroed id, which session() will
    // then not find.
    return id.value_or(Hash16{});
  }

  LinkDeliverySession& session(const Hash16& link_id) { return manager.sessions.at(link_id); }

  // Plays the destination: proves the link and activates it on both ends.
  rns::link::Link activate(const Hash16& link_id) {
    LinkDeliverySession& s = session(link_id);
    const base::MonoInstant now = clock.now_mono();
    rns::link::Link responder =
        *rns::link::build_link_proof(s.link.handshake_payload, destination_key, destination, 1, now);
    handle_delivery_link_proof(manager, link_id, responder.handshake_payload, destination_key.public_key());
    EXPECT_EQ(s.state, DeliveryState::Identifying);
    // This empties the inbox, so a test that wants to look at earlier commands has to drain them
    // before calling activate.
    for (const auto& raw : drain_packets()) {
      rns::link::handle_link_rtt(responder, raw.span().subspan(rns::wire::kHeader1Size), now);
    }
    EXPECT_EQ(responder.state, rns::link::LinkState::Active);
    return responder;
  }

  // Declared ahead of manager, which points to it, so it is destroyed after the manager.
  base::ManualClock clock;
  std::pair<base::Sender<TransportCommand>, base::Receiver<TransportCommand>> inbox;
  LinkDeliveryManager manager;
  rns::identity::SigningKey destination_key = random_signing_key();
  Hash16 destination{};
};

}  // namespace lxmf::link_delivery_testing
