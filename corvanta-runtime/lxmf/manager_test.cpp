/*
 * Checks the manager's built values, message tracking, backchannel channel and hop caches, then
 * how runtime settings and path tables reach a loaded manager. Most tests build a bare manager on
 * a manual clock and call the operations directly, with no lock because nothing else can see it.
 * The last two go through the runtime fixture and hold the state's lock while they look at the
 * manager. Channel tests keep their own copies of senders and receivers, since closing can be seen
 * just from an end that is still held.
 */
#include "corvanta-runtime/lxmf/manager.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::manager_test {
namespace {

using rns::link_service::LinkCommand;

LxmfManager fresh_manager() {
  auto clock = std::make_shared<base::ManualClock>();
  // The clock is copied into the last argument, not moved: the router argument dereferences it in
  // the same call, and the order in which arguments are evaluated is not fixed.
  return new_lxmf_manager(rns::identity::identity_generate(), "/nonexistent/.corvanta",
                          lxmf::new_lxmf_router({}, *clock), clock);
}

// Each `.first` or `.second` keeps one half of a fresh pair and lets the other go, so the command
// sender passed in is the one end whose partner a test can hold.
LxmfManagerChannels channels_with(base::Sender<LinkCommand> commands) {
  return LxmfManagerChannels{
      .link_command_tx = std::move(commands),
      .inbound_link_data_tx = base::channel<rns::link_service::ReceivedLinkData>(64).first,
      .link_identified_rx = base::channel<rns::link_service::PeerIdentified>(64).second,
      .link_closed_rx = base::channel<base::Hash16>(64).second,
      .backchannel_proved_rx = {base::channel<rns::link_service::LinkPacketProven>(64).second,
                                base::channel<rns::link_service::ResourceSent>(64).second},
      .backchannel_failed_rx = base::channel<rns::link_service::ResourceFailed>(64).second,
  };
}

TEST(LxmfManager, BuiltValuesFollowTheIdentity) {
  LxmfManager m = fresh_manager();
  EXPECT_EQ(m.identity_hash_hex, base::to_hex(m.identity.hash()));
  EXPECT_EQ(m.lxmf_dir, std::filesystem::path("/nonexistent/.corvanta/identities") / m.identity_hash_hex / "lxmf");
  EXPECT_EQ(m.received_ratchets_dir,
            std::filesystem::path("/nonexistent/.corvanta/identities") / m.identity_hash_hex / "ratchets" / "received");
  EXPECT_EQ(m.ratchet_ring.max_ratchets, 512u);
  EXPECT_EQ(m.ratchet_ring.rotation_interval, 1800u);
  // Equality holds because the manual clock stands still between construction and this read.
  EXPECT_EQ(m.last_ratchet_cleanup, m.clock->now_mono());
  EXPECT_TRUE(m.announce_capabilities);
  EXPECT_FALSE(m.propagation_enabled || m.is_hardware_identity || m.link_delivery || m.propagation_client);
}

TEST(LxmfManager, ForgettingAMessageDropsItsTrackingOnly) {
  LxmfManager m = fresh_manager();
  const base::Hash32 id{1};
  const base::Hash32 other{2};
  m.auto_sends = {id, other};
  m.direct_sends = {{id, 5.0}, {other, 6.0}};
  m.last_steps = {{base::to_hex(id), "sent"}, {base::to_hex(other), "sent"}};
  forget_outbound_message(m, id);
  // This hash was never tracked, so the call must leave the tables alone; each then goes from two
  // entries to one.
  forget_outbound_message(m, base::Hash32{9});
  EXPECT_EQ(m.auto_sends, Hash32Set{other});
  EXPECT_EQ(m.direct_sends.size(), 1u);
  EXPECT_EQ(m.last_steps.size(), 1u);
  EXPECT_TRUE(m.last_steps.contains(base::to_hex(other)));
}

// The preconditions are added one at a time: neither, then link_delivery alone, then both through
// the attach.
TEST(LxmfManager, BackchannelCommandChannelNeedsSenderAndLinkDelivery) {
  LxmfManager m = fresh_manager();
  ensure_backchannel_command_channel(m);
  EXPECT_FALSE(m.backchannel_command_rx);
  m.link_delivery.emplace();
  ensure_backchannel_command_channel(m);
  EXPECT_FALSE(m.backchannel_command_rx);  // no link command sender yet

  auto [commands_tx, commands_rx] = base::channel<LinkCommand>(8);
  // The sender is passed as a copy, so the test still holds one of its own. That copy must go
  // before the old command channel can count as closed.
  attach_lxmf_manager_channels(m, channels_with(commands_tx));
  ASSERT_TRUE(m.backchannel_command_rx);
  ASSERT_TRUE(m.link_delivery->backchannel.sender);
  // This copy keeps the first channel observable after the manager has replaced its own sender. It
  // does not keep the channel open, because closing follows from the receiver being dropped.
  auto first_sender = *m.link_delivery->backchannel.sender;
  ensure_backchannel_command_channel(m);
  EXPECT_FALSE(first_sender.is_closed());  // a second call leaves the held channel alone
  // Leaves a command queued, so the second attach drops a channel that is not empty.
  ASSERT_TRUE(first_sender.try_send(LinkCommand{LinkCommand::Announce{}}));

  // Attaching again closes the first set: its backchannel channel (with what was queued) and,
  // once the last sender is gone, the old link command channel.
  auto [second_tx, second_rx] = base::channel<LinkCommand>(8);
  commands_tx = second_tx;  // the test's own copy of the old sender goes
  attach_lxmf_manager_channels(m, channels_with(second_tx));
  EXPECT_TRUE(first_sender.is_closed());
  EXPECT_FALSE(m.link_delivery->backchannel.sender->is_closed());
  EXPECT_TRUE(commands_rx.is_closed());
  EXPECT_FALSE(second_rx.is_closed());
}

TEST(LxmfManager, HopsCacheIsReplacedByEachPathTable) {
  LxmfManager m = fresh_manager();
  const base::Hash16 a{1};
  const base::Hash16 b{2};
  // `a` appears twice, with 0 hops and then 2. The later row must win in both caches; had the
  // first won, the hop count would be 1 and the interface "tcp".
  std::vector<rns::transport::PathTableRpcEntry> table = {
      {.hash = a, .hops = 0, .interface = "tcp"}, {.hash = b, .hops = 3}, {.hash = a, .hops = 2, .interface = "udp"}};
  rebuild_hops_cache(m, table);
  EXPECT_EQ(m.path_hops.at(a), 2);
  EXPECT_EQ(m.path_hops.at(b), 3);
  EXPECT_EQ(m.path_snapshots.at(a).interface, "udp");
  // `a` is missing from this table and must vanish, while `b` goes from 3 to 1 because a count of
  // 0 is raised.
  rebuild_hops_cache(m, std::vector<rns::transport::PathTableRpcEntry>{{.hash = b, .hops = 0}});
  EXPECT_EQ(m.path_hops.size(), 1u);
  EXPECT_EQ(m.path_hops.at(b), 1);
  rebuild_hops_cache(m, {});
  EXPECT_TRUE(m.path_hops.empty() && m.path_snapshots.empty());
}

// A path table read before a drop and applied after it (a state pass racing a reconnect) must
// not bring back the path that was just dropped; a path learnt again after the drop comes in.
TEST(LxmfManager, APathTableReadBeforeADropDoesNotBringTheDroppedPathBack) {
  LxmfManager m = fresh_manager();
  auto [transport_tx, transport_rx] = base::channel<rns::transport::TransportCommand>(16);
  // Gives the router a sender, so the commands sent by the rediscovery can be counted at the other
  // end.
  m.router.transport_sender = std::move(transport_tx);
  const base::Hash16 peer{1};
  const base::Hash16 other{2};
  const std::vector<rns::transport::PathTableRpcEntry> before = {{.hash = peer, .timestamp = 100.0, .hops = 2},
                                                                  {.hash = other, .timestamp = 100.0, .hops = 3}};
  rebuild_hops_cache(m, before);
  request_path_rediscovery(m, peer, true, "interface reconnected", false);
  EXPECT_FALSE(m.path_snapshots.contains(peer));
  size_t commands = 0;
  while (transport_rx.try_recv()) ++commands;
  EXPECT_EQ(commands, 2u) << "the drop and the path request";

  // The same table again: the peer's 100.0 is no newer than the recorded drop, so its row is
  // skipped, while `other` has no mark and passes.
  rebuild_hops_cache(m, before);
  EXPECT_FALSE(m.path_snapshots.contains(peer));
  EXPECT_FALSE(m.path_hops.contains(peer));
  EXPECT_EQ(m.path_hops.at(other), 3) << "other paths come in as before";

  // 101.0 is later than the drop, so the row is accepted and the mark erased. Had the mark moved
  // up to 101.0 instead, the repeat of this table below would be refused, since equal timestamps
  // are skipped.
  rebuild_hops_cache(m, std::vector<rns::transport::PathTableRpcEntry>{{.hash = peer, .timestamp = 101.0, .hops = 2}});
  EXPECT_EQ(m.path_hops.at(peer), 2);
  EXPECT_FALSE(m.dropped_paths.contains(peer));
  // Once learnt again, the same path stays on later reads.
  rebuild_hops_cache(m, std::vector<rns::transport::PathTableRpcEntry>{{.hash = peer, .timestamp = 101.0, .hops = 2}});
  EXPECT_TRUE(m.path_snapshots.contains(peer));
}

TEST(LxmfManager, RuntimePolicyIsCopiedIntoTheRouterAndTheAnnounceFlag) {
  harness::RuntimeFixture fx({.settings = {{"enforce_stamps", "1"},
                                           {"required_stamp_cost", "12"},
                                           {"announce_corvanta_usage", "0"},
                                           {"propagation_node_hosting_enabled", "1"},
                                           {"propagation_node_stamp_cost", "20"}}});
  // Here the refresh runs before an identity is loaded; the next test runs it afterwards and
  // checks the result.
  refresh_hops_cache(fx.state(), std::vector<rns::transport::PathTableRpcEntry>{{.hash = base::Hash16{1}}});
  ASSERT_TRUE(fx.load_identity());
  std::lock_guard lock(fx.state().lxmf.mutex);
  LxmfManager& m = *fx.state().lxmf.value;
  copy_lxmf_policy_flags(fx.state(), m);
  // The cost of 12 appears because enforcement is on as well; the end of the test turns just that
  // flag off.
  EXPECT_EQ(m.router.config.inbound_stamp_cost, std::optional<uint8_t>(12));
  EXPECT_FALSE(m.announce_capabilities);
  EXPECT_TRUE(m.router.config.propagation_hosting);
  EXPECT_EQ(m.router.config.propagation_stamp_cost, 20);
  // None of the settings above names this cost, so 3 is what the router has without one.
  EXPECT_EQ(m.router.config.second_cost, 3);
  fx.state().enforce_stamps = false;
  // Copying a second time must clear the optional, not leave the earlier 12 behind.
  copy_lxmf_policy_flags(fx.state(), m);
  EXPECT_FALSE(m.router.config.inbound_stamp_cost);
}

TEST(LxmfManager, RefreshHopsCacheReachesTheRunningManager) {
  harness::RuntimeFixture fx;
  ASSERT_TRUE(fx.load_identity());
  refresh_hops_cache(fx.state(), std::vector<rns::transport::PathTableRpcEntry>{{.hash = base::Hash16{7}, .hops = 4}});
  std::lock_guard lock(fx.state().lxmf.mutex);
  EXPECT_EQ(fx.state().lxmf.value->path_hops.at(base::Hash16{7}), 4);
}

}  // namespace
}  // namespace corvanta::runtime::manager_test
