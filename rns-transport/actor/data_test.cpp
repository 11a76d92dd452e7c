/*
 * Drives the data packet path end to end and checks what leaves on which interface, what reaches
 * local channels and what the routing tables hold afterwards. Most tests push a built frame
 * through the fixture's receive, so duplicate filtering and the hop update run before
 * process_data_packet; one calls process_data_packet directly to get past them. The results are
 * read back from per-interface queues, destination receivers, captured logs and the shared state.
 * Reading a queue or receiver empties it, so a later check sees only what was sent since. Packets
 * of one test therefore differ in payload or destination unless a repeat is the point.
 */
#include "rns-transport/actor/data.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "base/allocation_count_testing.hpp"
#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/actor/log_targets.hpp"
#include "rns-transport/actor/outbound.hpp"
#include "rns-wire/packet_hash_count_testing.hpp"

namespace rns::transport {
namespace data_test {

using testing::hash16;
using testing::kStart;
using testing::make_packet;
using testing::PacketSpec;

// Interfaces 1 and 2, present in every test, stand for the network side; tests that need a local
// client or a third way out add interface 3 or 4 themselves.
class DataTest : public testing::InboundTest {
 protected:
  DataTest() {
    add(1);
    add(2);
  }

  // Needs a well-formed frame, since the parse result is dereferenced unchecked.
  static wire::PacketHeader header_of(base::ByteSpan raw) { return wire::parse_packet_header(raw)->header; }

  // The packet as the pipeline hands it on, received on `interface_id` with `hops` after the update.
  static ReceivedPacket received(const base::ByteVec& raw, uint64_t interface_id, uint8_t hops) {
    auto parsed = wire::parse_packet_header(raw);
    ReceivedPacket packet;
    packet.raw = base::Bytes(raw);
    packet.header = parsed->header;
    // The hop count is set by hand because nothing increments it when process_data_packet is
    // called directly. The hash below is taken from the raw bytes, so this value has no part in
    // it.
    packet.header.hops = hops;
    packet.header_len = parsed->header_len;
    packet.packet_hash = wire::packet_hash(raw, parsed->header.header_type);
    packet.interface_id = interface_id;
    return packet;
  }

  // Empties every queue as it looks, so the returned set covers only the sends since the previous
  // call; that is what lets the table-driven test compare it afresh for each case.
  std::set<uint64_t> interfaces_that_sent() {
    std::set<uint64_t> ids;
    for (auto& [id, queue] : queues) {
      if (!sent(id).empty()) ids.insert(id);
    }
    return ids;
  }
};

// A PLAIN broadcast from a client goes to the other clients and the network but not back to its
// sender; one from the network goes to the clients alone. So a packet arriving on 3 leaves on 1, 2
// and 4, while one arriving on 1 leaves on 3 and 4 and not on 2. Local delivery happens in either
// case.
TEST_F(DataTest, PlainBroadcastsCrossBetweenLocalClientsAndTheNetwork) {
  add(3, InterfaceRole::LocalClient);
  add(4, InterfaceRole::LocalClient);
  const Hash16 plain = hash16(0x0A);
  auto rx = register_destination(plain);
  struct Case {
    const char* name;
    Hash16 dest;
    uint64_t arrives_on;
    bool clients;
    std::set<uint64_t> relayed_on;
    size_t delivered;
  };
  // The last case has the same shape as the first but goes to the path request destination, which
  // is handled apart: nothing is relayed and nothing reaches the receiver.
  const Case cases[] = {
      {"from a local client", plain, 3, true, {1, 2, 4}, 1},
      {"from the network", plain, 1, true, {3, 4}, 1},
      {"from the network without local clients", plain, 1, false, {}, 1},
      {"path request from a local client", path_request_destination(), 3, true, {}, 0},
  };
  uint8_t fill = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switching the roles of 3 and 4 lets one fixture cover both situations; as Normal interfaces
    // they get no copy of a broadcast from the network.
    for (uint64_t id : {3, 4})
      state.interfaces.at(id).role = c.clients ? InterfaceRole::LocalClient : InterfaceRole::Normal;
    PacketSpec spec;
    spec.destination_type = wire::DestinationType::PLAIN;
    spec.dest = c.dest;
    // The rising fill byte also makes each packet's hash new; without it the second and third
    // cases, which share a destination and an arrival interface, would be dropped as duplicates.
    spec.payload = base::ByteVec(8, ++fill);  // too short to be read as a path request
    receive(make_packet(spec), c.arrives_on);
    EXPECT_EQ(interfaces_that_sent(), c.relayed_on);
    EXPECT_EQ(events(rx).size(), c.delivered);
  }
}

// Being local wins over having a path. Both packets are addressed to this node as transport, and
// the second destination even has a live path out of interface 2, so only the local check keeps
// that packet from being forwarded.
TEST_F(DataTest, LocalDestinationsGetTheirPacketsWhichAreNeverForwarded) {
  enable_transport();
  const Hash16 with_channel = hash16(0xC1);
  const Hash16 without_channel = hash16(0xC2);
  auto rx = register_destination(with_channel);
  state.local_destinations.insert(without_channel);
  add_path(without_channel, 2, 1);
  for (const Hash16& dest : {with_channel, without_channel}) {
    PacketSpec spec;
    spec.dest = dest;
    spec.transport_id = hash16(0xEE);
    receive(make_packet(spec), 1);
  }
  auto delivered = events(rx);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(std::get<InboundPacket>(delivered[0]).interface_id, 1u);
  EXPECT_EQ(header_of(std::get<InboundPacket>(delivered[0]).raw).dest_hash, with_channel);
  EXPECT_TRUE(sent(2).empty());
  // A local destination without a channel has nowhere to deliver to, and that does not count as a
  // dropped event.
  EXPECT_EQ(state.dropped_events, 0u);
}

TEST_F(DataTest, FullDestinationChannelCountsEveryLostPacket) {
  const Hash16 dest = hash16(0xC3);
  // Capacity 1 with nobody reading: payload 0 fills the channel, payloads 1 and 2 are lost, which
  // gives one event and two drops.
  auto rx = register_destination(dest, 1);
  for (uint8_t i = 0; i < 3; ++i) {
    PacketSpec spec;
    spec.dest = dest;
    spec.payload = {i};
    receive(make_packet(spec), 1);
  }
  EXPECT_EQ(events(rx).size(), 1u);
  EXPECT_EQ(state.dropped_events, 2u);
  auto warnings = records("failed to deliver InboundPacket to local destination (channel full)");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].level, base::log::Level::warn);
  // The logged figure is the running total, not the loss of that one packet, so it reads 1 and
  // then 2.
  EXPECT_NE(warnings[0].text.find("drops=1"), std::string::npos);
  EXPECT_NE(warnings[1].text.find("drops=2"), std::string::npos);
}

