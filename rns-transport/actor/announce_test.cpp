#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "base/sync/oneshot.hpp"
#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/announce.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::transport {
namespace announce_test {

using testing::Announcer;
using testing::AnnounceSpec;
using testing::hash16;
using testing::kStart;

class AnnounceTest : public testing::InboundTest {
 protected:
  // A registered interface whose ingress control stays out of the way.
  InterfaceHandle& add_quiet(uint64_t id, InterfaceRole role = InterfaceRole::Normal,
                             InterfaceMode mode = InterfaceMode::Full) {
    InterfaceHandle& handle = add(id, role, mode);
    handle.ingress.ingress_control = false;
    return handle;
  }

  base::Receiver<ReceivedAnnounce> add_handler(std::optional<std::string> filter, bool path_responses) {
    auto [tx, rx] = base::channel<ReceivedAnnounce>(8);
    state.announce_handlers.push_back(AnnounceHandler{std::move(filter), std::move(tx), path_responses});
    return std::move(rx);
  }

  static size_t drain(base::Receiver<ReceivedAnnounce>& rx) {
    size_t n = 0;
    while (rx.try_recv()) ++n;
    return n;
  }

  static wire::PacketHeader header_of(base::ByteSpan raw) { return wire::parse_packet_header(raw)->header; }

