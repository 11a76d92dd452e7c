// A full manager makes room for a newcomer instead of refusing it, and a handshake waits no
// longer than the path table allows, whatever hop count the request claims.

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "rns-link-service/link_manager/events.hpp"
#include "rns-link-service/link_manager/testing.hpp"
#include "rns-link-service/link_manager/tick.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::link_service::link_manager_admission_test {
namespace {

using link::LinkState;
using lm_testing::ManagerRig;
using wire::PacketContext;
using wire::PacketType;

constexpr uint8_t kForgedHops = 127;  // the most a request can claim past the transport

class LinkManagerAdmissionTest : public ::testing::Test {
 protected:
  LinkManagerAdmissionTest() {
    base::log::set_level("rns_runtime::link_manager", base::log::Level::warn);
    rig.manager.link_data_tx = data_tx;
  }
  ~LinkManagerAdmissionTest() override { base::log::load_env_levels(); }

  // An honest peer asks for a link, completes it and sends one message; true when all of it
  // went through: the proof came at once, the link is Active and the message reached the owner.
  bool honest_peer_delivers(ByteSpan message) {
    link::Link initiator = lm_testing::request_link(rig);
    auto proof = lm_testing::find_link_proof(rig.sent_packets(), initiator.link_id);
    if (!proof) return false;
    lm_testing::complete_link(rig, initiator, *proof);
    auto it = rig.manager.links.find(initiator.link_id);
    if (it == rig.manager.links.end() || it->second.link.state != LinkState::Active) return false;
    auto token = link::link_encrypt(*initiator.derived_key, message);
    rig.receive(lm_testing::lm_packet(initiator.link_id, PacketType::DATA, PacketContext::None, *token));
    auto received = data_rx.try_recv();
    return received && received->data == ByteVec(message.begin(), message.end()) &&
           received->link_id == initiator.link_id;
  }

  size_t handshakes() const {
    return static_cast<size_t>(std::ranges::count_if(
        rig.manager.links, [](const auto& item) { return item.second.link.state == LinkState::Handshake; }));
  }

  void keepalive(const Hash16& link_id) {
    const uint8_t request = 0xFF;
    rig.receive(lm_testing::lm_packet(link_id, PacketType::DATA, PacketContext::Keepalive, ByteSpan(&request, 1)));
  }

