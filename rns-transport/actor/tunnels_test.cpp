/*
 * Checks how tunnels are made, moved, restored and evicted, partly by feeding signed synthesis
 * packets through `receive` and partly by calling `handle_tunnel` and `restore_tunnel_paths`
 * directly. The tests then read the tunnel table, the path table and the log events. The signing
 * identity and interface hash belong to the fixture, so packets built from both concern one
 * tunnel. Logs carry over from case to case inside a test, which is why some checks compare counts
 * before and after.
 */
#include "rns-transport/actor/tunnels.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/data.hpp"
#include "rns-transport/actor/deregistration.hpp"
#include "rns-transport/actor/inbound_testing.hpp"

namespace rns::transport {
namespace tunnels_test {

using testing::Announcer;
using testing::hash16;
using testing::hash32;
using testing::kStart;
using testing::make_packet;
using testing::PacketSpec;

constexpr double kLifetime = 28'800.0;

// The signed payload a remote transport sends: public key | interface hash | random hash | signature.
base::ByteVec synthesis_payload(const identity::Identity& sender, const Hash32& interface_hash, uint8_t random_fill,
                                const identity::Identity* signer = nullptr) {
  base::ByteVec payload(sender.public_key().begin(), sender.public_key().end());
  base::append(payload, interface_hash);
  base::append(payload, base::ByteVec(16, random_fill));
  // The signature covers the 64 + 32 + 16 = 112 bytes present so far, and appending it makes 176.
  // With another `signer` the payload still carries the sender's key, so it is well formed but
  // cannot verify.
  base::append(payload, *identity::identity_sign(signer ? *signer : sender, payload));
  return payload;
}

base::ByteVec synthesis_packet(base::ByteVec payload) {
  PacketSpec spec;
  spec.destination_type = wire::DestinationType::PLAIN;
  spec.dest = tunnel_synthesize_destination();
  spec.payload = std::move(payload);
  return make_packet(spec);
}

// 32 bytes that do not decode to an Ed25519 point.
base::ByteVec invalid_ed25519_key() {
  for (int fill = 0; fill < 256; ++fill) {
    Key32 key;
    key.fill(static_cast<uint8_t>(fill));
    if (!crypto::ed25519_public_key_valid(key)) return base::ByteVec(key.begin(), key.end());
  }
  ADD_FAILURE() << "no invalid point found";
  return {};
}

// A random hash whose emission time is `t`.
RandomBlob blob_at(uint64_t t) {
  RandomBlob blob{};
  // The time fills bytes 5 to 9, most significant first, so only its low 40 bits are kept: t =
  // 0x0102 gives blob[8] = 1 and blob[9] = 2.
  for (int i = 9; i >= 5; --i, t >>= 8) blob[i] = static_cast<uint8_t>(t);
  return blob;
}

class TunnelTest : public testing::InboundTest {
 protected:
  TunnelTest() {
    add(1).ingress.ingress_control = false;
    add(2).ingress.ingress_control = false;
  }

  Hash32 tunnel_id() const {
    // Only the key and the interface hash go in, so payloads with different random hashes still
    // name the same tunnel.
    return compute_tunnel_id(sender.public_key(), interface_hash);
  }