  Announcer announcer;
};

TEST_F(AnnounceTest, AcceptedAnnounceTeachesPathIdentityAndHandlers) {
  add_quiet(1);
  enable_transport();
  state.tunnel_table[testing::hash32(0x71)] = TunnelEntry{testing::hash32(0x71), 1, {}, 0.0};
  state.tunnel_table[testing::hash32(0x72)] = TunnelEntry{testing::hash32(0x72), 0, {}, 0.0};
  auto handler = add_handler(std::nullopt, false);
  auto [waiter_tx, waiter_rx] = base::oneshot<bool>();
  state.path_waiters[announcer.dest].push_back(PathWaiter{std::move(waiter_tx), kStart});

  const Hash16 relay = hash16(0x7A);
  const base::ByteVec raw = announcer.announce(kStart - 5, {.hops = 2, .transport_id = relay});
  receive(raw, 1);

  const PathEntry& path = state.path_table.at(announcer.dest);
  EXPECT_EQ(path.hops, 3);
  EXPECT_EQ(path.next_hop, relay);
  EXPECT_EQ(path.interface_id, 1u);
  EXPECT_EQ(path.timestamp, kStart);
  EXPECT_EQ(path.expires, kStart + 604'800);
  EXPECT_EQ(path.packet_hash, wire::packet_hash(raw, wire::HeaderType::Header2));
  ASSERT_EQ(path.random_blobs.size(), 1u);
  EXPECT_EQ(identity::announce_emission_time(path.random_blobs[0]), kStart - 5);

  const TunnelEntry& tunnel = state.tunnel_table.at(testing::hash32(0x71));
  EXPECT_EQ(tunnel.paths.at(announcer.dest).hops, 3);
  EXPECT_EQ(tunnel.expires, kStart + 28'800);
  EXPECT_TRUE(state.tunnel_table.at(testing::hash32(0x72)).paths.empty());

  const KnownDestination& known = state.known_destinations.at(announcer.dest);
  EXPECT_EQ(known.public_key, announcer.id.public_key());
  EXPECT_EQ(known.app_data, (base::ByteVec{'h', 'i'}));
  EXPECT_EQ(known.hops, 3);
  EXPECT_FALSE(known.retained);
  EXPECT_TRUE(state.routing_state_dirty);

  const AnnounceEntry& pending = state.announce_table.at(announcer.dest);
  EXPECT_EQ(pending.received_from, relay);
  EXPECT_EQ(pending.retries, 0);
  EXPECT_GE(pending.retransmit_at, kStart);
  EXPECT_LT(pending.retransmit_at, kStart + 0.5);
  const wire::PacketHeader rebroadcast = header_of(pending.packet);
  EXPECT_EQ(rebroadcast.transport_id, hash16(0xEE));
  EXPECT_EQ(rebroadcast.hops, 3);

  auto notified = handler.try_recv();
  ASSERT_TRUE(notified.has_value());
  EXPECT_EQ(notified->identity_hash, announcer.id.hash());
  EXPECT_EQ(notified->hops, 3);
  EXPECT_FALSE(notified->is_path_response);
  EXPECT_EQ(waiter_rx.try_recv(), true);
  EXPECT_EQ(logs.count("path learned from announce"), 1u);
}

TEST_F(AnnounceTest, RejectedAnnouncesTeachNothing) {
  add_quiet(1);
  struct Case {
    const char* name;
    std::function<base::ByteVec(const Announcer&, TransportState&)> setup;
    const char* event;
  };
  auto signature_flipped = [](const Announcer& a, TransportState&) {
    base::ByteVec raw = a.announce(kStart);
    raw[19 + 84 + 10] ^= 0x01;
    return raw;
  };
  const Case cases[] = {
      {"127 received hops", [](const Announcer& a, TransportState&) { return a.announce(kStart, {.hops = 127}); },
       "announce exceeded hop limit"},
      {"own destination, checked before the signature",
       [&](const Announcer& a, TransportState& s) {
         s.local_destinations.insert(a.dest);
         return signature_flipped(a, s);
       },
       "dropping own announce"},
      {"no payload",
       [](const Announcer& a, TransportState&) {
         base::ByteVec raw = a.announce(kStart);
         raw.resize(19);
         return raw;
       },
       "announce missing payload, dropping"},
      {"short payload",
       [](const Announcer& a, TransportState&) {
         base::ByteVec raw = a.announce(kStart);
         raw.resize(19 + 100);
         return raw;
       },
       "announce unpack failed, dropping"},
      {"bad signature", signature_flipped, "announce validation failed, dropping"},
      {"blackholed identity",
       [](const Announcer& a, TransportState& s) {
         s.blackhole_table[a.id.hash()] = BlackholeEntry{kStart - 10, 60.0, BlackholeReason::Manual, {}};
         return a.announce(kStart);
       },
       "announce from blackholed identity, dropping"},
      {"another key known for the destination",
       [](const Announcer& a, TransportState& s) {
         KnownDestination known = a.known();
         known.public_key = Announcer().id.public_key();
         s.known_destinations[a.dest] = known;
         return a.announce(kStart);
       },
       "announce validation failed, dropping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Announcer a;
    auto handler = add_handler(std::nullopt, true);
    base::log::Capture capture;
    receive(c.setup(a, state), 1);
    EXPECT_EQ(capture.count(c.event), 1u);
    EXPECT_FALSE(state.path_table.contains(a.dest));
    EXPECT_FALSE(state.announce_table.contains(a.dest));
    EXPECT_EQ(drain(handler), 0u);
    EXPECT_EQ(capture.count("announce validated"), 0u);
    state.announce_handlers.clear();
  }
}

TEST_F(AnnounceTest, ExpiredBlackholeEntryNoLongerBlocks) {
  add_quiet(1);
  state.blackhole_table[announcer.id.hash()] = BlackholeEntry{kStart - 100, 60.0, BlackholeReason::RateLimit, {}};
  receive(announcer.announce(kStart), 1);
  EXPECT_TRUE(state.path_table.contains(announcer.dest));
}

TEST_F(AnnounceTest, PathIsReplacedOnlyByNewerOrBetterAnnounces) {
  add_quiet(1);
  struct Case {
    const char* name;
    uint8_t first_hops;
    uint8_t second_hops;
    double second_emitted;  // relative to the first
    bool same_packet;
    bool path_expired;
    bool unresponsive;
    bool accepted;
    bool path_interface_down = false;  // a client reconnecting; the second copy comes on another
  };
  const Case cases[] = {
      {"the same announce again", 2, 2, 0, true, false, false, false},
      {"same hops, newer", 2, 2, 10, false, false, false, true},
      {"same hops, same emission time", 2, 2, 0, false, false, false, false},
      {"fewer hops, newer", 4, 2, 10, false, false, false, true},
      {"fewer hops, older", 4, 2, -10, false, false, false, false},
      {"more hops, newer", 2, 4, 10, false, false, false, true},
      {"more hops, older", 2, 4, -10, false, false, false, false},
      {"more hops, older, path expired", 2, 4, -10, false, true, false, true},
      {"more hops, same time, path unresponsive", 2, 4, 0, false, false, true, true},
      {"more hops, same time, path responsive", 2, 4, 0, false, false, false, false},
      {"more hops, same time, path out of an interface that is down", 2, 4, 0, false, false, false, true, true},
      {"more hops, older, path out of an interface that is down", 2, 4, -10, false, false, false, false, true},
  };
  add_quiet(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Announcer a;
    const base::ByteVec first = a.announce(kStart - 100, {.hops = c.first_hops});
    receive(first, 1);
    ASSERT_TRUE(state.path_table.contains(a.dest));
    if (c.path_expired) state.path_table.at(a.dest).expires = kStart - 1;
    if (c.unresponsive) state.path_states[a.dest] = kPathStateUnresponsive;
    state.interfaces.at(1).online = std::make_shared<std::atomic<bool>>(!c.path_interface_down);

    const base::ByteVec second =
        c.same_packet ? first : a.announce(kStart - 100 + c.second_emitted, {.hops = c.second_hops});
    base::log::Capture capture;
    receive(second, c.path_interface_down ? 2 : 1);
    state.interfaces.at(1).online.reset();
    const bool replaced = state.path_table.at(a.dest).hops == c.second_hops + 1 &&
                          state.path_table.at(a.dest).packet_hash != wire::packet_hash(first, wire::HeaderType::Header1);
    EXPECT_EQ(replaced, c.accepted);
    EXPECT_EQ(capture.count("ignoring replayed or stale announce"), c.accepted ? 0u : 1u);
    if (c.accepted) {
      EXPECT_EQ(state.path_table.at(a.dest).random_blobs.size(), 2u);
    }
  }
}

// A path whose interface is down (a client reconnecting) and copies of its latest emission
// over a live route: one stands in whatever its hop count, nobody's copy moves it again while
// it stands, and the path comes back with its own interface, by its copy or by the interface
// being up again.
TEST_F(AnnounceTest, ACopyStandsInForAPathWhoseInterfaceIsDownUntilItIsBack) {
  enable_transport();
  add_quiet(1);
  add_quiet(2);
  add_quiet(3);
  auto online = std::make_shared<std::atomic<bool>>(true);
  state.interfaces.at(1).online = online;
  const Hash16 relay = hash16(0x51);
  struct Case {
    const char* name;
    uint8_t stand_in_hops;
    bool back_by_copy;
  };
  const Case cases[] = {
      {"fewer hops, back by its copy", 1, true},
      {"same hops, back by its interface", 3, false},
      {"more hops, back by its copy", 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    online->store(true);
    const Announcer a;
    const base::ByteVec raw = a.announce(kStart - 100, {.hops = 2, .transport_id = relay});
    receive(raw, 1);
    const PathEntry original = state.path_table.at(a.dest);
    ASSERT_EQ(original.interface_id, 1u);
    state.announce_table.clear();  // its rebroadcast has gone

    online->store(false);
    receive(testing::relayed_copy(raw, c.stand_in_hops - 1, hash16(0x61)), 2);
    ASSERT_EQ(state.path_table.at(a.dest).interface_id, 2u);
    EXPECT_EQ(state.path_table.at(a.dest).hops, c.stand_in_hops);
    EXPECT_EQ(state.path_table.at(a.dest).next_hop, hash16(0x61));
    EXPECT_FALSE(state.announce_table.contains(a.dest)) << "an emission already rebroadcast";

    // Replayed copies over the other routes while it is down.
    receive(testing::relayed_copy(raw, c.stand_in_hops + 1, hash16(0x62)), 2);
    receive(testing::relayed_copy(raw, 0, hash16(0x63)), 3);
    EXPECT_EQ(state.path_table.at(a.dest).next_hop, hash16(0x61));

    online->store(true);
    if (c.back_by_copy) {
      receive(testing::relayed_copy(raw, 4, hash16(0x64)), 1);
    } else {
      run_maintenance_pass(state);
    }
    const PathEntry& back = state.path_table.at(a.dest);
    EXPECT_EQ(back.interface_id, 1u);
    EXPECT_EQ(back.hops, original.hops);
    EXPECT_EQ(back.next_hop, relay);
    EXPECT_EQ(back.packet_hash, original.packet_hash);
    EXPECT_FALSE(state.displaced_paths.contains(a.dest));
    EXPECT_FALSE(state.announce_table.contains(a.dest));

    // Up again, a copy over another route is a replay like any other.
    receive(testing::relayed_copy(raw, 0, hash16(0x65)), 2);
    EXPECT_EQ(state.path_table.at(a.dest).interface_id, 1u);
  }
}

// A newer emission over the live route while the path's interface is down is a path of its
// own: nothing is given back when the old interface returns.
TEST_F(AnnounceTest, ANewerEmissionEndsTheStandIn) {
  enable_transport();
  add_quiet(1);
  add_quiet(2);
  auto online = std::make_shared<std::atomic<bool>>(true);
  state.interfaces.at(1).online = online;
  const base::ByteVec raw = announcer.announce(kStart - 100, {.hops = 1, .transport_id = hash16(0x51)});
  receive(raw, 1);
  online->store(false);
  receive(testing::relayed_copy(raw, 3, hash16(0x61)), 2);
  ASSERT_TRUE(state.displaced_paths.contains(announcer.dest));
  receive(announcer.announce(kStart - 50, {.hops = 3, .transport_id = hash16(0x61)}), 2);
  EXPECT_FALSE(state.displaced_paths.contains(announcer.dest));
  online->store(true);
  run_maintenance_pass(state);
  EXPECT_EQ(state.path_table.at(announcer.dest).interface_id, 2u);
}

// A roaming path (six hours of life) whose interface is down while a copy over another route
// stands in: back within its life it is put back; back after it, by its interface or by its
// copy, it stays dead and the live stand-in keeps the destination.
TEST_F(AnnounceTest, AnOriginalThatExpiredWhileItsInterfaceWasDownIsNotPutBack) {
  enable_transport();
  add_quiet(1, InterfaceRole::Normal, InterfaceMode::Roaming);
  add_quiet(2);
  auto online = std::make_shared<std::atomic<bool>>(true);
  state.interfaces.at(1).online = online;
  struct Case {
    const char* name;
    double down_for;
    bool back_by_copy;
    bool restored;
  };
  const Case cases[] = {
      {"one hour, back by its interface", 3'600.0, false, true},
      {"one hour, back by its copy", 3'600.0, true, true},
      {"seven hours, back by its interface", 25'200.0, false, false},
      {"seven hours, back by its copy", 25'200.0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    online->store(true);
    const Announcer a;
    const base::ByteVec raw = a.announce(clock->now_timestamp() - 100, {.hops = 2, .transport_id = hash16(0x51)});
    receive(raw, 1);
    ASSERT_EQ(state.path_table.at(a.dest).expires, clock->now_timestamp() + 21'600.0);
    online->store(false);
    receive(testing::relayed_copy(raw, 3, hash16(0x61)), 2);
    ASSERT_EQ(state.path_table.at(a.dest).interface_id, 2u);

    clock->advance_seconds(c.down_for);
    online->store(true);
    if (c.back_by_copy) receive(testing::relayed_copy(raw, 4, hash16(0x64)), 1);
    run_maintenance_pass(state);
    const PathEntry* live = lookup_live_path(state, a.dest);
    ASSERT_NE(live, nullptr) << "the destination keeps a live path";
    EXPECT_EQ(live->interface_id, c.restored ? 1u : 2u);
    EXPECT_EQ(live->next_hop, c.restored ? hash16(0x51) : hash16(0x61));
    EXPECT_FALSE(state.displaced_paths.contains(a.dest));
  }
}

// Copies of one emission replayed with one more hop each over a path marked unresponsive:
// each may take the path, none is rebroadcast again, whatever the rate rules.
TEST_F(AnnounceTest, ReplayedCopiesOfAnEmissionAreNotRebroadcastAgain) {
  enable_transport();
  add_quiet(1).announce_rate_target = 3600.0;
  add_quiet(2).announce_rate_target = 3600.0;
  const base::ByteVec raw = announcer.announce(kStart, {.hops = 1, .transport_id = hash16(0x51)});
  receive(raw, 1);
  ASSERT_TRUE(state.announce_table.contains(announcer.dest));
  state.announce_table.clear();
  state.path_states[announcer.dest] = kPathStateUnresponsive;
  for (uint8_t i = 0; i < 10; ++i) {
    clock->advance_seconds(30);
    receive(testing::relayed_copy(raw, static_cast<uint8_t>(2 + i), hash16(0x60 + i)), 2);
    EXPECT_EQ(state.path_table.at(announcer.dest).hops, 3 + i);
    EXPECT_FALSE(state.announce_table.contains(announcer.dest)) << int(i);
  }
}

TEST_F(AnnounceTest, SuppressedInterfaceIsIgnoredUntilItsTimePasses) {
  add_quiet(1);
  state.suppressed_path_interfaces[DestinationInterface{announcer.dest, 1}] = kStart + 10;
  receive(announcer.announce(kStart), 1);
  EXPECT_FALSE(state.path_table.contains(announcer.dest));
  ASSERT_EQ(records("ignoring replayed or stale announce").size(), 1u);
  EXPECT_NE(records("ignoring replayed or stale announce")[0].text.find("suppressed=true"), std::string::npos);

  clock->advance_seconds(11);
  receive(announcer.announce(kStart + 11), 1);
  EXPECT_TRUE(state.path_table.contains(announcer.dest));
  EXPECT_TRUE(state.suppressed_path_interfaces.empty());
}

TEST_F(AnnounceTest, RandomBlobsKeepTheNewest64) {
  add_quiet(1);
  for (int i = 0; i < 70; ++i) receive(announcer.announce(kStart + i), 1);
  const auto& blobs = state.path_table.at(announcer.dest).random_blobs;
  ASSERT_EQ(blobs.size(), 64u);
  EXPECT_EQ(identity::announce_emission_time(blobs.front()), kStart + 6);
  EXPECT_EQ(identity::announce_emission_time(blobs.back()), kStart + 69);
}

TEST_F(AnnounceTest, PathLifetimeFollowsTheInterfaceMode) {
  struct Case {
    InterfaceMode mode;
    bool registered;
    double lifetime;
  };
  const Case cases[] = {{InterfaceMode::Roaming, true, 21'600},
                        {InterfaceMode::AccessPoint, true, 86'400},
                        {InterfaceMode::Gateway, true, 604'800},
                        {InterfaceMode::Roaming, false, 604'800}};
  uint64_t id = 1;
  for (const Case& c : cases) {
    Announcer a;
    if (c.registered) add_quiet(id, InterfaceRole::Normal, c.mode);
    receive(a.announce(kStart), id);
    EXPECT_EQ(state.path_table.at(a.dest).expires, kStart + c.lifetime) << "interface " << id;
    ++id;
  }
}

TEST_F(AnnounceTest, RateLimitedAnnounceIsLearntButNotRebroadcast) {
  add_quiet(1).announce_rate_target = 3600.0;
  enable_transport();
  receive(announcer.announce(kStart), 1);
  ASSERT_TRUE(state.announce_table.contains(announcer.dest));
  // Counted once: the per-interface check already timestamps an allowed announce.
  EXPECT_EQ(state.rate_table.at(announcer.dest).timestamps.size(), 1u);

  state.announce_table.clear();
  clock->advance_seconds(60);
  const base::ByteVec second = announcer.announce(kStart + 60);
  receive(second, 1);
  EXPECT_EQ(logs.count("announce blocked by per-interface rate limit"), 1u);
  EXPECT_EQ(state.path_table.at(announcer.dest).packet_hash, wire::packet_hash(second, wire::HeaderType::Header1));
  EXPECT_FALSE(state.announce_table.contains(announcer.dest));
  EXPECT_EQ(state.rate_table.at(announcer.dest).blocked_until, kStart + 3600);
}

// A destination that announced once, heard over two routes and from neighbours passing it on.
TEST_F(AnnounceTest, CopiesOfOneEmissionMeetTheRateRulesOnce) {
  base::log::set_level("rns_transport::rate_limit", base::log::Level::debug);
  add_quiet(1).announce_rate_target = 3600.0;  // no grace: a second emission within the hour is blocked
  add_quiet(2).announce_rate_target = 3600.0;
  enable_transport();
  const Hash16 relay = hash16(0x51);
  const base::ByteVec raw = announcer.announce(kStart, {.hops = 1, .transport_id = relay});
  receive(raw, 1);
  for (uint8_t i = 0; i < 8; ++i) {
    clock->advance_seconds(0.01);
    receive(testing::relayed_copy(raw, static_cast<uint8_t>(1 + i % 3), hash16(0x60 + i)), 1 + i % 2);
  }
  const RateEntry& rate = state.rate_table.at(announcer.dest);
  EXPECT_EQ(rate.timestamps.size(), 1u);
  EXPECT_EQ(rate.rate_violations, 0u);
  EXPECT_EQ(rate.blocked_until, 0.0);
  EXPECT_EQ(logs.count("rate limit violation detected"), 0u);
  EXPECT_EQ(logs.count("announce blocked by per-interface rate limit"), 0u);
  EXPECT_TRUE(state.announce_table.contains(announcer.dest));

  // A new emission meets every rule: within the target it is blocked, and a copy of it taken
  // as the way around an unresponsive path is not rebroadcast either.
  state.announce_table.clear();
  clock->advance_seconds(20);
  const base::ByteVec second = announcer.announce(kStart + 20, {.hops = 1, .transport_id = relay});
  receive(second, 1);
  EXPECT_EQ(logs.count("announce blocked by per-interface rate limit"), 1u);
  EXPECT_EQ(state.rate_table.at(announcer.dest).blocked_until, kStart + 3600);
  state.path_states[announcer.dest] = kPathStateUnresponsive;
  const base::ByteVec detour = testing::relayed_copy(second, 3, hash16(0x70));
  receive(detour, 2);
  EXPECT_EQ(state.path_table.at(announcer.dest).packet_hash, wire::packet_hash(detour, wire::HeaderType::Header2));
  EXPECT_FALSE(state.announce_table.contains(announcer.dest));
  EXPECT_EQ(logs.count("announce blocked by per-interface rate limit"), 1u);
}

TEST_F(AnnounceTest, NewEmissionsFasterThanOncePerSecondArePenalised) {
  base::log::set_level("rns_transport::rate_limit", base::log::Level::debug);
  add_quiet(1);
  for (int i = 0; i < 4; ++i) {
    receive(announcer.announce(kStart + i * 0.5), 1);
    clock->advance_seconds(0.5);
  }
  EXPECT_EQ(logs.count("rate limit violation detected"), 3u);
  EXPECT_EQ(logs.count("rate limit penalty applied"), 1u);
}

// A refused announce of a destination without a rate entry leaves none behind: copies that
// are never learnt cannot fill the table.
TEST_F(AnnounceTest, RefusedAnnouncesCreateNoRateEntry) {
  add_quiet(1);
  Announcer never_learnt;
  state.suppressed_path_interfaces[DestinationInterface{never_learnt.dest, 1}] = kStart + 3600.0;
  receive(never_learnt.announce(kStart), 1);
  EXPECT_FALSE(state.path_table.contains(never_learnt.dest));
  EXPECT_FALSE(state.rate_table.contains(never_learnt.dest));

  // A stale copy of a destination whose entry has gone (expired or trimmed).
  receive(announcer.announce(kStart), 1);
  state.rate_table.erase(announcer.dest);
  receive(announcer.announce(kStart - 10), 1);
  EXPECT_TRUE(state.path_table.contains(announcer.dest));
  EXPECT_FALSE(state.rate_table.contains(announcer.dest));
}

// A path response queued for an asking interface is still sent when a newer announce of the
// same destination arrives before it leaves; the newer one is rebroadcast after it.
TEST_F(AnnounceTest, NewerAnnounceWaitsBehindAQueuedPathResponse) {
  add_quiet(1);
  add_quiet(2);
  enable_transport();
  AnnounceEntry response;
  response.attached_interface = 2;
  response.packet = base::Bytes(base::ByteVec{0x01, 0x02});
  response.timestamp = kStart;
  response.retransmit_at = kStart + 0.4;
  response.block_rebroadcasts = true;
  state.announce_table.insert_or_assign(announcer.dest, response);

  receive(announcer.announce(kStart), 1);
  ASSERT_TRUE(state.announce_table.contains(announcer.dest));
  EXPECT_EQ(state.announce_table.at(announcer.dest).attached_interface, std::optional<uint64_t>(2));
  ASSERT_TRUE(state.held_announces.contains(announcer.dest));
  const HeldAnnounces& held = state.held_announces.at(announcer.dest);
  EXPECT_TRUE(held.answers.empty());
  ASSERT_TRUE(held.displaced);
  EXPECT_EQ(held.displaced->received_on, std::optional<uint64_t>(1));

  clock->advance_seconds(1);
  run_maintenance_pass(state);
  EXPECT_EQ(sent(2).front(), (base::ByteVec{0x01, 0x02}));
  ASSERT_TRUE(state.announce_table.contains(announcer.dest));
  EXPECT_EQ(state.announce_table.at(announcer.dest).received_on, std::optional<uint64_t>(1));
  EXPECT_FALSE(state.held_announces.contains(announcer.dest));
}

TEST_F(AnnounceTest, RebroadcastIsScheduledOnlyWithTransportOrForALocalClient) {
  add_quiet(1);
  add_quiet(2, InterfaceRole::LocalClient);
  Announcer from_network;
  receive(from_network.announce(kStart), 1);
  EXPECT_FALSE(state.announce_table.contains(from_network.dest));

  const base::ByteVec raw = announcer.announce(kStart);
  receive(raw, 2);
  const AnnounceEntry& entry = state.announce_table.at(announcer.dest);
  EXPECT_EQ(entry.retries, 1);
  EXPECT_EQ(entry.retransmit_at, kStart);
  EXPECT_EQ(entry.received_on, 2u);
  EXPECT_EQ(entry.packet, base::Bytes(raw));  // without transport identity: unchanged
}

TEST_F(AnnounceTest, NeighboursPassingTheAnnounceOnCancelItsRebroadcast) {
  add_quiet(1);
  enable_transport();
  struct Case {
    const char* name;
    uint8_t extra_hops;
    int copies;
    double retransmit_in;
    bool still_pending;
    uint32_t local_rebroadcasts;
  };
  const Case cases[] = {
      {"one neighbour copy", 1, 1, 1.0, true, 1},
      {"two neighbour copies", 1, 2, 1.0, false, 0},
      {"passed on two hops further", 2, 1, 1.0, false, 0},
      {"two hops further after our send time", 2, 1, -1.0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Announcer a;
    const base::ByteVec raw = a.announce(kStart);
    receive(raw, 1);  // hops 1
    AnnounceEntry& entry = state.announce_table.at(a.dest);
    entry.retries = 1;  // sent once already
    entry.retransmit_at = kStart + c.retransmit_in;
    for (int i = 0; i < c.copies; ++i) {
      receive(testing::relayed_copy(raw, c.extra_hops, hash16(0x50 + i)), 1);
    }
    ASSERT_EQ(state.announce_table.contains(a.dest), c.still_pending);
    if (c.still_pending) {
      EXPECT_EQ(state.announce_table.at(a.dest).local_rebroadcasts, c.local_rebroadcasts);
    }
  }
}

TEST_F(AnnounceTest, PathResponsesSkipRebroadcastAndRateLimitAndReachOnlyAskingHandlers) {
  add_quiet(1).announce_rate_target = 3600.0;
  enable_transport();
  auto everything = add_handler(std::nullopt, false);
  auto asking = add_handler(std::nullopt, true);
  auto asking_matching = add_handler(announcer.name, true);
  auto asking_other = add_handler("corvanta.other", true);

  receive(announcer.announce(kStart, {.path_response = true}), 1);
  clock->advance_seconds(1);
  receive(announcer.announce(kStart + 1, {.path_response = true}), 1);

  EXPECT_EQ(logs.count("path learned from announce"), 2u);
  EXPECT_EQ(logs.count("announce blocked by per-interface rate limit"), 0u);
  EXPECT_FALSE(state.announce_table.contains(announcer.dest));
  EXPECT_TRUE(state.known_destinations.at(announcer.dest).is_path_response);
  EXPECT_EQ(drain(everything), 0u);
  EXPECT_EQ(drain(asking), 2u);
  EXPECT_EQ(drain(asking_matching), 2u);
  EXPECT_EQ(drain(asking_other), 0u);
}

TEST_F(AnnounceTest, FullHandlerChannelLosesTheNotificationSilently) {
  add_quiet(1);
  auto [tx, rx] = base::channel<ReceivedAnnounce>(1);
  state.announce_handlers.push_back(AnnounceHandler{std::nullopt, std::move(tx), false});
  receive(announcer.announce(kStart), 1);
  receive(announcer.announce(kStart + 1), 1);
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(state.dropped_events, 0u);
  EXPECT_TRUE(state.path_table.contains(announcer.dest));
}

TEST_F(AnnounceTest, BurstIsHeldAndReleasedPastTheAccessCode) {
  IfacKey key{};
  InterfaceHandle& iface = add(1);
  iface.ifac_key = key;
  std::vector<Announcer> announcers(6);
  for (const Announcer& a : announcers) {
    receive(*apply_ifac(key, kDefaultIfacSize, a.announce(kStart)), 1);
    clock->advance_seconds(0.1);
  }
  // Two arrivals give no rate yet; the third starts the burst.
  EXPECT_EQ(state.path_table.size(), 2u);
  EXPECT_EQ(iface.ingress.ingress_held.size(), 4u);
  EXPECT_EQ(logs.count("announce held by ingress controller (burst active)"), 4u);

  // Arrivals of destinations with a path are counted but never held; they let the burst end.
  clock->advance_seconds(16);
  for (int i = 1; i <= 3; ++i) receive(*apply_ifac(key, kDefaultIfacSize, announcers[0].announce(kStart + i)), 1);
  EXPECT_EQ(iface.ingress.ingress_held.size(), 4u);

  auto release = [&] {
    auto held = take_release_candidate(state.interfaces.at(1).ingress, *clock);
    ASSERT_TRUE(held.has_value());
    InboundFrame frame;
    frame.raw = held->raw;
    frame.interface_id = held->interface_id;
    frame.released_from_hold = true;
    process_inbound_packet(state, std::move(frame));
  };
  release();  // the burst that held it does not hold it again
  EXPECT_EQ(state.path_table.size(), 3u);
  clock->advance_seconds(5);
  release();
  EXPECT_EQ(state.path_table.size(), 4u);
  EXPECT_EQ(logs.count("announce held by ingress controller (burst active)"), 4u);
  EXPECT_EQ(logs.count("IFAC verification failed, dropping packet"), 0u);
}

// A client that announces itself and, a moment later, itself and a second destination: a
// burst on a new interface, and then nothing more arrives to end it.
TEST_F(AnnounceTest, AnnounceHeldOnAQuietInterfaceIsLearnedOnceThePenaltyHasPassed) {
  InterfaceHandle& iface = add(1);
  enable_transport();
  Announcer second("corvanta.other");
  receive(announcer.announce(kStart), 1);
  clock->advance_seconds(0.3);
  receive(announcer.announce(kStart + 1), 1);
  receive(second.announce(kStart + 1), 1);
  ASSERT_EQ(iface.ingress.ingress_held.size(), 1u);

  double learned_at = 0;
  for (int pass = 0; pass < 240 && learned_at == 0; ++pass) {
    clock->advance_seconds(0.25);
    run_maintenance_pass(state);
    if (state.path_table.contains(second.dest)) learned_at = clock->now_timestamp();
  }
  ASSERT_GT(learned_at, 0) << "still held after a minute";
  EXPECT_GE(learned_at, kStart + 0.3 + iface.ingress.ic_burst_penalty);
  EXPECT_TRUE(iface.ingress.ingress_held.empty());
  EXPECT_EQ(logs.count("announce held by ingress controller (burst active)"), 1u);
  EXPECT_TRUE(state.announce_table.contains(second.dest));  // and passed on
}

// Another destination of `owner`'s identity.
Announcer same_identity(const Announcer& owner, const std::string& name) {
  Announcer other(name);
  other.id = owner.id;
  other.dest = identity::destination_hash(name, other.id.hash());
  return other;
}

// An established neighbour passing on a steady stream of new names of one identity (one a
// second, a tenth of its burst threshold): past the identity's allowance they wait, while
// another identity's new name, a mesh growing by an identity a second and known destinations
// all come in at once.
TEST_F(AnnounceTest, OnlyTheIdentityStreamingNewNamesWaits) {
  for (uint64_t id : {1u, 2u}) add(id).ingress.ic_new_time = 0;  // established
  const Announcer streamer;
  std::vector<Announcer> stream;
  for (int i = 0; i < 20; ++i) stream.push_back(same_identity(streamer, "corvanta.stream.n" + std::to_string(i)));
  std::vector<Announcer> growing(20);
  for (size_t i = 0; i < stream.size(); ++i) {
    receive(stream[i].announce(kStart), 1);
    receive(growing[i].announce(kStart), 1);
    clock->advance_seconds(0.5);
  }
  for (size_t i = 0; i < stream.size(); ++i) EXPECT_EQ(state.path_table.contains(stream[i].dest), i < 16) << i;
  for (const Announcer& a : growing) EXPECT_TRUE(state.path_table.contains(a.dest));
  IngressControl& streamed = state.interfaces.at(1).ingress;
  EXPECT_EQ(streamed.ingress_held.size(), 4u);
  EXPECT_FALSE(streamed.announce_burst_active);

  // A destination with a path, or one heard before whose path has gone, passes as before.
  receive(stream[0].announce(kStart + 10), 1);
  EXPECT_EQ(state.path_table.at(stream[0].dest).timestamp, clock->now_timestamp());
  Announcer heard_before = same_identity(streamer, "corvanta.other");
  state.known_destinations[heard_before.dest].destination_hash = heard_before.dest;
  receive(heard_before.announce(kStart), 1);
  EXPECT_TRUE(state.path_table.contains(heard_before.dest));
  // So does the streaming identity's first new name over another interface.
  receive(stream[19].announce(kStart), 2);
  EXPECT_TRUE(state.path_table.contains(stream[19].dest));

  // Its held names leave at its own pace, one a minute.
  size_t learnt = 0;
  for (int pass = 0; pass < 4 * 130; ++pass) {
    clock->advance_seconds(0.25);
    run_maintenance_pass(state);
    learnt = 0;
    for (size_t i = 16; i < 19; ++i) learnt += state.path_table.contains(stream[i].dest);
    if (pass == 4 * 40) {
      EXPECT_EQ(learnt, 0u) << "before the identity's allowance is back";
    }
  }
  EXPECT_EQ(learnt, 2u);
}

// A neighbour streaming new names of one identity at ten a second (a burst) for a minute, and
// a newcomer behind it announcing once in the middle: held with the burst, it gets its turn
// within seconds once the burst has lasted its minimum, though the burst never ends.
TEST_F(AnnounceTest, ANewcomerBehindAFloodThatNeverEndsGetsItsTurn) {
  add(1).ingress.ic_new_time = 0;
  enable_transport();
  const Announcer streamer;
  const Announcer newcomer("corvanta.newcomer");
  double heard_at = 0;
  double newcomer_at = 0;
  for (int i = 0; i < 600; ++i) {
    receive(same_identity(streamer, "corvanta.stream.n" + std::to_string(i)).announce(kStart), 1);
    if (i == 300) {
      receive(newcomer.announce(kStart, {.hops = 1}), 1);
      newcomer_at = clock->now_timestamp();
    }
    if (heard_at == 0 && state.path_table.contains(newcomer.dest)) heard_at = clock->now_timestamp();
    clock->advance_seconds(0.1);
    if (i % 2 == 0) run_maintenance_pass(state);
  }
  ASSERT_GT(heard_at, 0) << "still held after 30 s";
  EXPECT_LE(heard_at - newcomer_at, 11.0);
  EXPECT_TRUE(state.interfaces.at(1).ingress.announce_burst_active);
  EXPECT_LE(state.interfaces.at(1).ingress.ingress_held.size(), state.interfaces.at(1).ingress.ic_max_held_announces);
}

// Who asked for a destination decides whether its announce may skip a burst's hold: a request
// passed on from the interface it then arrives on does not.
TEST_F(AnnounceTest, ARequestFromTheAnnouncingInterfaceDoesNotMakeTheNameAwaited) {
  struct Case {
    const char* name;
    std::optional<uint64_t> passed_on_for;  // a discovery request waiting for this interface
    bool asked_by_this_node;
    bool held;
  };
  const Case cases[] = {
      {"nobody asked", std::nullopt, false, true},
      {"a request passed on for the announcing interface", 1, true, true},
      {"a request passed on for another interface", 2, true, false},
      {"this node or a local client asked", std::nullopt, true, false},
  };
  add(2);
  for (const Case& c : cases) {
    InterfaceHandle& iface = add(1);
    iface.ingress.announce_burst_active = true;
    Announcer asked_for;
    state.discovery_requests.clear();
    state.path_request_times.clear();
    if (c.passed_on_for) state.discovery_requests[asked_for.dest] = DiscoveryRequest{*c.passed_on_for, kStart + 15};
    if (c.asked_by_this_node) state.path_request_times[asked_for.dest] = kStart;
    receive(asked_for.announce(kStart), 1);
    EXPECT_EQ(iface.ingress.ingress_held.contains(asked_for.dest), c.held) << c.name;
    EXPECT_EQ(state.path_table.contains(asked_for.dest), !c.held) << c.name;
  }
}

// A destination's announce held in a burst, and then this node asks for it (a path it lost was
// in use): the announce goes through with the request, before the answer, which would skip
// ingress control and take the path with the same emission second, leaving the announce to be
// refused as stale on release and never passed on. A request passed on for the announcing
// interface releases nothing, as it lets nothing skip ingress control on arrival.
TEST_F(AnnounceTest, AnAnnounceHeldBeforeThisNodeAsksForItsDestinationGoesThroughWithTheRequest) {
  add(2);
  enable_transport();
  for (const bool passed_on_for_announcer : {false, true}) {
    InterfaceHandle& iface = add(1);
    iface.ingress.announce_burst_active = true;
    Announcer asked_for;
    state.discovery_requests.clear();
    if (passed_on_for_announcer) state.discovery_requests[asked_for.dest] = DiscoveryRequest{1, kStart + 15};
    receive(asked_for.announce(kStart, {.app_data = base::ByteVec{'a', 'p', 'p'}}), 1);
    ASSERT_TRUE(iface.ingress.ingress_held.contains(asked_for.dest));

    handle_message(state, cmd::RequestPath{asked_for.dest});
    EXPECT_EQ(iface.ingress.ingress_held.contains(asked_for.dest), passed_on_for_announcer) << passed_on_for_announcer;
    if (passed_on_for_announcer) continue;
    ASSERT_TRUE(state.path_table.contains(asked_for.dest));
    EXPECT_TRUE(state.announce_table.contains(asked_for.dest));  // passed on
    EXPECT_EQ(state.known_destinations.at(asked_for.dest).app_data, base::ByteVec({'a', 'p', 'p'}));

    // The answer, emitted in the same second without app data, takes nothing from it.
    receive(asked_for.announce(kStart, {.path_response = true, .app_data = std::nullopt}), 1);
    EXPECT_EQ(state.known_destinations.at(asked_for.dest).app_data, base::ByteVec({'a', 'p', 'p'}));
  }
}

// The other order: the answer to this node's request comes first, and the announce the
// destination sent in the same second is still learned and passed on. A second copy of either
// is a replay.
TEST_F(AnnounceTest, AnAnnounceInTheSecondOfTheAnswerBeforeItIsNotStale) {
  add(1);
  add(2);
  enable_transport();
  handle_message(state, cmd::RequestPath{announcer.dest});
  const base::ByteVec answer = announcer.announce(kStart, {.path_response = true, .app_data = std::nullopt});
  receive(answer, 1);
  ASSERT_TRUE(state.path_table.contains(announcer.dest));
  EXPECT_FALSE(state.announce_table.contains(announcer.dest));

  const base::ByteVec announce = announcer.announce(kStart);
  receive(announce, 1);
  EXPECT_TRUE(state.announce_table.contains(announcer.dest));
  EXPECT_EQ(state.known_destinations.at(announcer.dest).app_data, base::ByteVec({'h', 'i'}));
  EXPECT_FALSE(state.known_destinations.at(announcer.dest).is_path_response);

  const size_t refused = logs.count("ignoring replayed or stale announce");
  receive(announce, 2);
  receive(answer, 2);
  EXPECT_EQ(logs.count("ignoring replayed or stale announce"), refused + 2);
}

TEST_F(AnnounceTest, WaitingRequestsAndLocalClientsGetTheAnnounce) {
  add_quiet(1);
  add_quiet(2);
  add_quiet(3, InterfaceRole::LocalClient);
  add_quiet(4, InterfaceRole::LocalClient);
  enable_transport();

  // A discovery request waiting on interface 2: answered, and still waiting afterwards.
  state.discovery_requests[announcer.dest] = DiscoveryRequest{2, kStart + 15};
  receive(announcer.announce(kStart, {.hops = 1}), 1);
  auto answer = sent(2);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(header_of(answer[0]).context, wire::PacketContext::PathResponse);
  EXPECT_EQ(header_of(answer[0]).hops, 2);
  EXPECT_TRUE(state.discovery_requests.contains(announcer.dest));
  for (uint64_t client : {3, 4}) {
    auto frames = sent(client);
    ASSERT_EQ(frames.size(), 1u) << client;
    EXPECT_EQ(header_of(frames[0]).context, wire::PacketContext::None);
    EXPECT_EQ(header_of(frames[0]).transport_id, hash16(0xEE));
  }

  // A local client's path response answers the request that was passed to it.
  Announcer behind_client;
  state.local_client_path_requests[behind_client.dest] = 2;
  receive(behind_client.announce(kStart, {.path_response = true}), 3);
  EXPECT_EQ(sent(2).size(), 1u);
  EXPECT_FALSE(state.local_client_path_requests.contains(behind_client.dest));
  EXPECT_TRUE(sent(3).empty());
  EXPECT_EQ(sent(4).size(), 1u);
}

TEST_F(AnnounceTest, BuildersPutThisNodeInTheHeader) {
  const base::ByteVec raw = announcer.announce(kStart, {.hops = 3, .ratchet = true});
  const base::ByteSpan payload = base::ByteSpan(raw).subspan(19);
  EXPECT_EQ(build_rebroadcast_packet(state, raw, announcer.dest, 4), raw);  // no transport identity
  const auto response_without_id = build_path_response_packet(state, raw, announcer.dest, 4);
  ASSERT_TRUE(response_without_id.has_value());
  EXPECT_EQ(header_of(*response_without_id).header_type, wire::HeaderType::Header1);
  EXPECT_EQ(header_of(*response_without_id).context, wire::PacketContext::PathResponse);

  enable_transport();
  for (bool response : {false, true}) {
    const base::ByteVec built = response ? *build_path_response_packet(state, raw, announcer.dest, 4)
                                         : build_rebroadcast_packet(state, raw, announcer.dest, 4);
    const wire::PacketHeader header = header_of(built);
    EXPECT_EQ(header.header_type, wire::HeaderType::Header2);
    EXPECT_EQ(header.transport_type, wire::TransportType::TRANSPORT);
    EXPECT_EQ(header.transport_id, hash16(0xEE));
    EXPECT_TRUE(header.context_flag);
    EXPECT_EQ(header.hops, 4);
    EXPECT_EQ(header.context, response ? wire::PacketContext::PathResponse : wire::PacketContext::None);
    EXPECT_EQ(base::ByteVec(built.begin() + 35, built.end()), base::ByteVec(payload.begin(), payload.end()));
  }

  base::ByteVec too_far = raw;
  too_far[1] = 128;
  EXPECT_FALSE(build_path_response_packet(state, too_far, announcer.dest, 4).has_value());
  EXPECT_FALSE(build_path_response_packet(state, base::ByteVec(5, 0), announcer.dest, 4).has_value());
  EXPECT_EQ(build_rebroadcast_packet(state, base::ByteVec(5, 0), announcer.dest, 4), base::ByteVec(5, 0));
}

}  // namespace announce_test
}  // namespace rns::transport
