/*
 * Sends link requests and link packets through the inbound pipeline and checks the frames that
 * leave, the link table and the log. The request tests set up a path or a destination channel
 * first and then look at where the request went and what was recorded for it. The packet tests
 * place a link entry in the table directly, so they do not depend on a request having been
 * forwarded. Hop counts in link entries are the adjusted ones, usually one higher than the count
 * in the frame sent by the test.
 */
#include <gtest/gtest.h>

#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/inbound_testing.hpp"

namespace rns::transport {
namespace links_test {

using testing::hash16;
using testing::kStart;
using testing::link_request;
using testing::make_packet;
using testing::PacketSpec;

// Starts each test with two plain interfaces and transport enabled. Tests that need a local client
// change a role or add a third interface.
class LinksTest : public testing::InboundTest {
 protected:
  LinksTest() {
    add(1);
    add(2);
    // Sets the transport identity to hash16(0xEE), the value that requests below use to name this
    // node.
    enable_transport();
  }

  // Dereferences the parse result unchecked, so it is meant for frames known to parse.
  static wire::PacketHeader header_of(base::ByteSpan raw) { return wire::parse_packet_header(raw)->header; }

  // A relayed link between interfaces 1 (initiator side) and 2 (destination side).
  LinkEntry& add_link(uint64_t receiving = 1, uint64_t outbound = 2) {
    LinkEntry entry;
    entry.destination_hash = dest;
    // Lies in the past so that a refresh to kStart is visible.
    entry.timestamp = kStart - 50;
    entry.outbound_interface = outbound;
    entry.receiving_interface = receiving;
    // Between normal interfaces a packet must therefore be received with 2 hops on the destination
    // side and, by the next line, with 0 on the initiator side.
    entry.remaining_hops = 3;
    entry.taken_hops = 1;
    return state.link_table.insert_or_assign(link_id, entry).first->second;
  }

  static base::ByteVec link_packet(const Hash16& link, uint8_t hops, wire::PacketContext context, uint8_t fill) {
    PacketSpec spec;
    spec.destination_type = wire::DestinationType::LINK;
    spec.dest = link;
    spec.hops = hops;
    spec.context = context;
    spec.payload = base::ByteVec(20, fill);
    return make_packet(spec);
  }

  Hash16 dest = hash16(0xD1);
  Hash16 link_id = hash16(0x1D);
};

TEST_F(LinksTest, LinkRequestIsDeliveredOnlyWhenAddressedHere) {
  auto rx = register_destination(dest);
  struct Case {
    const char* name;
    std::optional<Hash16> transport_id;
    bool delivered;
  };
  const Case cases[] = {{"Header1", std::nullopt, true},
                        {"Header2 naming this node", hash16(0xEE), true},
                        {"Header2 naming another node", hash16(0xAB), false}};
  // Each request gets a new fill, so the second and third are not taken for repeats of the first.
  uint8_t fill = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::ByteVec raw = link_request(dest, c.transport_id, 0, ++fill);
    receive(raw, 1);
    auto delivered = events(rx);
    ASSERT_EQ(delivered.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(std::get<LinkRequest>(delivered[0]).raw, base::Bytes(raw));
      EXPECT_EQ(std::get<LinkRequest>(delivered[0]).interface_id, 1u);
    }
  }
  // No path to dest exists, so the request naming another node is neither delivered nor forwarded.
  EXPECT_TRUE(sent(2).empty());
}

TEST_F(LinksTest, ForwardedLinkRequestRecordsTheRelay) {
  state.interfaces.at(2).bitrate = 10'000;
  PathEntry& path = add_path(dest, 2, 3, hash16(0x7A));
  // Together with the next line this gives the path a lifetime of 1100 seconds, which the renewal
  // has to preserve.
  path.timestamp = kStart - 100;
  path.expires = kStart + 1000;
  const base::ByteVec raw = link_request(dest, hash16(0xEE));
  // A Header2 header takes 35 bytes, and the two keys of 32 bytes follow.
  ASSERT_EQ(raw.size(), 35u + 64u);
  receive(raw, 1);

  auto frames = sent(2);
  ASSERT_EQ(frames.size(), 1u);
  // The request named this node; the forwarded copy names the next hop of the path instead.
  EXPECT_EQ(header_of(frames[0]).transport_id, hash16(0x7A));
  EXPECT_EQ(header_of(frames[0]).hops, 1);

  const Hash16 id = wire::link_id_from_packet(raw, wire::HeaderType::Header2);
  const LinkEntry& entry = state.link_table.at(id);
  EXPECT_EQ(entry.destination_hash, dest);
  EXPECT_EQ(entry.receiving_interface, 1u);
  EXPECT_EQ(entry.outbound_interface, 2u);
  EXPECT_EQ(entry.remaining_hops, 3);
  EXPECT_EQ(entry.taken_hops, 1);
  EXPECT_EQ(entry.next_hop, hash16(0x7A));
  EXPECT_FALSE(entry.validated);
  // Three hops at 60 seconds give 180, and 99 bytes at 10,000 bits per second add 0.0792.
  EXPECT_DOUBLE_EQ(entry.proof_deadline, kStart + 180 + 99 * 8 / 10'000.0);
  EXPECT_EQ(state.path_table.at(dest).timestamp, kStart);
  // Renewal moves the start to now and keeps the lifetime: kStart + 1100.
  EXPECT_EQ(state.path_table.at(dest).expires, kStart + 1100);
  EXPECT_EQ(logs.count("link table relay entry created"), 1u);
}

// On a clock that moves at every reading, the path may run out while the request is being
// handled: the request is then forwarded and recorded on the one lookup, or not at all.
TEST_F(LinksTest, LinkRequestRacingItsPathsExpiryIsForwardedAndRecordedTogether) {
  constexpr base::MonoDuration kStep = std::chrono::milliseconds(10);
  state.clock = std::make_shared<testing::AdvancingClock>(clock, kStep);
  struct Case {
    double expires_in_steps;
    bool forwarded;
  };
  // The half steps put the expiry between two clock readings. At 0.5 the path is gone by the
  // lookup. From 1.5 on the lookup succeeds, and the later expiry points show that no further
  // reading undoes that decision.
  const Case cases[] = {{0.5, false}, {1.5, true}, {2.5, true}, {3.5, true}, {4.5, true}};
  uint8_t fill = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in_steps);
    // The entry count is checked per case, so entries from earlier cases must go.
    state.link_table.clear();
    PathEntry& path = add_path(dest, 2, 3, hash16(0x7A));
    // Reads the underlying clock rather than state.clock, so that preparing the case does not use
    // up a step.
    const double expires = clock->now_timestamp() + c.expires_in_steps * std::chrono::duration<double>(kStep).count();
    path.timestamp = expires - 1000;
    path.expires = expires;

    receive(link_request(dest, hash16(0xEE), 0, ++fill), 1);

    EXPECT_EQ(sent(2).size(), c.forwarded ? 1u : 0u);
    EXPECT_EQ(state.link_table.size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_GT(state.path_table.at(dest).expires, expires);  // renewed
    }
  }
}

