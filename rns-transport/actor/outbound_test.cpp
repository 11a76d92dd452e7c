#include "rns-transport/actor/outbound.hpp"

#include <gtest/gtest.h>

#include "rns-transport/actor/actor_loop.hpp"
#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/transmit.hpp"

namespace rns::transport {
namespace outbound_test {

using testing::hash16;
using testing::make_packet;
using testing::outbound;
using testing::PacketSpec;
using wire::DestinationType;
using wire::PacketType;

class OutboundTest : public testing::ActorTest {
 protected:
  // Path requests among the frames of an interface.
  static size_t path_requests(const std::vector<base::ByteVec>& frames) {
    size_t n = 0;
    for (const auto& f : frames)
      n += wire::parse_packet_header(f)->header.dest_hash == path_request_destination();
    return n;
  }
};

TEST_F(OutboundTest, GroupAndPlainDataAreBroadcastWithReceiptsOnlyForGroup) {
  add(1);
  add(2);
  add(3).outbound = false;
  struct Case {
    DestinationType type;
    size_t receipts;
  };
  for (const Case& c : {Case{DestinationType::PLAIN, 0}, Case{DestinationType::GROUP, 1}}) {
    state.receipts.clear();
    PacketSpec spec;
    spec.destination_type = c.type;
    const base::ByteVec raw = make_packet(spec);
    route_outbound(state, outbound(spec));
    EXPECT_EQ(state.receipts.size(), c.receipts);
    EXPECT_EQ(sent(1), std::vector<base::ByteVec>{raw});
    EXPECT_EQ(sent(2), std::vector<base::ByteVec>{raw});
    EXPECT_TRUE(sent(3).empty());
    EXPECT_TRUE(state.path_request_times.empty());
  }
  EXPECT_EQ(state.interface_traffic[0].tx_bytes, 2 * make_packet({}).size());
}

TEST_F(OutboundTest, RoutingTheSamePacketTwiceKeepsOneReceipt) {
  add(1);
  add_path(hash16(0xD0), 1);
  route_outbound(state, outbound({}));
  clock->advance_seconds(1);
  route_outbound(state, outbound({}));
  const Hash32 hash = wire::packet_hash(make_packet({}), wire::HeaderType::Header1);
  Hash16 truncated;
  std::copy_n(hash.begin(), truncated.size(), truncated.begin());
  EXPECT_EQ(state.receipts.size(), 1u);
  EXPECT_EQ(state.receipts.at(truncated).timeout, std::chrono::seconds(180));
  EXPECT_EQ(logs.count("generated receipt for outbound packet"), 1u);
  EXPECT_TRUE(state.packet_hashlist.contains(hash));  // its echo will be a duplicate
}

TEST_F(OutboundTest, PathWithANextHopWrapsHeader1PacketsForTransport) {
  add(1);
  add(2);
  add_path(hash16(0xD0), 2, 3, hash16(0x7A));
  const base::ByteVec raw = make_packet({});
  route_outbound(state, outbound({}));
  EXPECT_TRUE(sent(1).empty());
  auto frames = sent(2);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), raw.size() + 16);
  auto header = wire::parse_packet_header(frames[0])->header;
  EXPECT_EQ(header.header_type, wire::HeaderType::Header2);
  EXPECT_EQ(header.transport_type, wire::TransportType::TRANSPORT);
  EXPECT_EQ(header.transport_id, hash16(0x7A));
  EXPECT_EQ(base::ByteVec(frames[0].begin() + 35, frames[0].end()),
            base::ByteVec(raw.begin() + 19, raw.end()));

  PacketSpec already_wrapped;
  already_wrapped.transport_id = hash16(0x11);
  route_outbound(state, outbound(already_wrapped));
  EXPECT_EQ(sent(2), std::vector<base::ByteVec>{make_packet(already_wrapped)});
}

TEST_F(OutboundTest, PathToANeighbourSendsThePacketUnchangedAndRefreshesThePath) {
  add(1);
  const double now = testing::kStart + 50;
  struct Case {
    double timestamp;
    double expires;
    double new_expires;
  };
  const Case cases[] = {
      {testing::kStart - 100, testing::kStart + 900, now + 1000},  // keeps its lifetime
      {now + 10, now + 5, now + 604800},                           // no positive lifetime
  };
  for (const Case& c : cases) {
    clock->set_timestamp(testing::kStart);
    PathEntry& path = add_path(hash16(0xD0), 1, 1);
    path.timestamp = c.timestamp;
    path.expires = c.expires;
    clock->set_timestamp(now);
    route_outbound(state, outbound({}));
    EXPECT_EQ(sent(1), std::vector<base::ByteVec>{make_packet({})});
    const PathEntry& refreshed = state.path_table.at(hash16(0xD0));
    EXPECT_EQ(refreshed.timestamp, now);
    EXPECT_EQ(refreshed.expires, c.new_expires);
  }
}

