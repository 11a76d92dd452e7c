/*
 * Drives the actor's operations one by one on the test's own thread, through handle_message,
 * direct calls or run_maintenance_pass, and then checks TransportState, the frames left on each
 * interface's queue and the captured logs. The ActorTest fixture supplies the state, the queues
 * and a clock that moves only when a test advances it, so deadlines can be checked to the
 * millisecond. Log counts accumulate within a test, so a later count includes the earlier events.
 * The last two tests instead run the real loop on a Runtime, with commands queued before it starts
 * so that their order is fixed.
 */
#include "rns-transport/actor/mod.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/runtime.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::transport {
namespace {

using testing::ActorTest;
using testing::hash16;
using testing::hash32;
using testing::make_packet;
using testing::PacketSpec;

// Persisted entries keep hashes as byte vectors of any length, unlike Hash16. That is why the
// tests below can store hashes that are too short.
base::ByteVec bytes_of(const Hash16& h) { return base::ByteVec(h.begin(), h.end()); }

// ---- Registration ----

using RegisterInterfaceTest = ActorTest;

// A refused registration must leave no trace: first_interface_at stays 0.0, its value while no
// interface has been registered.
TEST_F(RegisterInterfaceTest, LocalClientAlreadyOfflineIsNotRegistered) {
  InterfaceHandle handle = make_handle(7);
  handle.role = InterfaceRole::LocalClient;
  handle.online = std::make_shared<std::atomic<bool>>(false);
  handle_message(state, cmd::RegisterInterface{std::move(handle), 7});
  EXPECT_TRUE(state.interfaces.empty());
  EXPECT_EQ(state.first_interface_at, 0.0);
  EXPECT_EQ(logs.count("skipping registration for interface already marked offline"), 1u);
}

// The size range matters only together with a key. The last case has size 0 but no key and is
// accepted, so two of the five cases, 0 and 65 with a key, are refused and logged.
TEST_F(RegisterInterfaceTest, AccessCodeSizeOutsideOneTo64IsRefused) {
  struct Case {
    bool has_key;
    size_t ifac_size;
    bool registered;
  };
  const Case cases[] = {
      {true, 0, false}, {true, 65, false}, {true, 1, true}, {true, 64, true}, {false, 0, true}};
  // Each case gets its own id, so contains(id) cannot be answered by an interface that an earlier
  // case registered.
  uint64_t id = 1;
  for (const Case& c : cases) {
    InterfaceHandle handle = make_handle(id);
    if (c.has_key) handle.ifac_key = IfacKey{};
    handle.ifac_size = c.ifac_size;
    handle_message(state, cmd::RegisterInterface{std::move(handle), id});
    EXPECT_EQ(state.interfaces.contains(id), c.registered) << "ifac_size " << c.ifac_size;
    ++id;
  }
  EXPECT_EQ(logs.count("refusing interface registration: ifac_size must be 1..=64"), 2u);
}

// Registering interface 1 works through both staging lists: a matching entry moves to its live
// table, a malformed or superseded one is discarded, and one for another interface stays staged.
// The entries below cover one outcome each.
TEST_F(RegisterInterfaceTest, StagedEntriesForTheInterfaceAreBoundToIt) {
  // Builds an entry that is valid and unexpired, so that each case differs only in its destination
  // and in how it names its interface, by name or by hash.
  auto staged_path = [](uint8_t dest, std::optional<std::string> name, std::optional<base::ByteVec> hash) {
    PersistedPathEntry e;
    e.destination_hash = bytes_of(hash16(dest));
    e.timestamp = testing::kStart - 10;
    e.expires = testing::kStart + 1000;
    e.hops = 3;
    e.interface_name = std::move(name);
    e.interface_hash = std::move(hash);
    return e;
  };
  // The stored interface hash is the full hash of the interface's name, so entry 0xA2, which has
  // no name, can still be matched to "if1".
  const Hash32 name_hash = crypto::full_hash(base::as_span("if1"));
  PersistedPathEntry by_name = staged_path(0xA1, "if1", std::nullopt);
  by_name.next_hop = bytes_of(hash16(0xEE));
  // The blobs are 10 and 9 bytes long, and the check on the promoted path expects one of them to
  // be kept. A bad optional field costs only that field, not the whole path.
  by_name.random_blobs = {base::ByteVec(10, 1), base::ByteVec(9, 2)};
  by_name.packet_hash = base::ByteVec(31, 3);  // wrong length: not taken
  state.staged_path_entries.push_back(by_name);
  state.staged_path_entries.push_back(
      staged_path(0xA2, std::nullopt, base::ByteVec(name_hash.begin(), name_hash.end())));
  state.staged_path_entries.push_back(staged_path(0xA3, "other", std::nullopt));
  // A 15-byte destination cannot become a Hash16. Unlike a bad packet hash, this makes the entry
  // useless, so it is neither promoted nor kept.
  PersistedPathEntry short_dest = staged_path(0xA4, "if1", std::nullopt);
  short_dest.destination_hash.pop_back();
  state.staged_path_entries.push_back(short_dest);
  state.staged_path_entries.push_back(staged_path(0xA5, "if1", std::nullopt));
  add_path(hash16(0xA5), 9, 1);  // a live path wins over the stored one

  PersistedTunnelEntry tunnel;
  tunnel.tunnel_id = base::ByteVec(32, 0x77);
  tunnel.interface_name = "if1";
  state.staged_tunnel_entries.push_back(tunnel);
  // The same entry again with a 31-byte id: one tunnel must reach the table, and yet the staging
  // list must end up empty.
  tunnel.tunnel_id.pop_back();
  state.staged_tunnel_entries.push_back(tunnel);

  // Someone is already waiting for 0xA1. Promoting a stored path has to complete the waiter just
  // as learning a path would, or the caller would sit until its timeout.
  auto [waiter_tx, waiter_rx] = base::oneshot<bool>();
  state.path_waiters[hash16(0xA1)].push_back(PathWaiter{std::move(waiter_tx), testing::kStart});

  handle_message(state, cmd::RegisterInterface{make_handle(1), 1});

  const PathEntry& promoted = state.path_table.at(hash16(0xA1));
  EXPECT_EQ(promoted.interface_id, 1u);
  EXPECT_EQ(promoted.hops, 3);
  EXPECT_EQ(promoted.next_hop, hash16(0xEE));
  EXPECT_EQ(promoted.random_blobs.size(), 1u);
  EXPECT_FALSE(promoted.packet_hash);
  EXPECT_EQ(state.path_table.at(hash16(0xA2)).interface_id, 1u);
  // Still interface 9: the staged entry for 0xA5 was consumed without overwriting the live path.
  EXPECT_EQ(state.path_table.at(hash16(0xA5)).interface_id, 9u);
  EXPECT_FALSE(state.path_table.contains(hash16(0xA4)));
  // The entry for "other" is held back because its interface may still register later.
  ASSERT_EQ(state.staged_path_entries.size(), 1u);
  EXPECT_EQ(state.staged_path_entries[0].interface_name, "other");
  EXPECT_EQ(state.tunnel_table.size(), 1u);
  EXPECT_EQ(state.tunnel_table.at(hash32(0x77)).interface_id, 1u);
  EXPECT_TRUE(state.staged_tunnel_entries.empty());
  EXPECT_EQ(waiter_rx.try_recv(), true);
  EXPECT_EQ(state.first_interface_at, testing::kStart);

  // Re-registering replaces the handle; nothing matches any more, so nothing is logged again.
  InterfaceHandle again = make_handle(1);
  again.name = "if1";
  again.bitrate = 9600;
  clock->advance_seconds(5);
  handle_message(state, cmd::RegisterInterface{std::move(again), 1});
  EXPECT_EQ(state.interfaces.at(1).bitrate, 9600u);
  // The clock has moved on by 5 s, so this would differ if a second registration set the time
  // again.
  EXPECT_EQ(state.first_interface_at, testing::kStart);
  EXPECT_EQ(logs.count("rebound persisted path entries to live interface"), 1u);
  EXPECT_EQ(logs.count("rebound persisted tunnel entries to live interface"), 1u);
}

// ---- Transmit ----

using TransmitTest = ActorTest;

// Each case registers a prepared handle, sends once and checks three results: whether the frame
// was queued, whether the interface survived and which event was logged. The offline flag counts
// for a local client, while a Normal interface with the same flag still gets its frame.
TEST_F(TransmitTest, SendDependsOnTheInterfaceState) {
  struct Case {
    const char* name;
    std::function<void(InterfaceHandle&)> setup;
    bool close_queue;
    bool delivered;
    bool stays_registered;
    const char* event;
  };
  // Returns a setup function for the given role. The role is captured by value because the setup
  // runs long after this call has returned.
  auto offline = [](InterfaceRole role) {
    return [role](InterfaceHandle& h) {
      h.role = role;
      h.online = std::make_shared<std::atomic<bool>>(false);
    };
  };
  const Case cases[] = {
      {"normal", [](InterfaceHandle&) {}, false, true, true, nullptr},
      {"not outbound", [](InterfaceHandle& h) { h.outbound = false; }, false, false, true, nullptr},
      {"offline local client", offline(InterfaceRole::LocalClient), false, false, false,
       "interface marked offline; auto-deregistering"},
      {"offline flag on a normal interface", offline(InterfaceRole::Normal), false, true, true, nullptr},
      {"writer task ended", [](InterfaceHandle& h) { h.online = std::make_shared<std::atomic<bool>>(true); },
       true, false, false, "interface TX channel closed (downstream task exited); auto-deregistering"},
  };
  const base::ByteVec packet = make_packet({});
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceHandle handle = make_handle(id);
    c.setup(handle);
    // The handle is moved into the registry and may be erased from it by the send, so the shared
    // flag is kept here to be read afterwards.
    auto online = handle.online;
    add(std::move(handle));
    // Dropping the test's end of the queue closes the channel, which is how a finished writer task
    // looks to the sender.
    if (c.close_queue) queues.erase(id);
    const size_t events_before = c.event ? logs.count(c.event) : 0;

    send_to_interface(state, id, packet);
    EXPECT_EQ(sent(id).size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(state.interfaces.contains(id), c.stays_registered);
    if (c.event) {
      EXPECT_EQ(logs.count(c.event), events_before + 1);
    }
    // Both cases that deregister also name an event, so c.event is not null in this block.
    if (!c.stays_registered) {
      if (online) {
        EXPECT_FALSE(online->load());  // the interface's task sees it is gone
      }
      send_to_interface(state, id, packet);  // later sends find nothing
      EXPECT_EQ(logs.count(c.event), events_before + 1);
    }
    ++id;
  }
  send_to_interface(state, 99, packet);  // unknown: nothing at all
}

// Nothing drains the queue during the loop. Its single slot takes the first of the 21 frames, so
// the other 20 are dropped and counted. A full queue is only congestion, so unlike a closed one it
// does not cost the interface its registration.
TEST_F(TransmitTest, FullQueueCountsEveryDropAndLogsAtPowersOfTwo) {
  auto tx_drops = add(make_handle(1, /*capacity=*/1)).tx_drops;
  const base::ByteVec packet = make_packet({});
  for (int i = 0; i < 21; ++i) send_to_interface(state, 1, packet);
  EXPECT_EQ(tx_drops->load(), 20u);
  EXPECT_EQ(logs.count("PACKET DROPPED: interface TX channel full"), 9u);  // 1..8 and 16
  EXPECT_TRUE(state.interfaces.contains(1));
  EXPECT_EQ(sent(1).size(), 1u);
}

// The frame grows by exactly ifac_size, 19 + 8 = 27 bytes, and the top bit of its first byte marks
// that an access code is present. verify_ifac must then give back the plain packet, bit cleared
// and code removed, so sender and receiver agree.
TEST_F(TransmitTest, AccessCodeIsAppliedOnTransmit) {
  InterfaceHandle handle = make_handle(1);
  IfacKey key;
  key.fill(0x42);
  handle.ifac_key = key;
  handle.ifac_size = 8;
  add(std::move(handle));
  PacketSpec spec;
  // Without a payload the packet is just its header: flags, hops, a 16-byte destination and the
  // context, 19 bytes in all.
  spec.payload.clear();
  const base::ByteVec plain = make_packet(spec);  // 19 bytes
  send_to_interface(state, 1, plain);
  auto frames = sent(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 27u);
  EXPECT_TRUE(frames[0][0] & 0x80);
  EXPECT_EQ(verify_ifac(key, 8, frames[0]), plain);
}

// Interface 1 is the one whose hop byte may change. Interfaces 2 and 4 are local roles and must
// get the packet byte for byte, 3 is not outbound and 5 is excluded by the call.
TEST_F(TransmitTest, BroadcastSkipsExcludedAndSilentInterfacesAndRewritesLocalHops) {
  add(1);
  add(2, InterfaceRole::LocalClient);
  add(3).outbound = false;
  add(4, InterfaceRole::SharedInstancePeer);
  add(5);
  // Any non-zero delta turns the rewrite on. 5 is easy to tell from the original hop counts 0 and
  // 1.
  state.local_hops_delta = 5;

  struct Case {
    const char* name;
    PacketSpec spec;
    bool connected_to_shared_instance;
    uint8_t hops_on_1;
  };
  PacketSpec single, one_hop, plain;
  one_hop.hops = 1;
  plain.destination_type = wire::DestinationType::PLAIN;
  // A rewrite needs a packet with hop count 0, a destination that is not PLAIN and a node that is
  // not itself a client of a shared instance. Each case after the first breaks one of these
  // conditions.
  const Case cases[] = {
      {"originated single", single, false, 5},
      {"already one hop", one_hop, false, 1},
      {"plain destination", plain, false, 0},
      {"client of a shared instance", single, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.connected_to_shared_instance = c.connected_to_shared_instance;
    const base::ByteVec packet = make_packet(c.spec);
    broadcast_on_interfaces(state, packet, /*excluded=*/5);
    // Reading the frames also removes them from the queue, which lets every round expect exactly
    // one.
    auto on_1 = sent(1);
    ASSERT_EQ(on_1.size(), 1u);
    // Byte 1 of the packet is its hop count.
    EXPECT_EQ(on_1[0][1], c.hops_on_1);
    EXPECT_EQ(sent(2), std::vector<base::ByteVec>{packet});  // local client: never rewritten
    EXPECT_TRUE(sent(3).empty());
    EXPECT_EQ(sent(4), std::vector<base::ByteVec>{packet});
    EXPECT_TRUE(sent(5).empty());
  }
  state.connected_to_shared_instance = false;
  // With no registry entry there is no local role to exempt the interface, so the rewrite applies.
  EXPECT_TRUE(local_hops_rewrite_applies(state, wire::DestinationType::LINK, 0, /*unregistered=*/42));
  state.local_hops_delta = 0;
  EXPECT_FALSE(local_hops_rewrite_applies(state, wire::DestinationType::SINGLE, 0, 1));
}

// Wrapping needs both the wrap argument and a transport identity. Without the identity the first
// call falls back to changing the hop byte alone, even though wrap is true.
TEST_F(TransmitTest, LocalHopsRewriteWrapsAnnouncesWhenThereIsATransportIdentity) {
  state.local_hops_delta = 5;
  PacketSpec announce;
  announce.type = wire::PacketType::ANNOUNCE;
  const base::ByteVec raw = make_packet(announce);
  const auto parsed = *wire::parse_packet_header(raw);

  base::ByteVec hops_only = rewrite_local_hops(state, raw, parsed, /*wrap=*/true);
  base::ByteVec expected = raw;
  expected[1] = 5;
  EXPECT_EQ(hops_only, expected);

  state.transport_identity_hash = hash16(0x7F);
  base::ByteVec wrapped = rewrite_local_hops(state, raw, parsed, /*wrap=*/true);
  // The 16 extra bytes are the transport id that Header2 carries in front of the destination.
  ASSERT_EQ(wrapped.size(), raw.size() + 16);
  auto header = wire::parse_packet_header(wrapped)->header;
  EXPECT_EQ(header.header_type, wire::HeaderType::Header2);
  EXPECT_EQ(header.transport_type, wire::TransportType::TRANSPORT);
  EXPECT_EQ(header.transport_id, hash16(0x7F));
  EXPECT_EQ(header.hops, 5);
  EXPECT_EQ(header.dest_hash, announce.dest);
  // The packet hash must come out the same although hops, header type and transport id all differ.
  // Otherwise anything that recognises a packet by its hash would take the wrapped copy for a new
  // one.
  EXPECT_EQ(wire::packet_hash(wrapped, header.header_type),
            wire::packet_hash(raw, wire::HeaderType::Header1));
}

// ---- Announce broadcast rule ----

using BroadcastRuleTest = ActorTest;

// Checks every candidate mode against seven kinds of destination. The candidates are interfaces 1
// to 7 in the order of modes[], while 11 to 13 serve only as next hops, so the mode of each side
// can vary on its own.
TEST_F(BroadcastRuleTest, AnnouncesLeaveByTheModesOfCandidateAndNextHop) {
  using M = InterfaceMode;
  const M modes[] = {M::Full,    M::PointToPoint, M::Gateway, M::AccessPoint,
                     M::Roaming, M::Boundary,     M::Internal};
  for (uint64_t i = 0; i < 7; ++i) add(1 + i, InterfaceRole::Normal, modes[i]);
  add(11, InterfaceRole::Normal, M::Roaming);
  add(12, InterfaceRole::Normal, M::Boundary);
  add(13, InterfaceRole::Normal, M::Internal);
  add_path(hash16(0xB1), 11);
  add_path(hash16(0xB2), 12);
  add_path(hash16(0xB3), 13);
  // The path is live but names an interface that was never added. This differs from having no path
  // at all: Full, PointToPoint and Gateway candidates still allow it.
  add_path(hash16(0xB4), 99);  // its interface has gone
  state.local_destinations.insert(hash16(0xB5));
  // Expired one second ago but still in the table, so it has to be treated like 0xB6, which has no
  // path.
  add_path(hash16(0xB7), 1).expires = testing::kStart - 1;

  // Per candidate mode: learnt via Roaming, Boundary, Internal, gone; local; no path; expired.
  struct Row {
    M mode;
    bool allowed[7];
  };
  // Rows follow modes[] and columns follow destinations[], and both orders must be kept when a row
  // or column is added. For example, a Roaming candidate refuses a path learnt via Boundary, while
  // a Boundary candidate accepts one. AccessPoint refuses even local destinations.
  const Row rows[] = {
      {M::Full, {true, true, true, true, true, false, false}},
      {M::PointToPoint, {true, true, true, true, true, false, false}},
      {M::Gateway, {true, true, true, true, true, false, false}},
      {M::AccessPoint, {false, false, false, false, false, false, false}},
      {M::Roaming, {false, false, true, false, true, false, false}},
      {M::Boundary, {false, true, true, false, true, false, false}},
      {M::Internal, {true, false, true, false, true, false, false}},
  };
  const uint8_t destinations[] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
  for (size_t r = 0; r < 7; ++r) {
    for (size_t d = 0; d < 7; ++d) {
      EXPECT_EQ(may_broadcast_announce(state, 1 + r, hash16(destinations[d]), std::nullopt),
                rows[r].allowed[d])
          << "candidate mode " << int(rows[r].mode) << ", destination " << d;
    }
  }
  EXPECT_EQ(logs.count("blocking announce broadcast: next hop interface doesn't exist"), 14u);

  // Interface 1 is the Full candidate, which the table allowed to pass on 0xB3, learnt via an
  // Internal interface. The flag on the candidate alone turns that into a refusal.
  state.interfaces.at(1).announces_from_internal = false;
  EXPECT_FALSE(may_broadcast_announce(state, 1, hash16(0xB3), std::nullopt));
  EXPECT_EQ(logs.count("blocking announce broadcast: internal-mode next hop interface"), 1u);
}

// The path runs through interface 2 throughout, so the answers differ only by candidate and
// source. Interface 1 refuses when it is the source itself and accepts when the source is 2 or not
// given. Interface 2 accepts its own announce because rebroadcast_to_source is set, and 4 is not
// registered.
TEST_F(BroadcastRuleTest, AnnounceGoesBackToItsSourceOnlyWhenTheInterfaceAllowsIt) {
  add(1);
  add(2).rebroadcast_to_source = true;
  add(3).outbound = false;
  const Hash16 dest = hash16(0xC1);
  add_path(dest, 2);
  EXPECT_FALSE(may_broadcast_announce(state, 1, dest, 1));
  EXPECT_TRUE(may_broadcast_announce(state, 1, dest, 2));
  EXPECT_TRUE(may_broadcast_announce(state, 1, dest, std::nullopt));
  EXPECT_TRUE(may_broadcast_announce(state, 2, dest, 2));
  EXPECT_FALSE(may_broadcast_announce(state, 3, dest, std::nullopt));
  EXPECT_FALSE(may_broadcast_announce(state, 4, dest, std::nullopt));
}

// The expiry time itself is inclusive: exactly 10 s later the path is still found, and one
// millisecond after that it is not.
TEST_F(BroadcastRuleTest, LivePathLastsUntilTheSecondOfItsExpiry) {
  add_path(hash16(1), 1).expires = testing::kStart + 10;
  clock->advance_seconds(10);
  EXPECT_NE(lookup_live_path(state, hash16(1)), nullptr);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(lookup_live_path(state, hash16(1)), nullptr);
  EXPECT_TRUE(state.path_table.contains(hash16(1)));  // expiry is the maintenance pass's job
}

// ---- Deregistration ----

using ForgetInterfaceTest = ActorTest;

// Everything here is set up in pairs, one item tied to interface 1 and one to interface 2, so that
// removing too much shows up as clearly as removing too little.
TEST_F(ForgetInterfaceTest, DropsExactlyThePathsAndRequestsThroughIt) {
  add(1);
  add(2);
  add(3);
  add_path(hash16(0xA1), 1);
  add_path(hash16(0xA2), 1);
  add_path(hash16(0xA3), 2);
  // The key pairs a destination with an interface. Both entries share the destination 0xA3, so
  // only the interface part can decide which one goes.
  state.suppressed_path_interfaces[{hash16(0xA3), 1}] = testing::kStart + 60;
  state.suppressed_path_interfaces[{hash16(0xA3), 2}] = testing::kStart + 60;
  state.local_client_path_requests[hash16(0xA4)] = 1;
  state.discovery_requests[hash16(0xA5)] = DiscoveryRequest{1, testing::kStart + 15};
  state.discovery_requests[hash16(0xA6)] = DiscoveryRequest{2, testing::kStart + 15};

  handle_message(state, cmd::DeregisterInterface{1});
  EXPECT_FALSE(state.interfaces.contains(1));
  EXPECT_EQ(state.path_table.size(), 1u);
  EXPECT_TRUE(state.path_table.contains(hash16(0xA3)));
  EXPECT_EQ(state.suppressed_path_interfaces.size(), 1u);
  EXPECT_TRUE(state.local_client_path_requests.empty());
  EXPECT_EQ(state.discovery_requests.size(), 1u);
  auto records = logs.records();
  auto it = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "dropped paths via deregistered interface";
  });
  ASSERT_NE(it, records.end());
  // The two dropped paths are 0xA1 and 0xA2. The count goes into the log text, so it has to be
  // taken during the removal.
  EXPECT_EQ(it->text, "dropped paths via deregistered interface id=1 dropped=2");