// Each row pairs an arrival with a path and states the header form the packet leaves in. From the
// network a packet is forwarded only with transport on and this node named in its transport id; a
// local client's packet is forwarded even with transport off.
TEST_F(DataTest, ForwardingFollowsThePathTable) {
  add(3, InterfaceRole::LocalClient);
  const Hash16 us = hash16(0xEE);
  const Hash16 next = hash16(0x7A);
  struct Case {
    const char* name;
    bool transport;
    uint64_t arrives_on;
    std::optional<Hash16> transport_id;  // of the received packet
    uint64_t path_interface;
    uint8_t path_hops;
    std::optional<Hash16> path_next_hop;
    std::optional<wire::HeaderType> leaves_as;  // absent: not forwarded
  };
  // Path length picks the form: at one hop the transport header is stripped, above that it is
  // rewritten for the next hop, and without a next hop nothing is sent. Zero hops keeps Header2
  // and needs no next hop.
  const Case cases[] = {
      {"to us over three hops", true, 1, us, 2, 3, next, wire::HeaderType::Header2},
      {"to us over one hop", true, 1, us, 2, 1, std::nullopt, wire::HeaderType::Header1},
      {"to us, path of zero hops", true, 1, us, 2, 0, std::nullopt, wire::HeaderType::Header2},
      {"to us over three hops without next hop", true, 1, us, 2, 3, std::nullopt, std::nullopt},
      {"to another transport", true, 1, hash16(0xAB), 2, 1, std::nullopt, std::nullopt},
      {"Header1 from the network", true, 1, std::nullopt, 2, 1, std::nullopt, std::nullopt},
      {"back out of its interface", true, 1, us, 1, 1, std::nullopt, std::nullopt},
      {"transport off, from the network", false, 1, us, 2, 3, next, std::nullopt},
      {"transport off, from a local client", false, 3, us, 2, 3, next, wire::HeaderType::Header2},
  };
  uint8_t n = 0x80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.transport_enabled = c.transport;
    // Set even in the rows with transport off, so those rows differ in the switch and not in
    // whether the packet names this node.
    state.transport_identity_hash = us;
    PacketSpec spec;
    // A new destination per row keeps earlier paths and packet hashes from affecting later rows.
    spec.dest = hash16(++n);
    spec.transport_id = c.transport_id;
    spec.hops = 4;
    const base::ByteVec raw = make_packet(spec);
    add_path(spec.dest, c.path_interface, c.path_hops, c.path_next_hop);
    receive(raw, c.arrives_on);

    auto frames = sent(c.path_interface);
    ASSERT_EQ(frames.size(), c.leaves_as ? 1u : 0u);
    Hash16 reverse_key;
    std::copy_n(wire::packet_hash(raw, header_of(raw).header_type).begin(), 16, reverse_key.begin());
    // The reverse entry must exist exactly when the packet was forwarded: a missing one would
    // strand the proof, and one for a refused packet would route a proof for something never sent.
    EXPECT_EQ(state.reverse_table.contains(reverse_key), c.leaves_as.has_value());
    if (!c.leaves_as) continue;
    const wire::PacketHeader header = header_of(frames[0]);
    const uint8_t hops = c.arrives_on == 3 ? 4 : 5;  // local clients cross no network hop
    EXPECT_EQ(header.header_type, *c.leaves_as);
    EXPECT_EQ(header.hops, hops);
    if (c.path_hops >= 2) {
      EXPECT_EQ(header.transport_id, c.path_next_hop);
    }
    // With one hop left the destination is the neighbour itself, so no transport node is named any
    // more and the transport type goes back to BROADCAST.
    if (c.path_hops == 1) {
      EXPECT_EQ(header.transport_type, wire::TransportType::BROADCAST);
    }
    EXPECT_EQ(base::ByteVec(frames[0].end() - 8, frames[0].end()), spec.payload);
  }
}

