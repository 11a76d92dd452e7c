/*
 * Feeds whole frames to process_inbound_packet and checks what comes out: events on destination
 * channels, log records, traffic counters and the signal cache. Interfaces and destinations are
 * registered before a frame is sent, because the pipeline decides from the fixture's shared state.
 * State and logs build up within a test, so several loops give their packets a new destination or
 * payload to keep one case from passing for a repeat of another. The last test works on the packet
 * hash list alone, without the pipeline.
 */
#include "rns-transport/actor/inbound.hpp"

#include <gtest/gtest.h>

#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/ifac.hpp"

namespace rns::transport {
namespace inbound_test {

using testing::hash16;
using testing::hash32;
using testing::make_packet;
using testing::PacketSpec;

class PipelineTest : public testing::InboundTest {
 protected:
  // The hop count the pipeline handed on, read from its "inbound packet received" event.
  std::optional<int> handled_hops() {
    auto received = records("inbound packet received");
    if (received.empty()) return std::nullopt;
    // Records pile up over a test, so the last one belongs to the frame accepted most recently.
    const std::string& text = received.back().text;
    // The leading space keeps a field whose name merely ends in "hops" from matching. The pattern
    // is six characters long, so at + 6 is the first digit, and stoi stops at the first character
    // after the number.
    const size_t at = text.find(" hops=");
    return std::stoi(text.substr(at + 6));
  }