  // No path ran through interface 3, so its removal must not add a second log line.
  handle_message(state, cmd::DeregisterInterface{3});
  EXPECT_EQ(logs.count("dropped paths via deregistered interface"), 1u);
}

// Voiding a tunnel keeps the entry and its paths but sets its interface to 0. The live paths to
// the tunnel's destinations are dropped, whichever interface they use, and the destinations that
// are local are asked to announce again.
TEST_F(ForgetInterfaceTest, TunnelsOnTheInterfaceAreVoidedAndTheirLocalDestinationsReannounced) {
  add(1);
  add(2);
  const Hash16 local = hash16(0xA1), remote = hash16(0xA2);
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(1);  // room for one of two requests
  state.local_destinations.insert(local);
  state.destination_channels.insert_or_assign(local, events_tx);
  add_path(local, 1);
  add_path(remote, 2);  // on another interface, still dropped with the tunnel
  // Both tunnels list the local destination, which makes two announce requests for a channel with
  // one slot. The first is delivered, and the second fails and is counted in dropped_events
  // without stopping the rest.
  for (uint8_t t : {0x31, 0x32}) {
    TunnelEntry tunnel;
    tunnel.tunnel_id = hash32(t);
    tunnel.interface_id = 1;
    tunnel.paths[local].destination_hash = local;
    if (t == 0x31) tunnel.paths[remote].destination_hash = remote;
    state.tunnel_table.insert_or_assign(tunnel.tunnel_id, std::move(tunnel));
  }

  forget_interface(state, 1);
  EXPECT_TRUE(state.path_table.empty());
  // The routing tables have changed, so the state has to be marked for saving.
  EXPECT_TRUE(state.routing_state_dirty);
  for (const auto& [id, tunnel] : state.tunnel_table) {
    EXPECT_EQ(tunnel.interface_id, 0u);
    EXPECT_FALSE(tunnel.paths.empty());
  }
  EXPECT_EQ(logs.count("voided tunnel interface"), 2u);
  auto event = events_rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<AnnounceRequested>(*event));
  EXPECT_EQ(state.dropped_events, 1u);
  EXPECT_EQ(logs.count("failed to send re-announce after tunnel void (channel full)"), 1u);
}