TEST_F(DataTest, ForwardingRecordsTheReverseEntryAndRenewsThePathByItsOwnLifetime) {
  enable_transport();
  add(3);
  const Hash16 dest = hash16(0xF1);
  PathEntry& path = add_path(dest, 2, 1);
  // The lifetime is 900 + 100 = 1000 seconds. Renewal carries that span over to the current time,
  // hence the expected expiry of kStart + 1000 and not the default lifetime.
  path.timestamp = kStart - 100;
  path.expires = kStart + 900;
  PacketSpec spec;
  spec.dest = dest;
  spec.transport_id = hash16(0xEE);
  const base::ByteVec raw = make_packet(spec);
  const ReceivedPacket packet = received(raw, 1, 1);
  Hash16 key;
  std::copy_n(packet.packet_hash.begin(), 16, key.begin());

  // Called directly because the duplicate filter in the receive path would stop the second pass of
  // the same packet.
  process_data_packet(state, packet);
  EXPECT_EQ(state.path_table.at(dest).timestamp, kStart);
  EXPECT_EQ(state.path_table.at(dest).expires, kStart + 1000);
  const ReverseEntry first = state.reverse_table.find(key).value();
  EXPECT_EQ(first.receiving_interface, 1u);
  EXPECT_EQ(first.outbound_interface, 2u);
  EXPECT_EQ(first.timestamp, kStart);
  EXPECT_EQ(first.hops, 1);

  // The same packet again, after the path moved to interface 3 with no lifetime left to copy.
  clock->advance_seconds(5);
  PathEntry& moved = add_path(dest, 3, 1);
  // Expiry equal to timestamp gives a lifetime of zero, which renewal replaces with the default.
  // The second pass must also overwrite the reverse entry under the same key, so that a proof
  // follows the path now in use.
  moved.expires = moved.timestamp;
  process_data_packet(state, packet);
  const ReverseEntry second = state.reverse_table.find(key).value();
  EXPECT_EQ(second.outbound_interface, 3u);
  EXPECT_EQ(second.timestamp, kStart + 5);
  EXPECT_EQ(state.path_table.at(dest).expires, kStart + 5 + kDefaultPathLifetime);
}

TEST_F(DataTest, RoutingEventIsDebugAndListsTheRegisteredDestinations) {
  // Inserted in descending order while the expected text is ascending, so the check also pins the
  // order of the list.
  state.local_destinations.insert(hash16(0x02));
  state.local_destinations.insert(hash16(0x01));
  const std::string listed =
      "registered_dests=\"[" + base::to_hex(hash16(0x01)) + ", " + base::to_hex(hash16(0x02)) + "]\"";

  base::log::set_level("rns_transport::actor::inbound", base::log::Level::info);
  receive(make_packet({}), 1);
  EXPECT_EQ(logs.count("data packet routing"), 0u);

  base::log::set_level("rns_transport::actor::inbound", base::log::Level::debug);
  PacketSpec other;
  // A different payload from the first packet; an identical one would be filtered as a duplicate
  // and log nothing for the wrong reason.
  other.payload = {1};
  receive(make_packet(other), 1);
  auto routing = records("data packet routing");
  ASSERT_EQ(routing.size(), 1u);
  EXPECT_EQ(routing[0].level, base::log::Level::debug);
  EXPECT_NE(routing[0].text.find(listed), std::string::npos) << routing[0].text;
  EXPECT_NE(routing[0].text.find("is_local=false"), std::string::npos);
}