TEST_F(OutboundTest, PathOverAGoneInterfaceIsStillUsedAndTheSendIsDropped) {
  add(1);
  add_path(hash16(0xD0), 9);
  route_outbound(state, outbound({}));
  EXPECT_TRUE(sent(1).empty());
  bool named_unknown = false;
  for (const auto& r : logs.records()) {
    if (r.message == "outbound: routed via path")
      named_unknown = r.text.find("interface_name=unknown") != std::string::npos;
  }
  EXPECT_TRUE(named_unknown);
}

TEST_F(OutboundTest, WithoutAPathItBroadcastsAndAsksAtMostEvery20Seconds) {
  add(1);
  struct Case {
    const char* name;
    PacketType type;
    std::optional<double> asked_seconds_ago;
    bool asks;
    wire::DestinationType destination_type = wire::DestinationType::SINGLE;
  };
  const Case cases[] = {
      {"never asked", PacketType::DATA, std::nullopt, true},
      {"asked 10 s ago", PacketType::DATA, 10.0, false},
      {"asked 25 s ago", PacketType::DATA, 25.0, true},
      {"link request", PacketType::LINKREQUEST, std::nullopt, true},
      {"proof", PacketType::PROOF, std::nullopt, false},
      {"data on a link", PacketType::DATA, std::nullopt, false, wire::DestinationType::LINK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.path_request_times.clear();
    if (c.asked_seconds_ago) state.path_request_times[hash16(0xD0)] = testing::kStart - *c.asked_seconds_ago;
    PacketSpec spec;
    spec.type = c.type;
    spec.destination_type = c.destination_type;
    route_outbound(state, outbound(spec));
    auto frames = sent(1);
    EXPECT_EQ(frames.size(), c.asks ? 2u : 1u);
    EXPECT_EQ(frames[0], make_packet(spec));
    EXPECT_EQ(path_requests(frames), c.asks ? 1u : 0u);
  }
  EXPECT_EQ(logs.count("outbound: no path, broadcasting"), 6u);
}

TEST_F(OutboundTest, LocalHopsDeltaMarksOriginatedPacketsExceptTowardsLocalClients) {
  add(1);
  add(2, InterfaceRole::LocalClient);
  add_path(hash16(0xD1), 1);
  add_path(hash16(0xD2), 2);
  state.local_hops_delta = 5;
  struct Case {
    uint8_t dest;
    uint8_t hops;
    uint64_t via;
    uint8_t hops_sent;
  };
  const Case cases[] = {{0xD1, 0, 1, 5}, {0xD2, 0, 2, 0}, {0xD1, 1, 1, 1}};
  for (const Case& c : cases) {
    PacketSpec spec;
    spec.dest = hash16(c.dest);
    spec.hops = c.hops;
    spec.payload.push_back(c.hops);  // a distinct packet each time
    route_outbound(state, outbound(spec));
    auto frames = sent(c.via);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][1], c.hops_sent);
  }
}

TEST_F(OutboundTest, AnnounceFanOutFollowsTheBroadcastRuleAndNotesSendTimes) {
  add(1);
  add(2, InterfaceRole::Normal, InterfaceMode::AccessPoint);
  state.local_destinations.insert(hash16(0xD0));
  PacketSpec announce;
  announce.type = PacketType::ANNOUNCE;
  route_outbound(state, outbound(announce));
  EXPECT_EQ(sent(1), std::vector<base::ByteVec>{make_packet(announce)});
  EXPECT_TRUE(sent(2).empty());
  EXPECT_EQ(state.interfaces.at(1).ingress.outgoing_announce_times.size(), 1u);
  EXPECT_EQ(state.interfaces.at(2).ingress.outgoing_announce_times.size(), 0u);
  EXPECT_TRUE(state.receipts.empty());
}