// Interface 5 was never added. The cleanup must not depend on finding a registry entry, since
// paths and tunnels can name an interface that is no longer there.
TEST_F(ForgetInterfaceTest, UnregisteredIdStillVoidsTunnelsAndDropsPaths) {
  add_path(hash16(0xA1), 5);
  TunnelEntry tunnel;
  tunnel.tunnel_id = hash32(1);
  tunnel.interface_id = 5;
  state.tunnel_table.insert_or_assign(tunnel.tunnel_id, tunnel);
  forget_interface(state, 5);
  EXPECT_TRUE(state.path_table.empty());
  EXPECT_EQ(state.tunnel_table.at(hash32(1)).interface_id, 0u);
}

// Losing this role clears far more than a normal deregistration would. The path runs through
// interface 2, which stays registered, so only the full reset can explain why it disappears.
TEST_F(ForgetInterfaceTest, LosingTheSharedInstancePeerClearsLearntRouting) {
  add(1, InterfaceRole::SharedInstancePeer);
  add(2);
  state.connected_to_shared_instance = true;
  add_path(hash16(0xA1), 2);
  state.link_table[hash16(0xB1)] = LinkEntry{};
  state.announce_table[hash16(0xA1)] = AnnounceEntry{};
  state.tunnel_table[hash32(1)] = TunnelEntry{};
  state.path_request_times[hash16(0xA1)] = testing::kStart;
  state.last_rediscovery_sent_at = 5.0;
  handle_message(state, cmd::DeregisterInterface{1});
  EXPECT_TRUE(state.path_table.empty());
  EXPECT_TRUE(state.link_table.empty());
  EXPECT_TRUE(state.announce_table.empty());
  EXPECT_TRUE(state.tunnel_table.empty());
  EXPECT_TRUE(state.path_request_times.empty());
  EXPECT_EQ(state.last_rediscovery_sent_at, 0.0);
  EXPECT_FALSE(state.connected_to_shared_instance);
  // The connection flag falls but this one holds, so the node still knows it is a client of a
  // shared instance while disconnected.
  EXPECT_TRUE(state.shared_instance_client);
  EXPECT_TRUE(state.interfaces.contains(2));
  EXPECT_EQ(logs.count("shared instance peer interface deregistered — clearing shared routing state"), 1u);
}

