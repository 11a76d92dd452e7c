/*
 * Drives link_manager_tick by hand: a test advances the rig's clock, runs a tick, then looks at
 * the links left in the manager and the commands the rig has sent. Links come from lm_testing
 * helpers, either just requested or fully established. The clock has to move before the tick,
 * since timeouts are judged by the time reached. A reference into manager.links may be used only
 * while that link is still there.
 */
#include "rns-link-service/link_manager/tick.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "rns-link-service/link_manager/channel.hpp"
#include "rns-link-service/link_manager/testing.hpp"
#include "rns-link/link_traffic.hpp"

namespace rns::link_service::link_manager_tick_test {
namespace {

using link::LinkState;
using lm_testing::ManagerRig;
using namespace std::chrono_literals;

// Spells out the layout: flags 0x0C, hops 0, the 16-byte link id, context 0xFA and payload 0xFF,
// so 2 + 16 + 1 + 1 = 20 bytes.
TEST(LinkManagerTickTest, KeepaliveIsAHeaderAndOneByte) {
  const Hash16 link_id{0xAB, 0xCD};
  ByteVec expected{0x0C, 0x00};
  expected.insert(expected.end(), link_id.begin(), link_id.end());
  expected.push_back(0xFA);
  expected.push_back(0xFF);
  EXPECT_EQ(keepalive_packet(link_id), expected);
}

TEST(LinkManagerTickTest, EmptyManagerSendsNothing) {
  ManagerRig rig;
  link_manager_tick(rig.manager);
  EXPECT_TRUE(rig.sent().empty());
}

TEST(LinkManagerTickTest, HandshakeThatTimesOutIsRemoved) {
  ManagerRig rig;
  auto [closed_tx, closed_rx] = base::channel<Hash16>(4);
  rig.manager.link_closed_tx = closed_tx;
  const link::Link initiator = lm_testing::request_link(rig);
  rig.sent();
  // At 366 s the unfinished handshake is still kept; one second more removes it, which pins the
  // limit to this step.
  rig.clock->advance(366s);
  link_manager_tick(rig.manager);
  EXPECT_EQ(rig.manager.links.size(), 1u);
  rig.clock->advance(1s);
  link_manager_tick(rig.manager);
  EXPECT_TRUE(rig.manager.links.empty());
  EXPECT_EQ(closed_rx.try_recv().value(), initiator.link_id);
  auto commands = rig.sent();
  ASSERT_EQ(commands.size(), 1u);  // no LINKCLOSE for a link that never came up
  EXPECT_TRUE(std::holds_alternative<transport::cmd::DeregisterDestination>(commands[0]));
}

TEST(LinkManagerTickTest, TransfersInProgressKeepALinkActive) {
  ManagerRig rig;
  const link::Link initiator = lm_testing::establish_link(rig);
  LinkEntry& entry = rig.manager.links.at(initiator.link_id);
  entry.link.state = LinkState::Stale;
  entry.link.stale_since = rig.clock->now_mono();
  // One unfinished inbound resource is enough: the tick turns a link already marked stale back to
  // Active, clears stale_since, and keeps it so through 2000 one-second ticks.
  entry.inbound_resources.emplace(Hash32{1}, protocol::InboundResource{});
  for (int i = 0; i < 2000; ++i) {
    rig.clock->advance(1s);
    link_manager_tick(rig.manager);
  }
  // Must stop the test on failure, since entry would then refer to a removed link.
  ASSERT_EQ(rig.manager.links.size(), 1u);
  EXPECT_EQ(entry.link.state, LinkState::Active);
  EXPECT_FALSE(entry.link.stale_since);
}

// A packet proof shows the peer is there only when it checks out: forged or short ones sent
// to a managed link do not keep it from going stale and being torn down.
TEST(LinkManagerTickTest, OnlyThePeersPacketProofsKeepALinkFromGoingStale) {
  struct Case {
    const char* name;
    std::function<ByteVec(const ByteVec& proof)> payload;
    bool kept;
  };
  // The forged proof differs by one bit at byte 40, past the 32 bytes of a packet hash; the short
  // one keeps 95 bytes, one less than a 32-byte hash and a 64-byte signature need.
  const Case cases[] = {
      {"the peer's", [](const ByteVec& p) { return p; }, true},
      {"forged", [](const ByteVec& p) { auto q = p; q[40] ^= 1; return q; }, false},
      {"short", [](const ByteVec& p) { return ByteVec(p.begin(), p.begin() + 95); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    const link::Link initiator = lm_testing::establish_link(rig);
    LinkEntry& entry = rig.manager.links.at(initiator.link_id);
    entry.link.stale_time = 20s;
    const ByteVec raw = lm_testing::lm_packet(initiator.link_id, wire::PacketType::PROOF, wire::PacketContext::None,
                                              c.payload(*link::link_prove_packet(initiator, Hash32{7})));
    // The proof arrives before each tick. With stale_time cut to 20 s, 60 seconds leave room for
    // an unproved link to go stale and then be removed.
    for (int second = 0; second < 60 && !rig.manager.links.empty(); ++second) {
      rig.clock->advance(1s);
      rig.receive(raw);
      link_manager_tick(rig.manager);
      rig.sent();
    }
    EXPECT_EQ(rig.manager.links.size(), c.kept ? 1u : 0u);
  }
}

TEST(LinkManagerTickTest, ResendsShrinkTheWindowAndTheSixthTimeoutRemovesTheLink) {
  ManagerRig rig;
  base::log::set_level(kLinkManagerTarget, base::log::Level::debug);
  base::log::Capture logs;
  const link::Link initiator = lm_testing::establish_link(rig);
  rig.sent();
  LinkEntry& entry = rig.manager.links.at(initiator.link_id);
  protocol::Channel* channel = ensure_link_channel(entry);
  channel->window = 4;
  channel->window_min = 2;
  channel->window_max = 10;
  ASSERT_TRUE(protocol::channel_send(*channel, 1, ByteVec{1}, rig.clock->now_mono()));
  struct Expect {
    uint64_t window;
    uint64_t window_max;
  };
  // From window 4 and maximum 10, the first resend gives 3 and 9, the second 2 and 8. The window
  // is then at window_min, and two more resends change neither value.
  const Expect after_resend[] = {{3, 9}, {2, 8}, {2, 8}, {2, 8}};
  for (const auto& e : after_resend) {
    rig.clock->advance(1s);
    link_manager_tick(rig.manager);
    auto packets = rig.sent_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(wire::parse_packet_header(packets[0].span())->header.context, wire::PacketContext::Channel);
    EXPECT_EQ(channel->window, e.window);
    EXPECT_EQ(channel->window_max, e.window_max);
  }
  // Four ticks have resent the packet; this fifth one gives up and removes the link. entry and
  // channel point into that link, so neither may be used from here on.
  rig.clock->advance(1s);
  link_manager_tick(rig.manager);
  EXPECT_TRUE(rig.manager.links.empty());
  EXPECT_EQ(logs.count("channel packet retransmitted"), 4u);
  EXPECT_EQ(logs.count("channel packet exceeded max retries"), 1u);
  EXPECT_EQ(logs.count("link removed by tick"), 1u);
  base::log::load_env_levels();
}

}  // namespace
}  // namespace rns::link_service::link_manager_tick_test
