#pragma once
// Two ends of an established link for the unit tests of link traffic.

#include <chrono>

#include "rns-link/link.hpp"

namespace rns::link::testing {

struct ActivePair {
  Link initiator;
  Link responder;
  identity::SigningKey destination_key;
};

// Runs the whole handshake at `now`; both ends Active with one key.
inline ActivePair active_pair(MonoInstant now, uint8_t hops = 1) {
  base::SecretArray<32> seed;
  crypto::random_fill(seed);
  identity::SigningKey destination_key(seed);
  const Hash16 destination{0x42, 0x43};
  Link initiator = build_link_request(destination, hops, now);
  Link responder = *build_link_proof(initiator.handshake_payload, destination_key, destination, hops, now);
  const ByteVec rtt = *validate_link_proof(initiator, responder.handshake_payload, destination_key.public_key(), now);
  handle_link_rtt(responder, rtt, now);
  return {std::move(initiator), std::move(responder), destination_key};
}

}  // namespace rns::link::testing