// ---- Other commands ----

using CommandTest = ActorTest;

// Registers the same destination three times: without a channel, with one while not connected, and
// with another while connected. Only the last asks for an announce.
TEST_F(CommandTest, RegisterDestinationAnnouncesOnlyWhenConnectedToASharedInstance) {
  const Hash16 dest = hash16(0xD1);
  handle_message(state, cmd::RegisterDestination{"app", dest, std::nullopt});
  EXPECT_TRUE(state.local_destinations.contains(dest));
  EXPECT_FALSE(state.destination_channels.contains(dest));

  auto [first_tx, first_rx] = base::channel<DestinationEvent>(4);
  auto [second_tx, second_rx] = base::channel<DestinationEvent>(4);
  handle_message(state, cmd::RegisterDestination{"app", dest, first_tx});
  EXPECT_FALSE(first_rx.try_recv());

  state.connected_to_shared_instance = true;
  handle_message(state, cmd::RegisterDestination{"app.x", dest, second_tx});
  // The newer registration replaced the stored channel, so the request goes to the second receiver
  // and the first stays silent.
  EXPECT_FALSE(first_rx.try_recv());
  auto event = second_rx.try_recv();
  ASSERT_TRUE(event);
  const auto& requested = std::get<AnnounceRequested>(*event);
  EXPECT_EQ(requested.app_name, "app.x");
  EXPECT_FALSE(requested.attached_interface);
  EXPECT_FALSE(requested.path_response);
  EXPECT_EQ(state.local_destinations.size(), 1u);
  EXPECT_EQ(logs.count("auto-announce triggered for shared instance registration"), 1u);
}