  identity::Identity sender = identity::identity_generate();
  Hash32 interface_hash = hash32(0x1F);
};

TEST_F(TunnelTest, ValidSynthesisCreatesTunnelAndIgnoresTrailingBytes) {
  base::ByteVec payload = synthesis_payload(sender, interface_hash, 0x01);
  // Appended after signing, so the packet verifies only if the handler takes the first 176 bytes
  // and leaves these out.
  base::append(payload, base::ByteVec(24, 0xEE));  // 200 bytes
  receive(synthesis_packet(payload), 1);

  ASSERT_EQ(state.tunnel_table.size(), 1u);
  const TunnelEntry& tunnel = state.tunnel_table.at(tunnel_id());
  EXPECT_EQ(tunnel.tunnel_id, crypto::full_hash(base::ByteSpan(payload).first(96)));
  EXPECT_EQ(tunnel.interface_id, 1u);
  EXPECT_EQ(tunnel.expires, kStart + kLifetime);
  EXPECT_TRUE(tunnel.paths.empty());
  EXPECT_TRUE(state.routing_state_dirty);
  auto validated = records("tunnel synthesis request validated");
  ASSERT_EQ(validated.size(), 1u);
  const std::string short_id = base::to_hex(base::ByteSpan(tunnel_id()).first(16));
  EXPECT_NE(validated[0].text.find("tunnel_id=" + short_id + " "), std::string::npos) << validated[0].text;
}

TEST_F(TunnelTest, MalformedAndForgedSynthesisPacketsChangeNothing) {
  const identity::Identity forger = identity::identity_generate();
  const base::ByteVec valid = synthesis_payload(sender, interface_hash, 0x02);
  base::ByteVec bad_key = valid;
  const base::ByteVec not_a_point = invalid_ed25519_key();
  // The Ed25519 key is the second half of the 64-byte public key. Overwriting it spoils the
  // signature as well, yet the case expects the key's own event, so the key has to be checked
  // before the signature.
  std::copy(not_a_point.begin(), not_a_point.end(), bad_key.begin() + 32);
  base::ByteVec moved_interface = valid;  // signed for another interface hash
  moved_interface[64] ^= 0x01;

  struct Case {
    const char* name;
    base::ByteVec payload;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"175 bytes", base::ByteVec(valid.begin(), valid.end() - 1), "tunnel synthesis data too short or malformed"},
      {"empty", {}, "tunnel synthesis data too short or malformed"},
      {"key not on the curve", bad_key, "tunnel synthesis invalid Ed25519 public key"},
      {"signed by another key", synthesis_payload(sender, interface_hash, 0x03, &forger),
       "tunnel synthesis signature verification failed"},
      {"signed data altered", moved_interface, "tunnel synthesis signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = logs.count(c.event);
    receive(synthesis_packet(c.payload), 1);
    EXPECT_EQ(logs.count(c.event), before + 1);
    EXPECT_TRUE(state.tunnel_table.empty());
    EXPECT_FALSE(state.routing_state_dirty);
  }
}

TEST_F(TunnelTest, VoidedTunnelComesBackOnAnotherInterfaceWithItsPaths) {
  enable_transport();
  receive(synthesis_packet(synthesis_payload(sender, interface_hash, 0x04)), 1);
  Announcer announcer;
  // It arrives on the interface the tunnel is bound to, so the path is recorded in the tunnel as
  // well as in the path table.
  receive(announcer.announce(kStart - 10, {.hops = 1, .transport_id = hash16(0x7A)}), 1);
  ASSERT_EQ(state.tunnel_table.at(tunnel_id()).paths.size(), 1u);
  const uint8_t hops = state.path_table.at(announcer.dest).hops;

  forget_interface(state, 1);
  // Losing the interface detaches the tunnel, shown by interface id 0, but its paths stay with it;
  // only the path table forgets the destination.
  EXPECT_EQ(state.tunnel_table.at(tunnel_id()).interface_id, 0u);
  EXPECT_FALSE(state.path_table.contains(announcer.dest));

  auto [waiter_tx, waiter_rx] = base::oneshot<bool>();
  // A path that comes back through a tunnel must wake whoever waits for the destination: the
  // waiter gets true and its entry goes.
  state.path_waiters[announcer.dest].push_back(PathWaiter{std::move(waiter_tx), kStart});
  add(3);
  clock->advance_seconds(60);
  // The first synthesis has set this already; cleared here, it shows whether the second one sets
  // it again.
  state.routing_state_dirty = false;
  receive(synthesis_packet(synthesis_payload(sender, interface_hash, 0x05)), 3);

  const TunnelEntry& tunnel = state.tunnel_table.at(tunnel_id());
  EXPECT_EQ(tunnel.interface_id, 3u);
  EXPECT_EQ(tunnel.expires, kStart + 60 + kLifetime);
  EXPECT_EQ(tunnel.paths.size(), 1u);
  const PathEntry& restored = state.path_table.at(announcer.dest);
  EXPECT_EQ(restored.interface_id, 3u);
  EXPECT_EQ(restored.hops, hops);
  EXPECT_EQ(restored.next_hop, hash16(0x7A));
  EXPECT_EQ(restored.timestamp, kStart + 60);
  EXPECT_EQ(waiter_rx.try_recv(), true);
  EXPECT_FALSE(state.path_waiters.contains(announcer.dest));
  EXPECT_TRUE(state.routing_state_dirty);
  EXPECT_EQ(logs.count("restored tunnel path"), 1u);
}

TEST_F(TunnelTest, RestoreKeepsOnlyTunnelPathsThatBeatThePathTable) {
  const Hash16 dest = hash16(0xD5);
  struct Existing {
    uint8_t hops;
    uint64_t emitted;
    bool expired;
  };
  struct Case {
    const char* name;
    std::optional<Existing> existing;
    uint64_t tunnel_emitted;
    bool tunnel_expired;
    bool restored;
    const char* refusal;  // when not restored
  };
  const uint64_t t = static_cast<uint64_t>(kStart);
  // The tunnel's path has 3 hops in every case. A live path with 2 hops beats it, though emitted
  // 100 seconds earlier. At equal hops the emission times decide: a tie at t lets the tunnel's
  // path in, an existing t + 1 keeps it out. An expired path gives way to a newer one despite its
  // single hop.
  const std::vector<Case> cases = {
      {"no path, live tunnel path", std::nullopt, t, false, true, nullptr},
      {"no path, expired tunnel path", std::nullopt, t, true, false, "did not restore tunnel path: expired"},
      {"live path with fewer hops", Existing{2, t - 100, false}, t, false, false,
       "did not restore tunnel path: newer path with fewer hops exists"},
      {"equal hops, tunnel as recent", Existing{3, t, false}, t, false, true, nullptr},
      {"equal hops, existing more recent", Existing{3, t + 1, false}, t, false, false,
       "did not restore tunnel path: existing path is more recent"},
      {"expired path with fewer hops, tunnel newer", Existing{1, t - 1, true}, t, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.path_table.clear();
    state.tunnel_table.clear();
    const Hash32 id = hash32(0x70);
    handle_tunnel(state.tunnel_table, id, 2, kStart);
    // The packet hash 0xAB and the tunnel's interface 2 mark this copy, so the checks can tell it
    // from an entry already in the table on interface 1.
    TunnelPath path{dest, {blob_at(c.tunnel_emitted)}, kStart - 50, kStart + (c.tunnel_expired ? -1 : 1000),
                    hash16(0x7B), hash32(0xAB), 3};
    state.tunnel_table.at(id).paths.emplace(dest, path);
    if (c.existing) {
      PathEntry& entry = add_path(dest, 1, c.existing->hops);
      entry.random_blobs = {blob_at(c.existing->emitted)};
      if (c.existing->expired) entry.expires = kStart - 1;
    }
    const size_t removals = logs.count("removed deprecated path from tunnel");

    restore_tunnel_paths(state, id, 2);

    const PathEntry* now_in_table = state.path_table.contains(dest) ? &state.path_table.at(dest) : nullptr;
    if (c.restored) {
      ASSERT_NE(now_in_table, nullptr);
      EXPECT_EQ(now_in_table->interface_id, 2u);
      EXPECT_EQ(now_in_table->expires, path.expires);
      EXPECT_EQ(now_in_table->packet_hash, hash32(0xAB));
      EXPECT_TRUE(state.tunnel_table.at(id).paths.contains(dest));
    } else {
      EXPECT_EQ(now_in_table == nullptr, !c.existing.has_value());
      if (now_in_table) {
        EXPECT_EQ(now_in_table->interface_id, 1u);
      }
      // A refused path also leaves the tunnel, so a later restore will not try it again.
      EXPECT_FALSE(state.tunnel_table.at(id).paths.contains(dest));
      EXPECT_GE(logs.count(c.refusal), 1u);
      EXPECT_EQ(logs.count("removed deprecated path from tunnel"), removals + 1);
    }
  }
}

TEST_F(TunnelTest, FullTableEvictsTheTunnelClosestToExpiry) {
  // Ids are the bytes of i in host order: on a little-endian machine i = 1 gives an id that starts
  // with 1, which `second` below repeats. Times one second apart make the order of expiry the
  // order of i.
  for (size_t i = 0; i < kMaxTunnels; ++i) {
    Hash32 id{};
    std::memcpy(id.data(), &i, sizeof(i));
    handle_tunnel(state.tunnel_table, id, 1, kStart + static_cast<double>(i));
  }
  const Hash32 oldest{};  // i = 0
  // A refresh of a known tunnel never evicts.
  handle_tunnel(state.tunnel_table, oldest, 2, kStart + 1e6);
  EXPECT_EQ(state.tunnel_table.size(), kMaxTunnels);

  // The refresh has also moved `oldest` from first to expire to far behind i = 1, so a new id in
  // the full table must push out i = 1.
  handle_tunnel(state.tunnel_table, hash32(0xFF), 1, kStart + 2e6);
  EXPECT_EQ(state.tunnel_table.size(), kMaxTunnels);
  EXPECT_TRUE(state.tunnel_table.contains(hash32(0xFF)));
  EXPECT_TRUE(state.tunnel_table.contains(oldest));
  Hash32 second{};
  second[0] = 1;  // i = 1, now the closest to expiry
  EXPECT_FALSE(state.tunnel_table.contains(second));
}

// One key on one interface synthesising under ever new interface hashes keeps its newest few
// tunnels; the same key elsewhere and other keys keep theirs.
TEST_F(TunnelTest, OneNeighbourHoldsAFewTunnels) {
  const auto synthesise = [&](const identity::Identity& who, uint8_t hash_fill, uint64_t on) {
    receive(synthesis_packet(synthesis_payload(who, hash32(hash_fill), 0x01)), on);
    // Each synthesis gets a second of its own, so no two tunnels expire together and the newest
    // are well defined.
    clock->advance_seconds(1);
    return compute_tunnel_id(who.public_key(), hash32(hash_fill));
  };
  const identity::Identity other = identity::identity_generate();
  // Both are made before the flood and are thus the oldest. One shares only the interface with it,
  // the other only the key, so a limit counting by either alone would evict one of them.
  const Hash32 others = synthesise(other, 0x01, 1);
  const Hash32 elsewhere = synthesise(sender, 0x01, 2);
  std::vector<Hash32> own;
  // `fill` has eight bits, so 0x10 + 3 * kMaxTunnelsPerNeighbour must not exceed 255 or the loop
  // would never end; this holds for a limit up to 79.
  for (uint8_t fill = 0x10; fill < 0x10 + 3 * kMaxTunnelsPerNeighbour; ++fill) own.push_back(synthesise(sender, fill, 1));

  size_t held = 0;
  for (const Hash32& id : own) held += state.tunnel_table.contains(id) ? 1 : 0;
  EXPECT_EQ(held, kMaxTunnelsPerNeighbour);
  EXPECT_TRUE(state.tunnel_table.contains(own.back()));
  EXPECT_FALSE(state.tunnel_table.contains(own.front()));
  EXPECT_TRUE(state.tunnel_table.contains(others));
  EXPECT_TRUE(state.tunnel_table.contains(elsewhere));
  // A refresh of a tunnel it holds evicts nothing.
  synthesise(sender, static_cast<uint8_t>(0x10 + 3 * kMaxTunnelsPerNeighbour - 1), 1);
  held = 0;
  for (const Hash32& id : own) held += state.tunnel_table.contains(id) ? 1 : 0;
  EXPECT_EQ(held, kMaxTunnelsPerNeighbour);
}

// A restore adds no more destinations than the budget has room for; what it leaves out stays
// in the tunnel for a later restore, and paths already known are still replaced.
TEST_F(TunnelTest, RestoreStopsAtTheDestinationBudget) {
  state.destination_budget = 10;
  receive(synthesis_packet(synthesis_payload(sender, interface_hash, 0x04)), 1);
  TunnelEntry& tunnel = state.tunnel_table.at(tunnel_id());
  for (uint8_t n = 0; n < 20; ++n) {
    TunnelPath path;
    path.destination_hash = hash16(static_cast<uint8_t>(0x80 + n));
    path.random_blobs = {blob_at(static_cast<uint64_t>(kStart))};
    path.timestamp = kStart;
    path.expires = kStart + 3600.0;
    path.hops = 2;
    tunnel.paths.emplace(path.destination_hash, path);
  }
  for (uint8_t n = 0; n < 8; ++n) state.path_table.insert_or_assign(hash16(static_cast<uint8_t>(0x40 + n)), PathEntry{});
  PathEntry known;
  known.expires = kStart - 1;  // expired: the tunnel's copy replaces it
  known.hops = 2;
  state.path_table.insert_or_assign(hash16(0x80), known);

  // The table starts with 8 + 1 = 9 destinations against a budget of 10. Of the tunnel's 20 paths,
  // the one for 0x80 replaces the expired entry without growing the table, one more fills the last
  // place, and the other 18 are left out, each with a log line.
  receive(synthesis_packet(synthesis_payload(sender, interface_hash, 0x05)), 2);
  EXPECT_EQ(state.path_table.size(), 10u);
  EXPECT_EQ(state.path_table.at(hash16(0x80)).interface_id, 2u);
  // Unlike a refused path, one left out for the budget stays in the tunnel, and so do the two that
  // were restored.
  EXPECT_EQ(state.tunnel_table.at(tunnel_id()).paths.size(), 20u);
  EXPECT_EQ(logs.count("did not restore tunnel path: destination budget reached"), 18u);
}

}  // namespace tunnels_test
}  // namespace rns::transport