// Both payloads are malformed on purpose: the complaint each handler logs proves that it took the
// packet. The cache request goes to a registered destination, showing that its context is looked
// at before local delivery.
TEST_F(DataTest, TunnelSynthesisAndCacheRequestsAreNotRoutedAsData) {
  PacketSpec tunnel;
  tunnel.destination_type = wire::DestinationType::PLAIN;
  tunnel.dest = tunnel_synthesize_destination();
  PacketSpec cache;
  cache.dest = hash16(0xCA);
  cache.context = wire::PacketContext::CacheRequest;
  auto rx = register_destination(cache.dest);
  receive(make_packet(tunnel), 1);
  receive(make_packet(cache), 1);
  EXPECT_EQ(logs.count("tunnel synthesis data too short or malformed"), 1u);
  EXPECT_EQ(logs.count("cache request: payload is not 32 bytes (expected packet hash), ignoring"), 1u);
  EXPECT_TRUE(events(rx).empty());
  EXPECT_EQ(logs.count("data packet routing"), 0u);
}

// A - T - B: the packet A sends is hashed once at A, for its duplicate filter and its receipt,
// and once at T, whichever way T takes it in (alone, or in a batch hashed ahead), for T's
// duplicate filter and its reverse entry; B's proof then follows that entry back to A.
TEST_F(DataTest, EachNodeHashesAForwardedPacketOnce) {
  enable_transport();  // this fixture's state is T: A on interface 1, B on 2
  const Hash16 dest = hash16(0xF3);
  add_path(dest, 2, 1);

  auto a_clock = std::make_shared<base::ManualClock>(kStart);
  TransportState a = new_transport_state(a_clock).first;
  auto [uplink_tx, uplink] = base::channel<base::Bytes>(8);
  InterfaceHandle to_t(1, "to T", std::move(uplink_tx));
  to_t.ingress = new_ingress_control(*a_clock);
  a.interfaces.insert_or_assign(1, std::move(to_t));
  // Two hops with T as next hop makes A send the packet with a transport header naming T; T would
  // not forward a plain Header1 packet from the network.
  PathEntry via_t;
  via_t.timestamp = kStart;
  via_t.expires = kStart + kDefaultPathLifetime;
  via_t.interface_id = 1;
  via_t.hops = 2;
  via_t.next_hop = *state.transport_identity_hash;
  a.path_table.insert_or_assign(dest, via_t);

  const auto frame_on = [](base::Bytes raw, uint64_t interface_id) {
    InboundFrame frame;
    frame.raw = std::move(raw);
    frame.interface_id = interface_id;
    return frame;
  };
  // The two ways in: one frame handled as its own command, and one looked at ahead, whose result
  // is passed along so that the hash is not computed again.
  const std::function<void(InboundFrame)> entries[] = {
      [&](InboundFrame frame) { handle_message(state, cmd::Inbound{std::move(frame)}); },
      [&](InboundFrame frame) {
        InboundAhead ahead;
        look_ahead(state, frame, ahead);
        process_inbound_packet(state, std::move(frame), &ahead);
      },
  };
  uint8_t n = 0;
  for (const auto& take_in : entries) {
    SCOPED_TRACE(n);
    PacketSpec spec;
    spec.dest = dest;
    spec.payload = base::ByteVec(32, ++n);
    const base::ByteVec raw = make_packet(spec);
    // The key is computed from the packet before A adds the transport header, yet it must match
    // T's entry for the relayed form: the packet hash is the same in both forms.
    const Hash16 key = reverse_key(wire::packet_hash(raw, wire::HeaderType::Header1));

    // The counter covers both nodes, so it is read again before each step and only the difference
    // is compared. The hash computed for the key above is left out in the same way.
    uint64_t hashed = wire::packet_hashes_computed();
    handle_message(a, cmd::Outbound{OutboundPacket{base::Bytes(raw), dest}});
    EXPECT_EQ(wire::packet_hashes_computed() - hashed, 1u);
    EXPECT_TRUE(a.receipts.contains(key));
    auto relayed = uplink.try_recv();
    ASSERT_TRUE(relayed);

    hashed = wire::packet_hashes_computed();
    take_in(frame_on(*relayed, 1));
    EXPECT_EQ(wire::packet_hashes_computed() - hashed, 1u);
    ASSERT_EQ(sent(2).size(), 1u);
    const ReverseEntry entry = state.reverse_table.find(key).value();
    EXPECT_EQ(entry.receiving_interface, 1u);
    EXPECT_EQ(entry.outbound_interface, 2u);
    take_in(frame_on(*relayed, 1));
    EXPECT_TRUE(sent(2).empty());  // the same packet again is a duplicate

    PacketSpec proof;
    proof.type = wire::PacketType::PROOF;
    // A proof is addressed to the truncated hash of the packet it proves, which is the reverse
    // table's key. It arrives on the entry's outbound interface, 2, and leaves on its receiving
    // interface, 1.
    proof.dest = key;
    proof.payload = base::ByteVec(64, n);
    receive(make_packet(proof), 2);
    auto back = sent(1);
    ASSERT_EQ(back.size(), 1u);
    process_inbound_packet(a, frame_on(base::Bytes(back[0]), 1));
    EXPECT_FALSE(a.receipts.contains(key));  // delivered
    // A's echo of its own packet is a duplicate there too.
    EXPECT_FALSE(hashlist_insert_if_new(a.packet_hashlist, wire::packet_hash(raw, wire::HeaderType::Header1)));
  }
}

