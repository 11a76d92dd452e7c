#include "corvanta-runtime/lxmf/routing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sync/channel.hpp"
#include "base/clock.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/router.hpp"
#include "lxmf-core/router_step.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime::routing_test {
namespace {

using lxmf::OutboundAction;
using lxmf::OutboundActionKind;
using rns::transport::TransportCommand;
namespace cmd = rns::transport::cmd;

constexpr double kNow = 1'800'000'000.0;

struct RoutingFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kNow);
  rns::identity::Identity recipient = rns::identity::identity_generate();
  LxmfManager manager = new_lxmf_manager(rns::identity::identity_generate(), "/nonexistent/.corvanta",
                                         lxmf::new_lxmf_router({}, *clock), clock);
  std::optional<base::Receiver<TransportCommand>> transport_rx;
  base::Hash16 peer{};
  std::string peer_hex;
  RoutingSeams seams;
  std::vector<std::pair<std::string, bool>> direct_starts;  // content, router-owned
  std::vector<std::string> propagated;

  explicit RoutingFixture(size_t inbox_capacity = 64) {
    peer.fill(0xab);
    peer_hex = base::to_hex(peer);
    auto [tx, rx] = base::channel<TransportCommand>(inbox_capacity);
    lxmf::set_outbound_sender(manager.router, std::move(tx));
    transport_rx.emplace(std::move(rx));
    seams.start_direct_delivery = [this](LxmfManager&, lxmf::LxmfMessage m, uint8_t, bool owned, StepRecords&) {
      direct_starts.emplace_back(m.content, owned);
    };
    seams.send_via_propagation_node = [this](LxmfManager&, lxmf::LxmfMessage m, const base::Hash16&, StepRecords&) {
      propagated.push_back(m.content);
    };
  }
  void know_recipient() { manager.known_identities[peer_hex] = recipient.public_key(); }
  void live_path(uint8_t hops = 2) {
    manager.path_snapshots[peer].expires = kNow + 600;
    manager.path_snapshots[peer].hops = hops;
    manager.path_hops[peer] = hops;
  }
  lxmf::LxmfMessage message(std::string content, lxmf::DeliveryMethod method = lxmf::DeliveryMethod::Opportunistic) {
    auto m = build_lxmf_message(manager, peer_hex, std::move(content), "", static_cast<uint8_t>(method), {});
    EXPECT_TRUE(m);
    return *m;
  }
  StepRecords route(OutboundActionKind kind, lxmf::LxmfMessage m, lxmf::DirectAttemptResult decision = {}) {
    std::vector<OutboundAction> actions;
    actions.push_back(OutboundAction{kind, std::move(m), decision, base::Hash16{9}});
    return route_outbound_actions(manager, std::move(actions), seams);
  }
  std::vector<TransportCommand> commands() {
    std::vector<TransportCommand> out;
    while (auto c = transport_rx->try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

TEST(OutboundRouting, FirstAttemptGoesWithoutAPathAndRegistersAKeyedReceiptWithoutTimeOut) {
  RoutingFixture fx;
  fx.know_recipient();
  auto m = fx.message("hello");
  const std::string id = base::to_hex(*m.hash);
  const auto steps = fx.route(OutboundActionKind::OpportunisticDue, m);
  EXPECT_EQ(steps, (StepRecords{{id, "sent"}}));
  auto commands = fx.commands();
  ASSERT_EQ(commands.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<cmd::Outbound>(commands[0]));
  const auto& receipt = std::get<cmd::RegisterReceipt>(commands[1]);
  EXPECT_EQ(receipt.msg_id, base::ByteVec(id.begin(), id.end()));
  EXPECT_EQ(receipt.timeout, std::nullopt);
  ASSERT_TRUE(receipt.recipient_key);
  EXPECT_EQ(*receipt.recipient_key, fx.recipient.ed25519_public());
  EXPECT_TRUE(fx.manager.router.pending_outbound.empty());
}

TEST(OutboundRouting, RetriesWaitForPathsAndKeys) {
  struct Case {
    const char* name;
    uint32_t attempts;
    bool live_path;
    bool known;
    std::vector<std::string> steps;
    bool dropped_path;
    bool sent;
  };
  const Case cases[] = {
      {"third try with a live snapshot rediscovers", 2, true, true, {"routing"}, true, false},
      {"retry without a path waits for one", 1, false, true, {"routing"}, false, false},
      {"later retry with a path sends", 3, true, true, {"sent"}, false, true},
      {"unknown key re-queues", 0, false, false, {}, false, false},
  };
  for (const auto& c : cases) {
    RoutingFixture fx;
    if (c.known) fx.know_recipient();
    if (c.live_path) fx.live_path();
    auto m = fx.message("retry");
    m.delivery_attempts = c.attempts;
    const auto steps = fx.route(OutboundActionKind::OpportunisticDue, m);
    std::vector<std::string> names;
    for (const auto& s : steps) names.push_back(s.step);
    EXPECT_EQ(names, c.steps) << c.name;
    const auto commands = fx.commands();
    bool drop = false, request = false, outbound = false;
    for (const auto& command : commands) {
      if (const auto* rpc = std::get_if<cmd::Rpc>(&command)) {
        drop = drop || std::holds_alternative<rns::transport::request::DropPath>(rpc->request);
      }
      request = request || std::holds_alternative<cmd::RequestPath>(command);
      outbound = outbound || std::holds_alternative<cmd::Outbound>(command);
    }
    EXPECT_EQ(drop, c.dropped_path) << c.name;
    EXPECT_EQ(outbound, c.sent) << c.name;
    EXPECT_EQ(fx.manager.path_snapshots.contains(fx.peer), c.live_path && !c.dropped_path) << c.name;
    if (!c.sent) {
      EXPECT_TRUE(request) << c.name;
      ASSERT_EQ(fx.manager.router.pending_outbound.size(), 1u) << c.name;
      const auto& queued = fx.manager.router.pending_outbound[0];
      EXPECT_EQ(queued.delivery_attempts, c.attempts + 1) << c.name;
      EXPECT_EQ(queued.next_attempt_at, kNow + 7.0) << c.name;
    }
  }
}

TEST(OutboundRouting, LargestSinglePacketGoesAndTheNextSizeTakesTheLinkRoute) {
  // Sizes grow in cipher blocks: find the last content length whose packet fits 500 bytes.
  RoutingFixture probe;
  probe.know_recipient();
  size_t fits = 0;
  for (size_t n = 200; n < 600; ++n) {
    auto packet = lxmf::build_opportunistic_packet(probe.message(std::string(n, 'x')), probe.recipient);
    if (!packet) break;
    fits = n;
  }
  ASSERT_GT(fits, 0u);
  for (const size_t n : {fits, fits + 1}) {
    RoutingFixture fx;
    fx.know_recipient();
    fx.live_path(3);
    const auto steps = fx.route(OutboundActionKind::OpportunisticDue, fx.message(std::string(n, 'x')));
    if (n == fits) {
      ASSERT_EQ(steps.size(), 1u);
      EXPECT_EQ(steps[0].step, "sent");
      EXPECT_TRUE(fx.direct_starts.empty());
    } else {
      EXPECT_TRUE(steps.empty());
      ASSERT_EQ(fx.direct_starts.size(), 1u);
      EXPECT_FALSE(fx.direct_starts[0].second);  // the routine's own record
    }
  }
}

TEST(OutboundRouting, SilentAndRefusedSends) {
  {
    RoutingFixture fx;
    fx.know_recipient();
    auto m = fx.message("quiet");
    fx.manager.silent_message_hashes.insert(*m.hash);
    EXPECT_TRUE(fx.route(OutboundActionKind::OpportunisticDue, m).empty());
    EXPECT_TRUE(fx.manager.silent_message_hashes.empty());
    const auto commands = fx.commands();
    ASSERT_EQ(commands.size(), 1u);  // the packet, no receipt
    EXPECT_TRUE(std::holds_alternative<cmd::Outbound>(commands[0]));
  }
  {
    RoutingFixture fx(1);
    fx.know_recipient();
    ASSERT_TRUE(fx.manager.router.transport_sender->try_send(cmd::RequestPath{}));  // inbox now full
    auto m = fx.message("no room");
    fx.manager.direct_sends[*m.hash] = kNow;
    EXPECT_EQ(fx.route(OutboundActionKind::OpportunisticDue, m), (StepRecords{{base::to_hex(*m.hash), "failed"}}));
    EXPECT_TRUE(fx.manager.direct_sends.empty());  // forgotten
  }
}

TEST(OutboundRouting, DirectAndPropagatedActionsReachTheirSeams) {
  RoutingFixture fx;
  fx.know_recipient();
  fx.live_path();
  auto direct = fx.message("direct", lxmf::DeliveryMethod::Direct);
  auto propagated = fx.message("propagated", lxmf::DeliveryMethod::Propagated);
  fx.route(OutboundActionKind::DirectDecided, direct, {lxmf::DirectAttemptAction::OpenLink, 2});
  fx.route(OutboundActionKind::PropagatedDue, propagated);
  EXPECT_EQ(fx.direct_starts, (std::vector<std::pair<std::string, bool>>{{"direct", true}}));
  EXPECT_EQ(fx.propagated, std::vector<std::string>{"propagated"});
}

TEST(OutboundRouting, AStampCostParksTheMessageAndTheStepBringsItBack) {
  RoutingFixture fx;
  fx.know_recipient();
  lxmf::record_outbound_stamp_cost(fx.manager.router.outbound_stamp_costs, fx.peer, 1, kNow);
  auto m = fx.message("stamped");
  EXPECT_TRUE(fx.route(OutboundActionKind::OpportunisticDue, m).empty());
  ASSERT_EQ(fx.manager.router.deferred_stamps.size(), 1u);
  StepRecords steps;
  for (int tick = 0; tick < 10'000'000 && steps.empty(); ++tick) {
    steps = run_router_outbound_step(fx.manager, fx.seams);
  }
  EXPECT_EQ(steps, (StepRecords{{base::to_hex(*m.hash), "sent"}}));
}

TEST(OutboundRouting, ADirectMessageIsNeverTwiceOnThePendingList) {
  RoutingFixture fx;
  fx.know_recipient();
  auto m = fx.message("once", lxmf::DeliveryMethod::Direct);
  lxmf::queue_outbound_message(fx.manager.router, m);
  // Busy (a message just came over the peer's link), then no path, then a path.
  fx.manager.inbound_link_sources[fx.peer] = InboundLinkSource{{}, fx.clock->now_mono()};
  for (int tick = 0; tick < 12; ++tick) {
    if (tick == 1) fx.manager.inbound_link_sources.clear();
    if (tick == 2) fx.live_path();
    (void)run_router_outbound_step(fx.manager, fx.seams);
    ASSERT_LE(fx.manager.router.pending_outbound.size(), 1u) << tick;
    fx.clock->advance_seconds(10.0);
  }
  EXPECT_FALSE(fx.direct_starts.empty());
  for (const auto& start : fx.direct_starts) EXPECT_TRUE(start.second);  // router-owned copies
}

}  // namespace
}  // namespace corvanta::runtime::routing_test