TEST_F(LinksTest, ProofDeadlineOfAnEightyThreeByteRequestOverThreeHops) {
  state.interfaces.at(2).bitrate = 10'000;
  state.interfaces.at(1).role = InterfaceRole::LocalClient;
  add_path(dest, 2, 3, hash16(0x7A));
  const base::ByteVec raw = link_request(dest);  // Header1 from a local client
  // Without a transport_id the header is 16 bytes shorter than in the 99-byte request: 19 + 64 =
  // 83.
  ASSERT_EQ(raw.size(), 83u);
  receive(raw, 1);
  const LinkEntry& entry = state.link_table.at(wire::link_id_from_packet(raw, wire::HeaderType::Header1));
  // The airtime is 83 * 8 / 10000 = 0.0664 seconds, counted on the request as received.
  EXPECT_DOUBLE_EQ(entry.proof_deadline, kStart + 180 + 0.0664);
}

TEST_F(LinksTest, LinkRequestIsNotSentBackOutOfItsInterfaceUnlessALocalClientIsThere) {
  // Normal has to come first: the link table is not cleared between the rounds, and its expected
  // size goes from 0 to 1.
  for (InterfaceRole role : {InterfaceRole::Normal, InterfaceRole::LocalClient}) {
    state.interfaces.at(1).role = role;
    // The path leads back out of interface 1, where the request arrives.
    add_path(dest, 1, 1);
    const bool forwarded = role == InterfaceRole::LocalClient;
    // The role doubles as the payload fill, which keeps the second request from being dropped as a
    // duplicate.
    receive(link_request(dest, std::nullopt, 0, static_cast<uint8_t>(role)), 1);
    EXPECT_EQ(sent(1).size(), forwarded ? 1u : 0u) << role_name(role);
    EXPECT_EQ(state.link_table.size(), forwarded ? 1u : 0u);
  }
}

TEST_F(LinksTest, LocalClientRequestOverOneHopLeavesAsHeader1WithTheLocalHopCount) {
  add(3, InterfaceRole::LocalClient);
  state.local_hops_delta = 5;
  add_path(dest, 2, 1);
  receive(link_request(dest), 3);
  auto frames = sent(2);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(header_of(frames[0]).header_type, wire::HeaderType::Header1);
  // Byte 1 is the hop count, and it holds local_hops_delta in place of the client's own count.
  EXPECT_EQ(frames[0][1], 5);
}