// A flood through T costs T one allocation per packet, the buffer the forwarded packet leaves
// in: its duplicate filter, its reverse table and the queue to B reuse the room they hold.
TEST_F(DataTest, ForwardingAPacketAllocatesNothingOnceAFloodIsUnderWay) {
  if (!base::testing::AllocationCount::available()) GTEST_SKIP() << "no allocator hooks in this build";
  for (const char* target : {kActorTarget, kInboundTarget, kOutboundTarget})
    base::log::set_level(target, base::log::Level::warn);  // no line per packet
  enable_transport();
  const Hash16 dest = hash16(0xF4);
  add_path(dest, 2, 1);
  PacketSpec spec;
  spec.dest = dest;
  spec.transport_id = *state.transport_identity_hash;
  spec.payload = base::ByteVec(465, 0x42);
  const base::ByteVec pattern = make_packet(spec);
  // 465 payload bytes plus a 35-byte Header2: flags and hops 2, transport id 16, destination 16,
  // context 1.
  ASSERT_EQ(pattern.size(), 500u);

  constexpr uint64_t kPackets = 2048;
  uint64_t counter = 0;
  // Frames as an interface hands them over, each new to the duplicate filter.
  const auto frames = [&] {
    std::vector<InboundFrame> out(kPackets);
    for (auto& frame : out) {
      base::ByteVec raw = pattern;
      ++counter;
      // Overwrites the last eight payload bytes with a counter that runs on across batches, so the
      // measured batch repeats no packet of the warm-up.
      std::memcpy(raw.data() + raw.size() - sizeof(counter), &counter, sizeof(counter));
      frame.raw = base::Bytes(std::move(raw));
      frame.interface_id = 1;
    }
    return out;
  };
  base::Receiver<base::Bytes>& to_b = queues.at(2);
  const auto forward = [&](std::vector<InboundFrame> batch) {
    uint64_t arrived = 0;
    for (auto& frame : batch) {
      handle_message(state, cmd::Inbound{std::move(frame)});
      // Over a one-hop path the 16-byte transport id is removed, so 500 bytes arrive as 484.
      // Taking each packet out at once keeps the queue from filling and frees its buffer before
      // the next one is forwarded.
      if (auto packet = to_b.try_recv(); packet && packet->size() == pattern.size() - 16) ++arrived;
    }
    return arrived;
  };
  EXPECT_EQ(forward(frames()), kPackets);  // the tables grow to what a flood keeps
  // Built before counting starts, because making the frames allocates for each of them.
  auto batch = frames();
  uint64_t allocations = 0;
  uint64_t arrived = 0;
  {
    const base::testing::AllocationCount count;
    arrived = forward(std::move(batch));
    allocations = count.allocations();
  }
  EXPECT_EQ(arrived, kPackets);
  // Each packet leaves in the block of the one before it, dropped once sent on. A table
  // that grows once more in the window allocates its new room.
  EXPECT_LE(allocations, 4u) << allocations << " allocations for " << kPackets << " packets";
  // 4096 entries: both batches left one entry per packet, so the low allocation count does not
  // come from packets that were skipped.
  EXPECT_EQ(state.reverse_table.size(), 2 * kPackets);
}

}  // namespace data_test
}  // namespace rns::transport
