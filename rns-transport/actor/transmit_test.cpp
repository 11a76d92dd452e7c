/*
 * Exercises sending, broadcasting, the local-hops rewrite and the announce rule against real
 * interface handles. The tests register handles in the fixture's state, call the functions under
 * test and then compare the frames collected by sent, the log lines counted by logs and what is
 * left in the registry. sent yields only frames queued since it was last called, which is why
 * loops can expect exactly one per round. Deregistration takes effect only once
 * apply_pending_deregistrations runs, so the first test checks the state both before and after
 * that call.
 */
#include "rns-transport/actor/transmit.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/deregistration.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::transport {
namespace transmit_test {

using testing::ActorTest;
using testing::hash16;
using testing::make_packet;
using testing::PacketSpec;

// ---- Transmit ----

using TransmitTest = ActorTest;

TEST_F(TransmitTest, SendDependsOnTheInterfaceState) {
  // `event` is the log line the case must produce, or null for none. A case with
  // `stays_registered` false must name one, because the later checks use it without testing for
  // null.
  struct Case {
    const char* name;
    std::function<void(InterfaceHandle&)> setup;
    bool close_queue;
    bool delivered;
    bool stays_registered;
    const char* event;
  };
  auto offline = [](InterfaceRole role) {
    // `role` is captured by value, since the returned setup runs after this call has ended.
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
    // Keeps the shared flag reachable after the handle is moved into the registry and later
    // removed from it.
    auto online = handle.online;
    add(std::move(handle));
    // Dropping the test's end of the queue is what makes the next send find it closed.
    if (c.close_queue) queues.erase(id);
    // Counts are compared with this starting value, so lines logged by earlier cases do not
    // matter.
    const size_t events_before = c.event ? logs.count(c.event) : 0;

    send_to_interface(state, id, packet);
    EXPECT_EQ(sent(id).size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(deregistration_pending(state, id), !c.stays_registered);
    EXPECT_TRUE(state.interfaces.contains(id));  // forgotten only when the command ends
    if (c.event) {
      EXPECT_EQ(logs.count(c.event), events_before + 1);
    }
    if (!c.stays_registered) {
      send_to_interface(state, id, packet);  // later sends in the same command skip it, silently
      EXPECT_TRUE(sent(id).empty());
      EXPECT_EQ(logs.count(c.event), events_before + 1);
    }
    apply_pending_deregistrations(state);  // the command's end
    EXPECT_EQ(state.interfaces.contains(id), c.stays_registered);
    EXPECT_FALSE(deregistration_pending(state, id));
    if (!c.stays_registered) {
      // The writer-task case is the telling one: its flag starts true, so only the deregistration
      // can have cleared it. The offline client's flag was false from the start.
      if (online) {
        EXPECT_FALSE(online->load());  // the interface's task sees it is gone
      }
      send_to_interface(state, id, packet);  // later sends find nothing
      EXPECT_EQ(logs.count(c.event), events_before + 1);
    }
    ++id;
  }
  // No handle has id 99; the send must simply return.
  send_to_interface(state, 99, packet);  // unknown: nothing at all
}

TEST_F(TransmitTest, FullQueueCountsEveryDropAndLogsAtPowersOfTwo) {
  // The copied pointer shares the counter with the registered handle, so it shows the drops that
  // transmit counts.
  auto tx_drops = add(make_handle(1, /*capacity=*/1)).tx_drops;
  const base::ByteVec packet = make_packet({});
  // With room for one frame, the first send fills the queue and the other 20 are dropped, as
  // nothing drains it meanwhile.
  for (int i = 0; i < 21; ++i) send_to_interface(state, 1, packet);
  EXPECT_EQ(tx_drops->load(), 20u);
  EXPECT_EQ(logs.count("PACKET DROPPED: interface TX channel full"), 9u);  // 1..8 and 16
  EXPECT_TRUE(state.interfaces.contains(1));
  EXPECT_EQ(sent(1).size(), 1u);
}

TEST_F(TransmitTest, AccessCodeIsAppliedOnTransmit) {
  InterfaceHandle handle = make_handle(1);
  IfacKey key;
  key.fill(0x42);
  handle.ifac_key = key;
  handle.ifac_size = 8;
  add(std::move(handle));
  PacketSpec spec;
  spec.payload.clear();
  const base::ByteVec plain = make_packet(spec);  // 19 bytes
  send_to_interface(state, 1, plain);
  auto frames = sent(1);
  ASSERT_EQ(frames.size(), 1u);
  // The access code adds its 8 bytes to the 19 of the plain packet.
  EXPECT_EQ(frames[0].size(), 27u);
  // The top bit of the first byte marks a frame that carries an access code.
  EXPECT_TRUE(frames[0][0] & 0x80);
  // Verifying with the same key and size must strip the code and give back the exact plain packet.
  EXPECT_EQ(verify_ifac(key, 8, frames[0]), plain);
}

TEST_F(TransmitTest, BroadcastSkipsExcludedAndSilentInterfacesAndRewritesLocalHops) {
  // Only 1 can get a rewritten packet: 2 and 4 have roles that are exempt, 3 is not outbound and 5
  // is excluded from each broadcast.
  add(1);
  add(2, InterfaceRole::LocalClient);
  add(3).outbound = false;
  add(4, InterfaceRole::SharedInstancePeer);
  add(5);
  state.local_hops_delta = 5;

  struct Case {
    const char* name;
    PacketSpec spec;
    bool connected_to_shared_instance;
    // The hop byte expected on interface 1: the delta of 5 when the rewrite applies, otherwise the
    // packet's own count.
    uint8_t hops_on_1;
  };
  PacketSpec single, one_hop, plain;
  one_hop.hops = 1;
  plain.destination_type = wire::DestinationType::PLAIN;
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
    auto on_1 = sent(1);
    ASSERT_EQ(on_1.size(), 1u);
    EXPECT_EQ(on_1[0][1], c.hops_on_1);
    EXPECT_EQ(sent(2), std::vector<base::ByteVec>{packet});  // local client: never rewritten
    EXPECT_TRUE(sent(3).empty());
    EXPECT_EQ(sent(4), std::vector<base::ByteVec>{packet});
    EXPECT_TRUE(sent(5).empty());
  }
  state.connected_to_shared_instance = false;
  // An id that is not registered has neither exempt role, so the rewrite applies to it.
  EXPECT_TRUE(local_hops_rewrite_applies(state, wire::DestinationType::LINK, 0, /*unregistered=*/42));
  // A zero delta switches the rewrite off, even for a packet that would otherwise qualify.
  state.local_hops_delta = 0;
  EXPECT_FALSE(local_hops_rewrite_applies(state, wire::DestinationType::SINGLE, 0, 1));
}

TEST_F(TransmitTest, LocalHopsRewriteWrapsAnnouncesWhenThereIsATransportIdentity) {
  state.local_hops_delta = 5;
  PacketSpec announce;
  announce.type = wire::PacketType::ANNOUNCE;
  const base::ByteVec raw = make_packet(announce);
  const auto parsed = *wire::parse_packet_header(raw);

  // No transport identity is set yet, so asking for a wrap changes the hop byte and nothing else.
  base::ByteVec hops_only = rewrite_local_hops(state, raw, parsed, /*wrap=*/true);
  base::ByteVec expected = raw;
  expected[1] = 5;
  EXPECT_EQ(hops_only, expected);

  state.transport_identity_hash = hash16(0x7F);
  base::ByteVec wrapped = rewrite_local_hops(state, raw, parsed, /*wrap=*/true);
  // The 16 extra bytes are the transport id that a Header2 packet carries.
  ASSERT_EQ(wrapped.size(), raw.size() + 16);
  auto header = wire::parse_packet_header(wrapped)->header;
  EXPECT_EQ(header.header_type, wire::HeaderType::Header2);
  EXPECT_EQ(header.transport_type, wire::TransportType::TRANSPORT);
  EXPECT_EQ(header.transport_id, hash16(0x7F));
  EXPECT_EQ(header.hops, 5);
  EXPECT_EQ(header.dest_hash, announce.dest);
  // The hash must not depend on the header form, the transport id or the hop count, so the wrapped
  // announce is still recognised as the same packet.
  EXPECT_EQ(wire::packet_hash(wrapped, header.header_type),
            wire::packet_hash(raw, wire::HeaderType::Header1));
}

// ---- Announce broadcast rule ----

using BroadcastRuleTest = ActorTest;

TEST_F(BroadcastRuleTest, AnnouncesLeaveByTheModesOfCandidateAndNextHop) {
  using M = InterfaceMode;
  const M modes[] = {M::Full,    M::PointToPoint, M::Gateway, M::AccessPoint,
                     M::Roaming, M::Boundary,     M::Internal};
  // Interface 1 + r has the mode of row r below, so `modes` and `rows` must stay in the same
  // order.
  for (uint64_t i = 0; i < 7; ++i) add(1 + i, InterfaceRole::Normal, modes[i]);
  // Next hops sit on interfaces of their own, so no candidate is also the path's interface in the
  // first three columns.
  add(11, InterfaceRole::Normal, M::Roaming);
  add(12, InterfaceRole::Normal, M::Boundary);
  add(13, InterfaceRole::Normal, M::Internal);
  add_path(hash16(0xB1), 11);
  add_path(hash16(0xB2), 12);
  add_path(hash16(0xB3), 13);
  add_path(hash16(0xB4), 99);  // its interface has gone
  state.local_destinations.insert(hash16(0xB5));
  // This path leads through interface 1, which is Full and registered, so its expiry alone makes
  // the last column false.
  add_path(hash16(0xB7), 1).expires = testing::kStart - 1;

  // Per candidate mode: learnt via Roaming, Boundary, Internal, gone; local; no path; expired.
  struct Row {
    M mode;
    bool allowed[7];
  };
  const Row rows[] = {
      {M::Full, {true, true, true, true, true, false, false}},
      {M::PointToPoint, {true, true, true, true, true, false, false}},
      {M::Gateway, {true, true, true, true, true, false, false}},
      {M::AccessPoint, {false, false, false, false, false, false, false}},
      {M::Roaming, {false, false, true, false, true, false, false}},
      {M::Boundary, {false, true, true, false, true, false, false}},
      {M::Internal, {true, false, true, false, true, false, false}},
  };
  // In the order of the `allowed` columns. 0xB6 has neither a path nor a local entry.
  const uint8_t destinations[] = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
  for (size_t r = 0; r < 7; ++r) {
    for (size_t d = 0; d < 7; ++d) {
      EXPECT_EQ(may_broadcast_announce(state, 1 + r, hash16(destinations[d]), std::nullopt),
                rows[r].allowed[d])
          << "candidate mode " << int(rows[r].mode) << ", destination " << d;
    }
  }
  // Two destinations, the one without a path and the expired one, times 7 candidates. Access
  // points count too, because the path lookup comes before the mode rule. The vanished interface
  // of 0xB4 does not log this line.
  EXPECT_EQ(logs.count("blocking announce broadcast: next hop interface doesn't exist"), 14u);

  // The table above allowed this pair, so the refusal comes from the flag alone.
  state.interfaces.at(1).announces_from_internal = false;
  EXPECT_FALSE(may_broadcast_announce(state, 1, hash16(0xB3), std::nullopt));
  EXPECT_EQ(logs.count("blocking announce broadcast: internal-mode next hop interface"), 1u);
}

TEST_F(BroadcastRuleTest, AnnounceGoesBackToItsSourceOnlyWhenTheInterfaceAllowsIt) {
  add(1);
  add(2).rebroadcast_to_source = true;
  add(3).outbound = false;
  const Hash16 dest = hash16(0xC1);
  add_path(dest, 2);
  // The same interface and path are allowed below with another source or none, so only the match
  // of source and candidate blocks this one.
  EXPECT_FALSE(may_broadcast_announce(state, 1, dest, 1));
  EXPECT_TRUE(may_broadcast_announce(state, 1, dest, 2));
  EXPECT_TRUE(may_broadcast_announce(state, 1, dest, std::nullopt));
  EXPECT_TRUE(may_broadcast_announce(state, 2, dest, 2));
  EXPECT_FALSE(may_broadcast_announce(state, 3, dest, std::nullopt));
  // Interface 4 was never added, and an unknown candidate is refused.
  EXPECT_FALSE(may_broadcast_announce(state, 4, dest, std::nullopt));
}

}  // namespace transmit_test
}  // namespace rns::transport