// Handler b has no filter, and its receiver is destroyed at the end of the small scope below,
// which closes its channel.
TEST_F(CommandTest, DeregisterAnnounceHandlerRemovesClosedAndMatchingHandlers) {
  auto [a_tx, a_rx] = base::channel<ReceivedAnnounce>(1);
  auto [b_tx, b_rx] = base::channel<ReceivedAnnounce>(1);
  auto [c_tx, c_rx] = base::channel<ReceivedAnnounce>(1);
  auto [d_tx, d_rx] = base::channel<ReceivedAnnounce>(1);
  handle_message(state, cmd::RegisterAnnounceHandler{"lxmf.delivery", a_tx, false});
  handle_message(state, cmd::RegisterAnnounceHandler{std::nullopt, b_tx, true});
  handle_message(state, cmd::RegisterAnnounceHandler{"lxmf.delivery", c_tx, false});
  handle_message(state, cmd::RegisterAnnounceHandler{"nomad", d_tx, false});
  { auto gone = std::move(b_rx); }

  // Only b goes. A request without a filter must not sweep away the three handlers that do have
  // one.
  handle_message(state, cmd::DeregisterAnnounceHandler{std::nullopt});
  EXPECT_EQ(state.announce_handlers.size(), 3u);
  // Handlers a and c share this filter and go together, because the filter is not a unique key.
  handle_message(state, cmd::DeregisterAnnounceHandler{"lxmf.delivery"});
  ASSERT_EQ(state.announce_handlers.size(), 1u);
  EXPECT_EQ(state.announce_handlers[0].aspect_filter, "nomad");
}

