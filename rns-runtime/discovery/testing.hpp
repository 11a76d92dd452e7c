#pragma once
// Test pieces for discovery: a cheap stamp scheme and the announce a transport would hand to
// its discovery receiver.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/announce.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/discovery/stamp_provider.hpp"
#include "rns-transport/events.hpp"
#include "rns-wire/packet.hpp"

namespace rns::runtime::discovery_testing {

inline constexpr uint8_t kFakeStampValue = 20;

// A stamp is SHA-256 of the info hash it was made for: a receiver accepts it only when both
// sides hashed the same record. Counts searches and remembers the thread of the last one.
class HashStamps final : public transport::discovery::StampProvider {
 public:
  std::optional<base::ByteVec> generate(base::ByteSpan material, uint8_t) const override {
    ++searches;
    search_thread = std::this_thread::get_id();
    base::Hash32 digest = crypto::full_hash(material);
    base::ByteVec stamp(digest.begin(), digest.end());
    if (stamp_size) stamp.resize(*stamp_size);
    return stamp;
  }
  uint8_t value(base::ByteSpan material, base::ByteSpan stamp) const override {
    base::Hash32 digest = crypto::full_hash(material);
    return std::equal(stamp.begin(), stamp.end(), digest.begin(), digest.end()) ? kFakeStampValue : 0;
  }
  bool validate(base::ByteSpan material, base::ByteSpan stamp, uint8_t required) const override {
    return required == 0 || value(material, stamp) >= required;
  }

  std::optional<size_t> stamp_size;
  mutable std::atomic<int> searches{0};
  mutable std::atomic<std::thread::id> search_thread{};
};

// The announce as the transport hands it to the discovery receiver after its own checks.
inline transport::ReceivedAnnounce received_from(const transport::OutboundPacket& packet) {
  auto parsed = wire::parse_packet_header(packet.raw.span());
  EXPECT_TRUE(parsed);
  auto data = identity::unpack_announce(packet.raw.span().subspan(parsed->header_len), parsed->header.context_flag);
  EXPECT_TRUE(data);
  auto announcer = identity::validate_announce(*data, parsed->header.dest_hash);
  EXPECT_TRUE(announcer) << announcer.error().message();
  EXPECT_EQ(parsed->header.dest_hash, packet.destination_hash);
  transport::ReceivedAnnounce announce;
  announce.destination_hash = parsed->header.dest_hash;
  announce.name_hash = data->name_hash;
  announce.identity_hash = announcer->hash();
  announce.public_key = data->public_key;
  announce.app_data = data->app_data;
  return announce;
}

}  // namespace rns::runtime::discovery_testing