TEST_F(OutboundTest, AttachedAnnounceIsWrappedOnlyWithATransportIdentity) {
  add(1);
  state.local_hops_delta = 5;
  PacketSpec announce;
  announce.type = PacketType::ANNOUNCE;
  const base::ByteVec raw = make_packet(announce);

  handle_message(state, cmd::OutboundAttached{outbound(announce), 1});
  base::ByteVec hops_only = raw;
  hops_only[1] = 5;
  EXPECT_EQ(sent(1), std::vector<base::ByteVec>{hops_only});

  state.transport_identity_hash = hash16(0x7F);
  handle_message(state, cmd::OutboundAttached{outbound(announce), 1});
  auto frames = sent(1);
  ASSERT_EQ(frames.size(), 1u);
  auto header = wire::parse_packet_header(frames[0])->header;
  EXPECT_EQ(header.transport_id, hash16(0x7F));
  EXPECT_EQ(header.hops, 5);
  EXPECT_EQ(state.interfaces.at(1).ingress.outgoing_announce_times.size(), 2u);

  handle_message(state, cmd::OutboundAttached{outbound(announce), 42});  // not registered: dropped
  EXPECT_TRUE(state.receipts.empty());
}

TEST_F(OutboundTest, UnparseablePacketIsCountedAndDropped) {
  add(1);
  route_outbound(state, OutboundPacket{base::Bytes(base::ByteVec(10, 0)), hash16(0xD0)});
  EXPECT_TRUE(sent(1).empty());
  EXPECT_EQ(state.interface_traffic[0].tx_bytes, 10u);
}

TEST_F(OutboundTest, PathRequestGoesToEveryOutboundInterfaceWithOneTagPerCall) {
  add(1);
  add(2);
  add(3, InterfaceRole::LocalClient);
  add(4).outbound = false;
  add(make_handle(5, /*capacity=*/1));
  send_to_interface(state, 5, base::ByteVec(20, 0));  // its queue is now full

  issue_path_request(state, hash16(0xD9));
  issue_path_request(state, hash16(0xD9));
  std::vector<base::ByteVec> tags;
  for (uint64_t id : {1, 2, 3}) {
    auto frames = sent(id);
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& frame : frames) {
      auto parsed = wire::parse_packet_header(frame);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->header.destination_type, DestinationType::PLAIN);
      EXPECT_EQ(parsed->header.dest_hash, path_request_destination());
      ASSERT_EQ(frame.size(), 19u + 32u);  // destination, tag
      EXPECT_EQ(base::ByteVec(frame.begin() + 19, frame.begin() + 35), base::ByteVec(16, 0xD9));
      tags.emplace_back(frame.begin() + 35, frame.end());
    }
  }
  EXPECT_EQ(tags[0], tags[2]);
  EXPECT_EQ(tags[0], tags[4]);
  EXPECT_NE(tags[0], tags[1]);
  EXPECT_TRUE(sent(4).empty());
  EXPECT_EQ(state.interfaces.at(5).tx_drops->load(), 2u);
  EXPECT_EQ(state.path_request_times.at(hash16(0xD9)), testing::kStart);
  EXPECT_EQ(logs.count("path request broadcast"), 2u);

  state.interfaces.clear();
  issue_path_request(state, hash16(0xDA));
  EXPECT_EQ(logs.count("path request broadcast"), 3u);
}

TEST_F(OutboundTest, PathRequestCarriesTheTransportIdOnlyWhenTransportIsEnabled) {
  add(1);
  state.transport_identity_hash = hash16(0x7F);
  send_path_request(state, hash16(0xD9), 1, std::nullopt, false);
  EXPECT_EQ(sent(1)[0].size(), 19u + 32u);
  state.transport_enabled = true;
  send_path_request(state, hash16(0xD9), 1, std::nullopt, false);
  auto frame = sent(1)[0];
  ASSERT_EQ(frame.size(), 19u + 48u);
  EXPECT_EQ(base::ByteVec(frame.begin() + 35, frame.begin() + 51), base::ByteVec(16, 0x7F));
}

TEST_F(OutboundTest, RecursivePathRequestWaitsForAnEmptyAnnounceQueue) {
  InterfaceHandle& iface = add(1);
  iface.announce_queue.push_back(QueuedAnnounce{}, state.queued_announce_sources);
  send_path_request(state, hash16(0xD9), 1, std::nullopt, /*recursive=*/true);
  EXPECT_TRUE(sent(1).empty());
  EXPECT_EQ(logs.count("skipping recursive path request — announce queue is not empty"), 1u);
  send_path_request(state, hash16(0xD9), 1, std::nullopt, /*recursive=*/false);
  EXPECT_EQ(sent(1).size(), 1u);
}

}  // namespace outbound_test
}  // namespace rns::transport