TEST_F(CommandTest, RegisterReceiptDefaultsTo180SecondsAndRestartsOnReregistration) {
  wire::PacketReceipt old;
  // The replaced receipt would fail the test if its callback ran, so dropping it must be silent.
  // Its Delivered status must not carry over to the new receipt either.
  old.delivery_callback = [](wire::PacketReceipt&) { FAIL() << "callback of a replaced receipt ran"; };
  old.status = wire::ReceiptStatus::Delivered;
  state.receipts.insert_or_assign(hash16(1), std::move(old));
  clock->advance_seconds(3);
  handle_message(state, cmd::RegisterReceipt{base::ByteVec{9}, std::nullopt, hash16(1), hash32(1)});
  const wire::PacketReceipt& receipt = state.receipts.at(hash16(1));
  EXPECT_EQ(receipt.timeout, std::chrono::seconds(180));
  // The clock was advanced by 3 s beforehand, so this shows that the timeout counts from the new
  // registration.
  EXPECT_EQ(receipt.sent_at, clock->now_mono());
  EXPECT_EQ(receipt.status, wire::ReceiptStatus::Sent);
  EXPECT_FALSE(receipt.delivery_callback);
  EXPECT_EQ(receipt.hash, hash32(1));
  EXPECT_EQ(state.receipt_message_ids.at(hash16(1)), base::ByteVec{9});

  handle_message(state, cmd::RegisterReceipt{std::nullopt, std::chrono::seconds(5), hash16(1), hash32(1)});
  EXPECT_EQ(state.receipts.at(hash16(1)).timeout, std::chrono::seconds(5));
  // at() would throw if the entry were missing. It exists but holds no message id, so the old id 9
  // has been overwritten and cannot be reported for the new receipt.
  EXPECT_FALSE(state.receipt_message_ids.at(hash16(1)));
}