  IfacKey key{};
};

TEST_F(PipelineTest, MalformedFramesAreCountedAndDroppedWithTheirEvent) {
  add(1);
  // Interface 2 demands an access code, so the first case, a packet without one, fails there.
  add(2).ifac_key = key;
  PacketSpec too_many_hops;
  // One above the highest accepted value; the hop adjustment test below shows 127 passing.
  too_many_hops.hops = 128;
  struct Case {
    const char* name;
    base::ByteVec raw;
    uint64_t interface_id;
    const char* event;
    bool first_byte;
  };
  const Case cases[] = {
      {"access code flag clear", make_packet({}), 2, "IFAC verification failed, dropping packet", false},
      {"ten bytes", base::ByteVec(10, 0x01), 1, "inbound packet dropped: header parse failed", true},
      {"empty frame", {}, 1, "inbound packet dropped: header parse failed", false},
      {"128 hops", make_packet(too_many_hops), 1, "inbound packet dropped: invalid hop count", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    // Three cases share interface 1, so its counter is compared with the value before the frame.
    // Dropped frames still count: the ten-byte one adds 10.
    const uint64_t before = state.interface_traffic[c.interface_id].rx_bytes;
    receive(c.raw, c.interface_id);
    EXPECT_EQ(state.interface_traffic[c.interface_id].rx_bytes, before + c.raw.size());
    EXPECT_EQ(capture.count(c.event), 1u);
    EXPECT_EQ(capture.count("inbound packet received"), 0u);
    for (const auto& record : capture.records()) {
      if (record.message == c.event) {
        // The two parse failures share an event but differ here: ten bytes have a first byte to
        // show, the empty frame has none.
        EXPECT_EQ(record.text.find("first_byte=") != std::string::npos, c.first_byte) << record.text;
      }
    }
  }
}

TEST_F(PipelineTest, AccessCodesAreCheckedExceptForReleasedAnnounces) {
  add(1);
  add(2).ifac_key = key;
  auto rx = register_destination(hash16(0xD0));
  // The fill gives each packet its own payload, so none of the four is dropped as a duplicate.
  auto packet = [](uint8_t fill) {
    PacketSpec spec;
    spec.payload = base::ByteVec(8, fill);
    return make_packet(spec);
  };

  receive(*apply_ifac(key, kDefaultIfacSize, packet(1)), 2);  // masked: accepted
  receive(packet(2), 1);                                      // no access code used: accepted
  receive(packet(3), 2);                                      // unmasked on an access-code interface
  InboundFrame released;
  released.raw = base::Bytes(packet(4));
  released.interface_id = 2;
  // Lets the unmasked frame past the access code check that refuses packet 3 on the same
  // interface.
  released.released_from_hold = true;
  process_inbound_packet(state, std::move(released));

  auto delivered = events(rx);
  // Packets 1, 2 and 4 arrive, so index 2 holds packet 4. Packet 1 compares equal to its unmasked
  // form, so the mask is gone before delivery.
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(std::get<InboundPacket>(delivered[0]).raw, base::Bytes(packet(1)));
  EXPECT_EQ(std::get<InboundPacket>(delivered[2]).raw, base::Bytes(packet(4)));
  EXPECT_EQ(logs.count("IFAC verification failed, dropping packet"), 1u);
}

TEST_F(PipelineTest, OnlyRepeatableTrafficPassesTheDuplicateFilterTwice) {
  add(1);
  struct Case {
    const char* name;
    wire::PacketContext context;
    bool link_in_table;
    size_t deliveries;
  };
  const Case cases[] = {
      {"plain data", wire::PacketContext::None, false, 1},
      {"keepalive", wire::PacketContext::Keepalive, false, 2},
      {"channel", wire::PacketContext::Channel, false, 2},
      {"link request context", wire::PacketContext::Request, false, 1},
      {"packet on a known link", wire::PacketContext::Request, true, 2},
  };
  uint8_t fill = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketSpec spec;
    spec.dest = hash16(++fill);
    spec.context = c.context;
    if (c.link_in_table) {
      spec.destination_type = wire::DestinationType::LINK;
      // The link id is in the link table and is also registered as a local destination below.
      // transport_link_packet leaves local ids alone, so both copies reach the channel instead of
      // being relayed.
      state.link_table[spec.dest] = LinkEntry{};
    }
    auto rx = register_destination(spec.dest);
    receive(make_packet(spec), 1);
    receive(make_packet(spec), 1);
    EXPECT_EQ(events(rx).size(), c.deliveries);
  }
  // One each from the plain data and link request context cases; the other three deliver both
  // copies.
  EXPECT_EQ(logs.count("duplicate packet dropped"), 2u);
}

TEST_F(PipelineTest, TheSameAnnounceReachesTheAnnounceStepTwice) {
  add(1).ingress.ingress_control = false;
  testing::Announcer announcer;
  const base::ByteVec raw = announcer.announce(testing::kStart);
  receive(raw, 1);
  receive(raw, 1);
  EXPECT_EQ(logs.count("announce payload received"), 2u);
  // The second copy is stopped by the announce step's own replay check, not by the duplicate
  // filter.
  EXPECT_EQ(logs.count("ignoring replayed or stale announce"), 1u);
}

TEST_F(PipelineTest, HopsAreAdjustedForTheLocalSideOfASharedInstance) {
  struct Case {
    const char* name;
    std::vector<InterfaceRole> roles;  // ids 1, 2, ...
    uint64_t receiving;
    uint8_t received_hops;
    int handled_hops;
  };
  // A received count normally goes up by one, 0 to 1. It stays 0 from a local client or from the
  // shared instance, but a shared instance beside a local client adds one again, 3 to 4. A
  // received 127 becomes 128, which is valid as a handled count though not as a received one.
  const Case cases[] = {
      {"from a local client", {InterfaceRole::Normal, InterfaceRole::LocalClient}, 2, 0, 0},
      {"from the network beside a local client", {InterfaceRole::Normal, InterfaceRole::LocalClient}, 1, 0, 1},
      {"from the shared instance", {InterfaceRole::Normal, InterfaceRole::SharedInstancePeer}, 2, 0, 0},
      {"shared instance beside a local client",
       {InterfaceRole::LocalClient, InterfaceRole::SharedInstancePeer},
       2,
       3,
       4},
      {"unregistered interface", {InterfaceRole::LocalClient}, 9, 0, 1},
      {"127 received hops", {InterfaceRole::Normal}, 1, 127, 128},
  };
  uint8_t fill = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The roles of the other interfaces affect the result too, so none may be left over from the
    // previous case.
    state.interfaces.clear();
    for (size_t i = 0; i < c.roles.size(); ++i) add(i + 1, c.roles[i]);
    PacketSpec spec;
    spec.hops = c.received_hops;
    spec.dest = hash16(++fill);
    receive(make_packet(spec), c.receiving);
    EXPECT_EQ(handled_hops(), c.handled_hops);
  }
}

TEST_F(PipelineTest, SignalCacheKeepsTheReadingsOfTheNewest512Packets) {
  add(1);
  std::vector<Hash32> hashes;
  // One packet more than the cache holds, so exactly one, number 0, has to go.
  for (int i = 0; i < 513; ++i) {
    PacketSpec spec;
    // One byte would repeat after 256 packets. With two, packet 256 has {0, 1} and packet 0 has
    // {0, 0}.
    spec.payload = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    const base::ByteVec raw = make_packet(spec);
    hashes.push_back(wire::packet_hash(raw, wire::HeaderType::Header1));
    InboundFrame frame;
    frame.raw = base::Bytes(raw);
    frame.interface_id = 1;
    frame.rssi = static_cast<float>(-i);
    process_inbound_packet(state, std::move(frame));
    if (i == 1) {
      // A repeat overwrites the readings and keeps the packet's place in the queue.
      InboundFrame again;
      again.raw = base::Bytes(raw);
      again.interface_id = 1;
      again.snr = 7.5f;
      process_inbound_packet(state, std::move(again));
    }
  }
  const PacketSignalCache& cache = state.packet_signal_cache;
  EXPECT_EQ(cache.readings.size(), 512u);
  EXPECT_EQ(cache.order.size(), 512u);
  EXPECT_FALSE(cache.readings.contains(hashes[0]));
  // Had the repeat moved packet 1 to the back, hashes[2] would be in front.
  EXPECT_EQ(cache.order.front(), hashes[1]);
  // The repeat carried no rssi, so the earlier -1 is cleared rather than merged with the new snr.
  EXPECT_FALSE(cache.readings.at(hashes[1]).rssi.has_value());
  EXPECT_EQ(cache.readings.at(hashes[1]).snr, 7.5f);
  EXPECT_EQ(cache.readings.at(hashes[512]).rssi, -512.0f);
}

TEST_F(PipelineTest, FramesWithoutReadingsLeaveTheSignalCacheAlone) {
  add(1);
  // receive sets neither rssi nor snr, and such a frame must not take one of the 512 places.
  receive(make_packet({}), 1);
  EXPECT_TRUE(state.packet_signal_cache.readings.empty());
}

TEST(HashlistTest, AHashStaysKnownForOneFullGenerationAfterIt) {
  PacketHashlist list(4);  // generations of two
  EXPECT_TRUE(hashlist_insert_if_new(list, hash32(1)));
  EXPECT_FALSE(hashlist_insert_if_new(list, hash32(1)));
  // After 2 the current generation is {1, 2}. Adding 3 starts a new one, and after 4 the list
  // holds {1, 2} and {3, 4}, so 1 is still known.
  for (uint8_t fill : {2, 3, 4}) {
    EXPECT_TRUE(hashlist_insert_if_new(list, hash32(fill)));
    EXPECT_TRUE(list.contains(hash32(1))) << "after hash " << int(fill);
  }
  EXPECT_TRUE(hashlist_insert_if_new(list, hash32(5)));  // retires the generation holding 1
  EXPECT_FALSE(list.contains(hash32(1)));
  EXPECT_TRUE(list.contains(hash32(4)));
  EXPECT_LE(list.current.size() + list.previous.size(), list.max_entries());
}

}  // namespace inbound_test
}  // namespace rns::transport