  ManagerRig rig{1 << 14};
  std::pair<base::Sender<ReceivedLinkData>, base::Receiver<ReceivedLinkData>> data_channel =
      base::channel<ReceivedLinkData>(4);
  base::Sender<ReceivedLinkData>& data_tx = data_channel.first;
  base::Receiver<ReceivedLinkData>& data_rx = data_channel.second;
  base::log::Capture logs;
};

TEST_F(LinkManagerAdmissionTest, HonestLinkIsEstablishedDespite64ForgedHandshakes) {
  std::vector<Hash16> forged;
  for (size_t i = 0; i < kMaxHandshakeLinks; ++i) {
    forged.push_back(lm_testing::request_link(rig, kForgedHops).link_id);
    rig.clock->advance(std::chrono::milliseconds(100));
  }
  rig.sent();
  rig.clock->advance(std::chrono::seconds(10));
  link_manager_tick(rig.manager);
  ASSERT_EQ(handshakes(), kMaxHandshakeLinks);

  EXPECT_TRUE(honest_peer_delivers(ByteVec{'h', 'i'}));
  // Only the oldest forged handshake made room.
  EXPECT_FALSE(rig.manager.links.contains(forged.front()));
  for (size_t i = 1; i < forged.size(); ++i) EXPECT_TRUE(rig.manager.links.contains(forged[i])) << i;
  EXPECT_EQ(handshakes(), kMaxHandshakeLinks - 1);
}

TEST_F(LinkManagerAdmissionTest, HonestLinkIsEstablishedDespite1024IdleLinksOfOnePeer) {
  std::vector<Hash16> held;
  for (size_t i = 0; i < kMaxLinksPerManager; ++i) {
    held.push_back(lm_testing::establish_link(rig).link_id);
    rig.sent();
  }
  // The peer keeps every link from going stale; the first one has been quiet the longest.
  rig.clock->advance(std::chrono::seconds(300));
  for (size_t i = 1; i < held.size(); ++i) keepalive(held[i]);
  rig.clock->advance(std::chrono::seconds(10));
  link_manager_tick(rig.manager);
  rig.sent();
  ASSERT_EQ(rig.manager.links.size(), kMaxLinksPerManager);

  EXPECT_TRUE(honest_peer_delivers(ByteVec{'h', 'i'}));
  EXPECT_EQ(rig.manager.links.size(), kMaxLinksPerManager);
  EXPECT_FALSE(rig.manager.links.contains(held.front()));
  for (size_t i = 1; i < held.size(); ++i) ASSERT_TRUE(rig.manager.links.contains(held[i])) << i;
}

TEST_F(LinkManagerAdmissionTest, IdentifiedLinksAreNeverEvicted) {
  const identity::Identity peer = identity::identity_generate();
  std::vector<link::Link> held;
  for (size_t i = 0; i < kMaxLinksPerManager; ++i) {
    held.push_back(lm_testing::establish_link(rig));
    rig.clock->advance(std::chrono::milliseconds(10));
  }
  // Every link identifies but one in the middle, which stays the most recently active.
  const size_t anonymous = kMaxLinksPerManager / 2;
  for (size_t i = 0; i < held.size(); ++i) {
    if (i == anonymous) continue;
    auto token = link::link_identify(held[i], peer.public_key(), *peer.signing_key());
    rig.receive(lm_testing::lm_packet(held[i].link_id, PacketType::DATA, PacketContext::LinkIdentify, *token));
  }
  keepalive(held[anonymous].link_id);
  rig.sent();

  // The never-identified link goes, however idle the identified ones are.
  const link::Link first = lm_testing::request_link(rig);
  ASSERT_TRUE(lm_testing::find_link_proof(rig.sent_packets(), first.link_id));
  EXPECT_FALSE(rig.manager.links.contains(held[anonymous].link_id));

  // Full again: the pending handshake is the one to make room.
  link::Link second = lm_testing::request_link(rig);
  auto second_proof = lm_testing::find_link_proof(rig.sent_packets(), second.link_id);
  ASSERT_TRUE(second_proof);
  EXPECT_FALSE(rig.manager.links.contains(first.link_id));

  // With every link identified the newcomer is refused and nothing changes.
  lm_testing::complete_link(rig, second, *second_proof);
  auto token = link::link_identify(second, peer.public_key(), *peer.signing_key());
  rig.receive(lm_testing::lm_packet(second.link_id, PacketType::DATA, PacketContext::LinkIdentify, *token));
  rig.sent();
  const link::Link refused = lm_testing::request_link(rig);
  EXPECT_FALSE(lm_testing::find_link_proof(rig.sent_packets(), refused.link_id));
  EXPECT_EQ(rig.manager.links.size(), kMaxLinksPerManager);
  EXPECT_FALSE(rig.manager.links.contains(refused.link_id));
  EXPECT_EQ(logs.count("link request refused — every link identified"), 1u);
}

// The manager's question for the transport's path table among `commands`, answered with
// `rows`; false when it asked none.
bool answer_path_query(std::vector<transport::TransportCommand> commands,
                       std::vector<transport::PathTableRpcEntry> rows) {
  for (auto& command : commands) {
    auto* rpc = std::get_if<transport::cmd::Rpc>(&command);
    if (!rpc || !std::holds_alternative<transport::request::GetPathTable>(rpc->request)) continue;
    rpc->reply.send(transport::response::PathTable{std::move(rows)});
    return true;
  }
  return false;
}

TEST(LinkManagerHandshakeWaitTest, ForgedHopCountWaitsNoLongerThanTheKnownPathAllows) {
  base::log::set_level("rns_runtime::link_manager", base::log::Level::warn);
  constexpr uint64_t kOther = lm_testing::kRigInterface + 1;
  struct Row {
    uint64_t interface_id;
    uint8_t hops;
  };
  struct Case {
    const char* name;
    uint8_t claimed;
    std::vector<Row> paths;
    int seconds;  // the handshake's establishment time-out
  };
  const Case cases[] = {
      {"forged, furthest known path 3 hops", kForgedHops, {{lm_testing::kRigInterface, 3}, {kOther, 9}}, 378},
      {"forged, nothing known behind its interface", kForgedHops, {{kOther, 9}}, 366},
      {"honest claim within the known paths", 2, {{lm_testing::kRigInterface, 5}}, 372},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    lm_testing::request_link(rig);
    std::vector<transport::PathTableRpcEntry> rows;
    for (const Row& row : c.paths) {
      transport::PathTableRpcEntry entry;
      entry.hash = Hash16{static_cast<uint8_t>(rows.size() + 1)};
      entry.hops = row.hops;
      entry.interface_id = row.interface_id;
      entry.expires = rig.clock->now_timestamp() + 3600.0;
      rows.push_back(entry);
    }
    // An expired path says nothing about the hops.
    transport::PathTableRpcEntry expired;
    expired.hash = Hash16{0xEE};
    expired.hops = 100;
    expired.interface_id = lm_testing::kRigInterface;
    expired.expires = rig.clock->now_timestamp() - 1.0;
    rows.push_back(expired);
    EXPECT_TRUE(answer_path_query(rig.sent(), std::move(rows)));

    const link::Link link = lm_testing::request_link(rig, c.claimed);
    ASSERT_TRUE(rig.manager.links.contains(link.link_id));
    EXPECT_EQ(rig.manager.links.at(link.link_id).link.establishment_timeout, std::chrono::seconds(c.seconds));
    rig.clock->advance(std::chrono::seconds(c.seconds + 1));
    link_manager_tick(rig.manager);
    EXPECT_FALSE(rig.manager.links.contains(link.link_id));
  }
  base::log::load_env_levels();
}

TEST(LinkManagerHandshakeWaitTest, PathTableIsAskedAgainOnceItsViewIsAMinuteOld) {
  ManagerRig rig;
  lm_testing::request_link(rig);
  ASSERT_TRUE(answer_path_query(rig.sent(), {}));
  rig.clock->advance(std::chrono::seconds(30));
  lm_testing::request_link(rig);
  EXPECT_FALSE(answer_path_query(rig.sent(), {}));
  rig.clock->advance(std::chrono::seconds(31));
  lm_testing::request_link(rig);
  EXPECT_TRUE(answer_path_query(rig.sent(), {}));
}

}  // namespace
}  // namespace rns::link_service::link_manager_admission_test