// A known path answers in the same call and sends nothing. An unknown one sends a path request and
// leaves a waiter, which the maintenance pass ends with false.
TEST_F(CommandTest, AwaitPathAnswersAtOnceWithAPathAndOtherwiseWaitsUpTo15Seconds) {
  add(1);
  add_path(hash16(0xA1), 1);
  auto [known_tx, known_rx] = base::oneshot<bool>();
  handle_message(state, cmd::AwaitPath{hash16(0xA1), std::move(known_tx)});
  EXPECT_EQ(known_rx.try_recv(), true);
  EXPECT_TRUE(state.path_waiters.empty());
  EXPECT_TRUE(sent(1).empty());

  auto [wait_tx, wait_rx] = base::oneshot<bool>();
  handle_message(state, cmd::AwaitPath{hash16(0xA2), std::move(wait_tx)});
  EXPECT_EQ(sent(1).size(), 1u);  // the path request
  clock->advance(std::chrono::milliseconds(14'900));
  run_maintenance_pass(state);
  // An empty error means that there is no answer yet and the sender is still held. A dropped
  // waiter would show up as closed instead.
  EXPECT_TRUE(wait_rx.try_recv().error().is_empty());
  // This brings the total to exactly 15 s, which already counts as expired. The waiter gets an
  // explicit false, so the caller can tell a timeout from a lost actor.
  clock->advance(std::chrono::milliseconds(100));
  run_maintenance_pass(state);
  EXPECT_EQ(wait_rx.try_recv(), false);
  EXPECT_TRUE(state.path_waiters.empty());
}

// The gone receiver sits between two live ones, so a failed send that ended the loop early would
// leave the third waiter unanswered.
TEST_F(CommandTest, FiringWaitersCompletesAllOfThemAndSkipsGoneReceivers) {
  auto [a_tx, a_rx] = base::oneshot<bool>();
  auto [b_tx, b_rx] = base::oneshot<bool>();
  { auto gone = std::move(b_rx); }
  auto [c_tx, c_rx] = base::oneshot<bool>();
  auto& list = state.path_waiters[hash16(1)];
  list.push_back(PathWaiter{std::move(a_tx), 0});
  list.push_back(PathWaiter{std::move(b_tx), 0});
  list.push_back(PathWaiter{std::move(c_tx), 0});
  // No one waits for this destination, so nothing is fired or logged, and the list under hash16(1)
  // is left alone.
  fire_path_waiters(state, hash16(2));
  EXPECT_EQ(logs.count("fired path waiters"), 0u);
  fire_path_waiters(state, hash16(1));
  EXPECT_EQ(a_rx.try_recv(), true);
  EXPECT_EQ(c_rx.try_recv(), true);
  EXPECT_TRUE(state.path_waiters.empty());
  EXPECT_EQ(logs.count("fired path waiters"), 1u);
}

// A link is made reachable like a destination: its id joins local_destinations and gets its own
// entry in destination_channels, taken from the destination it belongs to.
TEST_F(CommandTest, LinksAreRegisteredWithTheirDestinationsChannelAndActivated) {
  auto [events_tx, events_rx] = base::channel<DestinationEvent>(4);
  handle_message(state, cmd::RegisterDestination{"app", hash16(0xD1), events_tx});
  handle_message(state, cmd::RegisterLink{hash16(0x11), hash16(0xD1), 3, 2, 1, /*initiator=*/true});
  const LinkEntry& link = state.link_table.at(hash16(0x11));
  EXPECT_FALSE(link.validated);
  EXPECT_EQ(link.proof_deadline, testing::kStart + 60.0);
  EXPECT_EQ(link.outbound_interface, 3u);
  EXPECT_EQ(link.remaining_hops, 2);
  EXPECT_EQ(link.taken_hops, 1);
  EXPECT_TRUE(state.local_destinations.contains(hash16(0x11)));
  EXPECT_TRUE(state.destination_channels.contains(hash16(0x11)));

  handle_message(state, cmd::ActivateLink{hash16(0x11)});
  EXPECT_TRUE(state.link_table.at(hash16(0x11)).validated);
  // Activating an unknown link must not create an entry, which indexing the table with [] would
  // do.
  handle_message(state, cmd::ActivateLink{hash16(0x12)});
  EXPECT_EQ(logs.count("attempted to activate link not in pending table"), 1u);
  EXPECT_FALSE(state.link_table.contains(hash16(0x12)));

  // The destination goes; its link keeps its channel.
  handle_message(state, cmd::DeregisterDestination{hash16(0xD1)});
  // The two table entries are separate, so removing the destination's entry does not cut off a
  // link that is still in use.
  EXPECT_FALSE(state.destination_channels.contains(hash16(0xD1)));
  EXPECT_TRUE(state.destination_channels.contains(hash16(0x11)));
}

// The link shares the channel of 0xD1, so that receiver gets two requests and the others one each:
// 3 destinations + 1 link = 4. The path through interface 3 must also go, as routes learnt before
// the reconnect may be out of date.
TEST_F(CommandTest, SharedInstanceReconnectAsksEveryDestinationAndLinkToAnnounce) {
  std::vector<base::Receiver<DestinationEvent>> receivers;
  for (uint8_t d : {0xD1, 0xD2, 0xD3}) {
    auto [tx, rx] = base::channel<DestinationEvent>(4);
    handle_message(state, cmd::RegisterDestination{"app", hash16(d), tx});
    receivers.push_back(std::move(rx));
  }
  handle_message(state, cmd::RegisterLink{hash16(0x11), hash16(0xD1), 3, 1, 1, false});
  add_path(hash16(0xA1), 3);

  handle_message(state, cmd::SharedConnectionRestored{3});
  size_t events = 0;
  for (auto& rx : receivers) {
    while (auto event = rx.try_recv()) {
      EXPECT_EQ(std::get<AnnounceRequested>(*event).app_name, "");
      ++events;
    }
  }
  EXPECT_EQ(events, 4u);
  EXPECT_TRUE(state.connected_to_shared_instance);
  EXPECT_TRUE(state.shared_instance_client);
  EXPECT_TRUE(state.path_table.empty());

  // Losing the connection clears only the connected flag. The client flag stays, as it does when
  // the peer interface is deregistered.
  handle_message(state, cmd::SharedConnectionLost{});
  EXPECT_FALSE(state.connected_to_shared_instance);
  EXPECT_TRUE(state.shared_instance_client);
}

TEST_F(CommandTest, TransportDisabledSwitchesToAnEphemeralIdentityOnce) {
  handle_message(state, cmd::SetTransportEnabled{false});
  EXPECT_FALSE(state.transport_identity_hash);  // nothing configured yet

  handle_message(state, cmd::SetTransportIdentity{hash16(0x44)});
  ASSERT_TRUE(state.transport_identity_hash);
  EXPECT_NE(*state.transport_identity_hash, hash16(0x44));
  EXPECT_EQ(state.transport_identity_hash, state.ephemeral_transport_identity);
  handle_message(state, cmd::SetTransportEnabled{false});
  EXPECT_EQ(logs.count("initialized ephemeral transport identity"), 1u);

  // The configured identity was kept aside while the ephemeral one was active, so enabling
  // transport brings it back unchanged.
  handle_message(state, cmd::SetTransportEnabled{true});
  EXPECT_EQ(state.transport_identity_hash, hash16(0x44));
}

// The same request is made twice and the packet is in no cache either time. Only transport_enabled
// differs, so it alone decides whether the miss goes out to the network.
TEST_F(CommandTest, CacheRequestMissQueriesTheNetworkOnlyWithTransport) {
  add(1);
  handle_message(state, cmd::CacheRequest{hash32(0xCC), hash16(0xD1)});
  EXPECT_TRUE(sent(1).empty());

  state.transport_enabled = true;
  handle_message(state, cmd::CacheRequest{hash32(0xCC), hash16(0xD1)});
  auto frames = sent(1);
  ASSERT_EQ(frames.size(), 1u);
  auto parsed = wire::parse_packet_header(frames[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.context, wire::PacketContext::CacheRequest);
  EXPECT_EQ(parsed->header.destination_type, wire::DestinationType::SINGLE);
  EXPECT_EQ(parsed->header.dest_hash, hash16(0xD1));
  // The payload after the 19-byte header is the full 32-byte hash of the wanted packet.
  EXPECT_EQ(base::ByteVec(frames[0].begin() + 19, frames[0].end()), base::ByteVec(32, 0xCC));
}

TEST_F(CommandTest, RpcIsAnsweredAndTunnelSynthesisIsSentAsIs) {
  auto [reply_tx, reply_rx] = base::oneshot<RpcResponse>();
  handle_message(state, cmd::Rpc{RpcRequest{"path_table"}, std::move(reply_tx)});
  auto response = reply_rx.try_recv();
  ASSERT_TRUE(response);
  // The answer is an error, but it does arrive: the reply channel is completed, so the caller is
  // not left waiting.
  EXPECT_TRUE(std::holds_alternative<RpcError>(*response));

  add(1);
  // These bytes are arbitrary filler. Interface 1 has no access code, so the queued frame must
  // equal them exactly.
  base::Bytes raw(base::ByteVec(200, 0x01));
  handle_message(state, cmd::SynthesizeTunnel{raw, 1});
  EXPECT_EQ(sent(1), std::vector<base::ByteVec>{raw.to_vec()});
}

// ---- Maintenance ----

using MaintenanceTest = ActorTest;

// The announce with 3 hops is held first and the one with 1 hop second, so releasing 0xA2 first
// shows that hops decide and not arrival.
TEST_F(MaintenanceTest, HeldAnnounceIsReleasedOncePerIntervalAndReprocessed) {
  InterfaceHandle& iface = add(1);
  PacketSpec announce;
  announce.type = wire::PacketType::ANNOUNCE;
  for (uint8_t d : {0xA1, 0xA2}) {
    announce.dest = hash16(d);
    hold_announce(iface.ingress, HeldAnnounce{base::Bytes(make_packet(announce)), hash16(d), 1,
                                              d == 0xA1 ? uint8_t(3) : uint8_t(1)});
  }
  run_maintenance_pass(state);
  EXPECT_EQ(logs.count("releasing held announce"), 1u);
  ASSERT_EQ(state.interfaces.at(1).ingress.ingress_held.size(), 1u);
  EXPECT_TRUE(state.interfaces.at(1).ingress.ingress_held.contains(hash16(0xA1)));  // fewest hops went first
  // A released announce goes through normal inbound handling, so its bytes count as received
  // traffic. The size is the same for both announces, because they differ only in the destination
  // hash.
  EXPECT_EQ(state.interface_traffic[1].rx_bytes, make_packet(announce).size());

  // At 4.9 s the second announce is still held, and the next 0.1 s completes the 5 s interval and
  // lets it go.
  clock->advance_seconds(4.9);
  run_maintenance_pass(state);
  EXPECT_EQ(logs.count("releasing held announce"), 1u);
  clock->advance_seconds(0.1);
  run_maintenance_pass(state);
  EXPECT_EQ(logs.count("releasing held announce"), 2u);
}

// ---- The loop ----

TEST(TransportActor, ShutdownBehindCommandsStopsAfterThemAndDropsTheRest) {
  // All four commands are queued before the actor is spawned, so the third request is certain to
  // lie behind Shutdown when the loop reads it.
  base::Runtime runtime;
  runtime.start();
  auto [state, inbox] = new_transport_state();
  std::vector<base::OneshotReceiver<RpcResponse>> replies;
  auto rpc = [&] {
    auto [tx, rx] = base::oneshot<RpcResponse>();
    replies.push_back(std::move(rx));
    return cmd::Rpc{RpcRequest{"status"}, std::move(tx)};
  };
  ASSERT_TRUE(inbox.try_send(rpc()));
  ASSERT_TRUE(inbox.try_send(rpc()));
  ASSERT_TRUE(inbox.try_send(cmd::Shutdown{}));
  ASSERT_TRUE(inbox.try_send(rpc()));

  auto actor = runtime.spawn(run_transport_actor(std::move(state)), "transport actor");
  EXPECT_EQ(actor.wait_for(std::chrono::seconds(10)), base::TaskEnd::Completed);
  EXPECT_TRUE(replies[0].blocking_recv_for(std::chrono::seconds(1)));
  EXPECT_TRUE(replies[1].blocking_recv_for(std::chrono::seconds(1)));
  // A closed error means the actor destroyed the reply sender along with the unread command.
  // Without that, this caller would wait for its whole timeout.
  auto dropped = replies[2].blocking_recv_for(std::chrono::seconds(5));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().is_closed());  // dropped unhandled
  runtime.stop();
  runtime.join();
}

// A closed inbox still hands over what was queued before it closed, so the loop must finish that
// work before it takes the closure as its signal to stop.
TEST(TransportActor, DroppingEverySenderStopsTheActor) {
  base::Runtime runtime;
  runtime.start();
  auto [state, inbox] = new_transport_state();
  auto [tx, rx] = base::oneshot<RpcResponse>();
  ASSERT_TRUE(inbox.try_send(cmd::Rpc{RpcRequest{"status"}, std::move(tx)}));
  auto actor = runtime.spawn(run_transport_actor(std::move(state)), "transport actor");
  { auto last = std::move(inbox); }
  EXPECT_EQ(actor.wait_for(std::chrono::seconds(10)), base::TaskEnd::Completed);
  // The actor has completed by now, so the reply must already be there and no waiting receive is
  // needed.
  EXPECT_TRUE(rx.try_recv());  // handled before the actor saw the closed inbox
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace rns::transport