TEST_F(LinksTest, LinkPacketsAreCarriedBetweenTheLinksInterfaces) {
  add(3);
  LinkEntry& entry = add_link();
  struct Case {
    const char* name;
    uint64_t arrives_on;
    uint8_t received_hops;
    std::optional<uint64_t> carried_on;
    bool routed_further;  // not consumed: goes on to data routing
  };
  // The pipeline adds one before the comparison. On the initiator side 0 becomes 1 and fits
  // taken_hops, while 1 becomes 2 and is refused. On the destination side 2 becomes 3 and fits
  // remaining_hops, while 0 becomes 1 and is refused.
  const Case cases[] = {
      {"from the initiator", 1, 0, 2, false},
      {"from the destination", 2, 2, 1, false},
      {"initiator side with wrong hops", 1, 1, std::nullopt, false},
      {"destination side with wrong hops", 2, 0, std::nullopt, false},
      {"on a third interface", 3, 0, std::nullopt, true},
  };
  uint8_t fill = 0x60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A carried case leaves the timestamp at kStart, so it is set back before the next one.
    entry.timestamp = kStart - 50;
    const size_t routed_before = logs.count("data packet routing");
    const base::ByteVec raw = link_packet(link_id, c.received_hops, wire::PacketContext::None, ++fill);
    receive(raw, c.arrives_on);
    for (uint64_t id : {1, 2, 3}) {
      auto frames = sent(id);
      // An empty carried_on equals no id, so in those cases all three interfaces must stay silent.
      if (c.carried_on == id) {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0][1], c.received_hops + 1);
        // Past the flags and hop bytes the packet must come out unchanged.
        EXPECT_EQ(base::ByteVec(frames[0].begin() + 2, frames[0].end()), base::ByteVec(raw.begin() + 2, raw.end()));
      } else {
        EXPECT_TRUE(frames.empty()) << "interface " << id;
      }
    }
    EXPECT_EQ(entry.timestamp, c.carried_on ? kStart : kStart - 50);
    // Refused packets are consumed and never get to data routing; the one from the third interface
    // does.
    EXPECT_EQ(logs.count("data packet routing") - routed_before, c.routed_further ? 1u : 0u);
  }
}

TEST_F(LinksTest, OnlyRepeatableLinkTrafficIsCarriedTwice) {
  add_link();
  struct Case {
    wire::PacketContext context;
    size_t carried;
  };
  for (const Case& c : {Case{wire::PacketContext::Keepalive, 2}, Case{wire::PacketContext::Channel, 2},
                        Case{wire::PacketContext::Request, 1}}) {
    const base::ByteVec raw = link_packet(link_id, 0, c.context, wire::context_byte(c.context));
    receive(raw, 1);
    receive(raw, 1);
    EXPECT_EQ(sent(2).size(), c.carried) << wire::debug_name(c.context);
  }
  // Just the second Request packet, since keepalive and channel packets are not entered in the
  // hash list.
  EXPECT_EQ(logs.count("duplicate link-table packet dropped after claim"), 1u);
}

TEST_F(LinksTest, WithoutTransportOnlyLinksOfLocalClientsAreCarried) {
  state.transport_enabled = false;
  add_link();
  // The hop count fits the entry, so it is the disabled transport alone that stops this packet.
  receive(link_packet(link_id, 0, wire::PacketContext::None, 1), 1);
  EXPECT_TRUE(sent(2).empty());

  state.interfaces.at(1).role = InterfaceRole::LocalClient;
  state.local_hops_delta = 4;
  receive(link_packet(link_id, 0, wire::PacketContext::None, 2), 1);  // from the local client: hops stay 0
  // A local client's packets keep their count of 0, so the previous one missed the stored 1 and
  // was refused. With 0 stored the next one fits.
  state.link_table.at(link_id).taken_hops = 0;
  receive(link_packet(link_id, 0, wire::PacketContext::None, 3), 1);
  auto frames = sent(2);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][1], 4);  // the local hop count replaces the hops towards the network
}

TEST_F(LinksTest, UndeliverableLinkRequestIsCountedAndLogged) {
  // Room for one event, so the first request fills the channel and the second cannot be queued.
  auto rx = register_destination(dest, 1);
  receive(link_request(dest, std::nullopt, 0, 1), 1);
  receive(link_request(dest, std::nullopt, 0, 2), 1);
  EXPECT_EQ(events(rx).size(), 1u);
  EXPECT_EQ(state.dropped_events, 1u);
  auto failures = records("failed to deliver LinkRequest; link establishment will fail");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].level, base::log::Level::error);
  // The counter is raised before the event is logged, so the text already includes this loss.
  EXPECT_NE(failures[0].text.find("drops=1"), std::string::npos);
}

}  // namespace links_test
}  // namespace rns::transport
