#include "corvanta-runtime/lxmf/tick.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/lxmf/delivery_states.hpp"
#include "corvanta-runtime/lxmf/direct.hpp"
#include "corvanta-runtime/lxmf/offline_inbox_settings.hpp"
#include "corvanta-runtime/lxmf/tick_testing.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/delivery/link_delivery_backchannel.hpp"
#include "lxmf-core/delivery/link_delivery_poll.hpp"
#include "lxmf-core/delivery/link_delivery_dispatch.hpp"
#include "lxmf-core/propagation/client.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link/link.hpp"
#include "rns-transport/rpc.hpp"
#include "rns-wire/packet.hpp"

namespace corvanta::runtime::tick_test {
namespace {

using namespace std::chrono_literals;
using lxmf::DeliveryState;
using rns::link::LinkState;
using tick_testing::TickFixture;
using tick_testing::TransportCommand;
namespace cmd = rns::transport::cmd;

size_t count_rpcs(const std::vector<TransportCommand>& commands) {
  size_t n = 0;
  for (const auto& c : commands) n += std::holds_alternative<cmd::Rpc>(c) ? 1 : 0;
  return n;
}

size_t count_link_requests(const std::vector<TransportCommand>& commands) {
  size_t n = 0;
  for (const auto& c : commands) {
    const auto* outbound = std::get_if<cmd::Outbound>(&c);
    if (!outbound) continue;
    const auto parsed = rns::wire::parse_packet_header(outbound->packet.raw);
    n += parsed && parsed->header.packet_type == rns::wire::PacketType::LINKREQUEST ? 1 : 0;
  }
  return n;
}

TEST(LxmfTick, ARepeatedStepIsHandedBackOnceAndALaterDifferentOneAgain) {
  TickFixture fx;
  fx.know_recipient();
  auto m = fx.queue_direct("hello");
  const std::string id = base::to_hex(*m.hash);
  EXPECT_EQ(fx.tick(), (StepRecords{{id, "routing"}}));
  fx.clock->advance_seconds(7.5);
  EXPECT_TRUE(fx.tick().empty());
  EXPECT_EQ(fx.manager.last_steps.at(id), "routing");
  fx.live_path();
  fx.clock->advance_seconds(7.5);
  EXPECT_EQ(fx.tick(), (StepRecords{{id, "link_establishing"}}));
  ASSERT_FALSE(fx.manager.delivery_progress_records.empty());
  EXPECT_EQ(fx.manager.delivery_progress_records.back().stage, "link_establishing");
}

TEST(LxmfTick, RatchetsAndInboundLinkSourcesExpireAtTheirExactAges) {
  TickFixture fx;
  rns::crypto::Key32 key{};
  // Ratchets are swept at the first pass 900 s after the manager was made, on the monotonic
  // clock: a wall clock set back an hour meanwhile does not hold the sweep.
  fx.manager.last_ratchet_cleanup = fx.clock->now_mono();
  fx.clock->advance_seconds(899.5);
  fx.tick();
  fx.clock->set_timestamp(fx.clock->now_timestamp() - 3600.0);
  fx.clock->advance_seconds(1.0);
  const double now = fx.clock->now_timestamp();
  fx.manager.received_ratchets["kept"] = {key, now - 2'592'000.0};
  fx.manager.received_ratchets["dropped"] = {key, now - 2'592'001.0};
  base::Hash16 kept{}, dropped{};
  kept.fill(1);
  dropped.fill(2);
  fx.manager.inbound_link_sources[kept] = {kept, fx.clock->now_mono() - 3s};
  fx.manager.inbound_link_sources[dropped] = {dropped, fx.clock->now_mono() - 3s - 1ns};
  fx.tick();
  EXPECT_TRUE(fx.manager.received_ratchets.contains("kept"));
  EXPECT_FALSE(fx.manager.received_ratchets.contains("dropped"));
  EXPECT_EQ(fx.manager.last_ratchet_cleanup, fx.clock->now_mono());
  EXPECT_TRUE(fx.manager.inbound_link_sources.contains(kept));
  EXPECT_FALSE(fx.manager.inbound_link_sources.contains(dropped));
}

// Propagation on, with a client for a relay; false when no client was made.
bool enable_propagation(TickFixture& fx) {
  base::Hash16 node{};
  node.fill(0x4e);
  fx.manager.propagation_enabled = true;
  restart_propagation_client(fx.manager, node);
  return fx.manager.propagation_client.has_value();
}

TEST(LxmfTick, DownloadsStartOnlyWhenAllowedAndEvery300Seconds) {
  TickFixture fx;
  ASSERT_TRUE(enable_propagation(fx));
  auto& client = *fx.manager.propagation_client;
  fx.tick(false);
  EXPECT_EQ(client.download_step, lxmf::DownloadStep::Idle);
  fx.tick(true);
  EXPECT_EQ(client.download_step, lxmf::DownloadStep::LinkEstablishing);
  EXPECT_EQ(fx.manager.last_auto_download_check, fx.clock->now_mono());
  // The session times out after 120 s and is reported once.
  fx.clock->advance_seconds(121);
  fx.tick(true);
  fx.tick(true);
  EXPECT_EQ(fx.manager.sync_failures.size(), 1u);
  EXPECT_EQ(fx.manager.sync_failures[0].reason, "sync_failed");
  EXPECT_EQ(client.download_step, lxmf::DownloadStep::Idle);
  // Within 300 s of the last check nothing starts.
  fx.tick(true);
  EXPECT_EQ(client.download_step, lxmf::DownloadStep::Idle);
  fx.clock->advance_seconds(180);
  fx.tick(true);
  EXPECT_EQ(client.download_step, lxmf::DownloadStep::LinkEstablishing);
}

// The 300 s between checks count on the monotonic clock: a wall clock set back an hour (or
// put forward a day) neither holds nor hurries the next check.
TEST(LxmfTick, TheDownloadCheckKeepsItsPeriodWhenTheWallClockJumps) {
  for (const double jump : {-3600.0, 86400.0}) {
    SCOPED_TRACE(jump);
    TickFixture fx;
    ASSERT_TRUE(enable_propagation(fx));
    EXPECT_TRUE(auto_download_check_due(fx.manager)) << "never checked";
    fx.tick(true);
    EXPECT_FALSE(auto_download_check_due(fx.manager));
    fx.clock->set_timestamp(fx.clock->now_timestamp() + jump);
    fx.clock->advance(kAutoDownloadInterval);
    EXPECT_FALSE(auto_download_check_due(fx.manager)) << "300 s exactly";
    fx.clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(auto_download_check_due(fx.manager));
  }
}

TEST(LxmfTick, DownloadedMessagesForAnotherDestinationOrTooShortAreDropped) {
  TickFixture fx;
  base::Hash16 node{};
  node.fill(0x4e);
  fx.manager.propagation_enabled = true;
  restart_propagation_client(fx.manager, node);
  const base::Hash16 own = fx.manager.delivery_destination_hash;
  base::ByteVec other(40, 0x11);
  base::ByteVec short_one(own.begin(), own.end() - 1);
  base::ByteVec garbage(own.begin(), own.end());
  garbage.resize(120, 0x22);
  base::ByteVec real(own.begin(), own.end());
  const auto recipient = rns::identity::identity_from_verified_public_key(fx.manager.identity.public_key());
  base::append(real, rns::identity::identity_encrypt(recipient, base::as_span("from the inbox")).value());
  fx.manager.propagation_client->downloaded_messages = {other, short_one, garbage, real};
  fx.tick(false);
  // Only what is addressed here waits, unopened, for the lock to be released.
  EXPECT_EQ(fx.manager.downloaded_encrypted, (std::vector<base::ByteVec>{garbage, real}));
  EXPECT_TRUE(fx.manager.propagation_client->downloaded_messages.empty());

  base::ByteVec opened(own.begin(), own.end());
  base::append(opened, base::as_span("from the inbox"));
  const InboundKeys keys = inbound_keys(fx.manager);
  EXPECT_EQ(decrypt_downloaded(keys, own, std::exchange(fx.manager.downloaded_encrypted, {})),
            std::vector<base::ByteVec>{opened});
  EXPECT_TRUE(decrypt_downloaded(keys, own, {other, short_one}).empty());
}

TEST(LxmfTick, AStartFailureIsRetriedSevenSecondsLaterUntilTheSixthAttempt) {
  struct Case {
    const char* name;
    uint32_t attempts;
    const char* step;
  };
  const Case cases[] = {{"fourth attempt", 3, "routing"}, {"sixth attempt", 6, "failed"}};
  for (const auto& c : cases) {
    TickFixture fx(2);
    fx.know_recipient();
    // The inbox has room for one command only: the link request cannot go with its registration.
    ASSERT_TRUE(fx.manager.router.transport_sender->try_send(cmd::RequestPath{}));
    auto m = fx.message("own");
    m.delivery_attempts = c.attempts;
    StepRecords steps;
    start_direct_delivery(fx.manager, m, 1, false, steps);
    EXPECT_EQ(TickFixture::names(steps), std::vector<std::string>{c.step}) << c.name;
    const bool retried = std::string(c.step) == "routing";
    ASSERT_EQ(fx.manager.router.pending_outbound.size(), retried ? 1u : 0u) << c.name;
    if (retried) {
      EXPECT_DOUBLE_EQ(fx.manager.router.pending_outbound[0].next_attempt_at, tick_testing::kNow + 7.0);
    }
  }
}

TEST(LxmfTick, OnlyALinkCloseDropsThePathAndSuppressesItsInterface) {
  for (const bool closed : {true, false}) {
    TickFixture fx;
    fx.live_path();
    auto m = fx.message("again");
    ASSERT_TRUE(requeue_after_link_failure(fx.manager, m, fx.peer, closed ? "link closed" : "transport full"));
    const auto commands = fx.commands();
    EXPECT_EQ(count_rpcs(commands), closed ? 2u : 0u);
    EXPECT_EQ(fx.manager.path_snapshots.contains(fx.peer), !closed);
    // A Propagated message is never retried here.
    auto propagated = fx.message("deposit", kMethodPropagated);
    EXPECT_FALSE(requeue_after_link_failure(fx.manager, propagated, fx.peer, "link closed"));
  }
}

// A link request goes only where a path is known now: the transport sends one without a path
// with no transport id, and no hub forwards it. Neither a failed link's dropped path nor one
// dropped by another message earlier in the same walk (an opportunistic rediscovery) lets the
// walk's decision open a link; the messages wait for the path, and go on one link once it is
// back, the one queued behind the failed link untried.
TEST(LxmfTick, NoLinkRequestLeavesWithoutAPathAfterAFailedAttempt) {
  TickFixture fx;
  fx.know_recipient();
  fx.live_path(2);
  fx.manager.path_snapshots[fx.peer].timestamp = fx.clock->now_timestamp() - 60;
  const auto first = fx.queue_direct("first");
  const auto second = fx.queue_direct("second");
  size_t requests = 0;
  const auto tick_checked = [&] {
    const auto steps = fx.tick();
    const size_t sent = count_link_requests(fx.commands());
    if (sent > 0) {
      EXPECT_TRUE(link_path_known(fx.manager, fx.peer)) << "a link request without a path";
    }
    requests += sent;
    for (const auto& step : steps) EXPECT_NE(step.step, "failed") << step.message_id;
    return steps;
  };
  tick_checked();
  ASSERT_EQ(requests, 1u);
  ASSERT_EQ(fx.manager.link_delivery->sessions.size(), 1u);
  EXPECT_EQ(fx.manager.link_delivery->sessions.begin()->second.queue.size(), 1u) << "the second waits on the link";

  // The link's request goes unanswered; the path is dropped and asked for again.
  for (int n = 0; n < 26; ++n) {
    fx.clock->advance(500ms);
    tick_checked();
  }
  ASSERT_TRUE(fx.manager.link_delivery->sessions.empty());
  EXPECT_FALSE(fx.manager.path_snapshots.contains(fx.peer));
  for (int n = 0; n < 30; ++n) {
    fx.clock->advance(500ms);
    tick_checked();
  }
  EXPECT_EQ(requests, 1u) << "no link while there is no path";
  const auto& queue = fx.manager.router.pending_outbound;
  const auto held = [&](const lxmf::LxmfMessage& m) {
    return std::find_if(queue.begin(), queue.end(), [&](const auto& q) { return q.hash == m.hash; });
  };
  ASSERT_NE(held(second), queue.end());
  EXPECT_LE(held(second)->delivery_attempts, 1u) << "waiting behind the failed link cost it nothing";

  // The path comes back while an opportunistic message to the same peer, due in the same walk,
  // drops it again: the Direct messages the walk meant to send over a new link keep waiting.
  fx.live_path(2);
  auto again = fx.message("again", kMethodOpportunistic);
  again.delivery_attempts = 2;
  auto& router_queue = fx.manager.router.pending_outbound;
  router_queue.insert(router_queue.begin(), again);
  tick_checked();
  EXPECT_EQ(requests, 1u) << "the walk's path was dropped before the link would start";
  EXPECT_FALSE(fx.manager.path_snapshots.contains(fx.peer));

  fx.clock->advance(500ms);
  fx.live_path(2);
  fx.manager.path_snapshots[fx.peer].timestamp = fx.clock->now_timestamp();
  tick_checked();
  EXPECT_EQ(requests, 2u) << "the path's return sends them at once, on one link";
  ASSERT_EQ(fx.manager.link_delivery->sessions.size(), 1u);
  const auto& session = fx.manager.link_delivery->sessions.begin()->second;
  EXPECT_EQ(session.message_hash, first.hash);
  ASSERT_EQ(session.queue.size(), 1u);
  EXPECT_EQ(session.queue.front().message_hash, second.hash);
}

// A link failure drops the path only when it is the one the link was opened on: a path learnt
// after the link was requested came with the receiver's newer announce, and the message goes
// over it at once; one the transport learnt that this side has not seen yet (the answer to the
// path request in flight) is not dropped either.
TEST(LxmfTick, APathLearntAfterTheFailedLinkStartedIsKept) {
  enum class Path { Newer, Older, NotSeenYet };
  for (const Path path : {Path::Newer, Path::Older, Path::NotSeenYet}) {
    SCOPED_TRACE(static_cast<int>(path));
    TickFixture fx;
    fx.know_recipient();
    const double started = fx.clock->now_timestamp() - 10;
    if (path != Path::NotSeenYet) {
      fx.live_path(2);
      fx.manager.path_snapshots[fx.peer].timestamp = started + (path == Path::Newer ? 4 : -4);
    }
    const auto m = fx.queue_direct("m");
    ASSERT_TRUE(retry_router_owned_after_link_failure(fx.manager, m, fx.peer, "link establishment timeout", started));
    const auto commands = fx.commands();
    EXPECT_EQ(fx.manager.path_snapshots.contains(fx.peer), path == Path::Newer);
    EXPECT_EQ(count_rpcs(commands) > 0, path == Path::Older) << "a drop and a suppression only for the old path";
    const bool asked =
        std::ranges::any_of(commands, [](const auto& c) { return std::holds_alternative<cmd::RequestPath>(c); });
    EXPECT_EQ(asked, path != Path::Newer);
    const auto& record = fx.manager.router.pending_outbound.front();
    EXPECT_DOUBLE_EQ(record.next_attempt_at, fx.clock->now_timestamp() + (path == Path::Newer ? 0.0 : 7.0));
    EXPECT_EQ(record.waiting_for_path, path != Path::Newer);
  }
}

// Makes the destination's cached session an idle, active link.
lxmf::LinkDeliverySession& settle_link(TickFixture& fx) {
  auto& engine = *fx.manager.link_delivery;
  auto& session = engine.sessions.at(engine.link_cache.at(fx.peer));
  session.link.state = LinkState::Active;
  session.state = DeliveryState::Idle;
  session.link.last_outbound = fx.clock->now_mono();
  return session;
}

TEST(LxmfTick, ACachedLinkIsReusedUpTo600SecondsIdleAndReplacedAfter) {
  struct Case {
    const char* name;
    base::MonoDuration idle;
    const char* step;
  };
  const Case cases[] = {{"exactly 600 s", 600s, "reusing_direct_link"},
                        {"600 s and 1 ns", 600s + 1ns, "link_establishing"}};
  for (const auto& c : cases) {
    TickFixture fx;
    fx.know_recipient();
    StepRecords steps;
    start_direct_delivery(fx.manager, fx.message("first"), 1, false, steps);
    const base::Hash16 first_link = fx.manager.link_delivery->link_cache.at(fx.peer);
    settle_link(fx);
    fx.clock->advance(c.idle);
    steps.clear();
    auto second = fx.message("second");
    start_direct_delivery(fx.manager, second, 1, false, steps);
    EXPECT_EQ(steps, (StepRecords{{base::to_hex(*second.hash), c.step}})) << c.name;
    const bool reused = std::string(c.step) == "reusing_direct_link";
    EXPECT_EQ(fx.manager.link_delivery->link_cache.at(fx.peer) == first_link, reused) << c.name;
    EXPECT_EQ(fx.manager.link_delivery->sessions.size(), 1u) << c.name;
  }
}

TEST(LxmfTick, AMessageBehindABusyLinkIsQueuedOnIt) {
  TickFixture fx;
  fx.know_recipient();
  StepRecords steps;
  start_direct_delivery(fx.manager, fx.message("first"), 1, false, steps);
  auto& session = settle_link(fx);
  session.state = DeliveryState::Transferring;
  fx.manager.delivery_progress_records.clear();
  steps.clear();
  auto second = fx.message("second");
  start_direct_delivery(fx.manager, second, 1, false, steps);
  EXPECT_EQ(steps, (StepRecords{{base::to_hex(*second.hash), "sending_via_link"}}));
  EXPECT_EQ(session.queue.size(), 1u);
  ASSERT_EQ(fx.manager.delivery_progress_records.size(), 1u);
  EXPECT_DOUBLE_EQ(fx.manager.delivery_progress_records[0].progress, 0.05);
}

const base::Hash16 kInboundLink = [] {
  base::Hash16 id{};
  id.fill(0x11);
  return id;
}();

// The recipient's inbound link, identified: its backchannel, and the link manager's commands.
base::Receiver<rns::link_service::LinkCommand> open_backchannel(TickFixture& fx) {
  EXPECT_TRUE(ensure_link_delivery(fx.manager));
  auto [commands_tx, commands_rx] = base::channel<rns::link_service::LinkCommand>(8);
  fx.manager.link_command_tx = std::move(commands_tx);
  lxmf::register_backchannel(*fx.manager.link_delivery, kInboundLink, fx.recipient.hash());
  return std::move(commands_rx);
}

// A reply goes back over the link the peer opened while it fits one packet; a larger one goes
// on a link of our own, since the peer takes no resource on the link it opened. Either goes in
// the first tick, also right after a message of the peer's came over that link.
TEST(LxmfTick, OnlyAReplyThatFitsOnePacketTakesTheBackchannel) {
  struct Case {
    size_t content;
    bool just_heard;
    const char* step;
  };
  for (const Case& c : {Case{100, false, "reusing_backchannel"}, Case{100, true, "reusing_backchannel"},
                        Case{1000, false, "link_establishing"}}) {
    SCOPED_TRACE(testing::Message() << c.content << (c.just_heard ? " just heard" : ""));
    TickFixture fx;
    fx.know_recipient();
    fx.live_path();
    auto commands_rx = open_backchannel(fx);
    const base::Hash16 inbound_link = kInboundLink;
    if (c.just_heard) fx.manager.inbound_link_sources[fx.peer] = InboundLinkSource{inbound_link, fx.clock->now_mono()};
    fx.queue_direct(std::string(c.content, 'x'));
    EXPECT_EQ(TickFixture::names(fx.tick()), std::vector<std::string>{c.step});
    EXPECT_EQ(commands_rx.len(), std::string(c.step) == "reusing_backchannel" ? 1u : 0u);
  }
}

// The ids of two interfaces: the hub's connection and a LAN.
constexpr uint64_t kHub = 3;
constexpr uint64_t kLan = 4;

// A resource of the first of two Direct messages on a settled link in `state`, the second
// queued behind it on that link.
struct ResourceInFlight {
  lxmf::LxmfMessage first;
  lxmf::LxmfMessage second;
  lxmf::LinkDeliverySession& session;
};
ResourceInFlight resource_with_one_behind(TickFixture& fx, DeliveryState state) {
  fx.know_recipient();
  fx.live_path();
  auto first = fx.queue_direct("in flight");
  auto second = fx.queue_direct("queued");
  StepRecords steps;
  start_direct_delivery(fx.manager, first, 1, true, steps);
  auto& session = settle_link(fx);
  session.state = state;
  session.message_hash = first.hash;
  session.message.representation = 2;
  start_direct_delivery(fx.manager, second, 1, true, steps);
  EXPECT_EQ(session.queue.size(), 1u);
  return {first, second, session};
}

// The peer reconnected and opened a live link to us while our resource to it waited for its
// proof on our old link, silent for 10 s: in the tick that learns of the live link the old one
// goes, and its queue is sent at once over the live link, not after the old link's retries.
TEST(LxmfTick, ALinkOutlivedByThePeersLiveLinkLetsItsQueueGo) {
  for (const bool heard_since : {false, true}) {
    SCOPED_TRACE(heard_since ? "the old link heard from since" : "the old link silent");
    TickFixture fx;
    auto [first, second, session] = resource_with_one_behind(fx, DeliveryState::AwaitingProof);
    auto& engine = *fx.manager.link_delivery;
    const base::Hash16 old_link = engine.link_cache.at(fx.peer);
    session.state_since = fx.clock->now_mono();
    StepRecords steps;
    auto [commands_tx, commands_rx] = base::channel<rns::link_service::LinkCommand>(8);
    fx.manager.link_command_tx = std::move(commands_tx);
    auto [identified_tx, identified_rx] = base::channel<rns::link_service::PeerIdentified>(8);
    fx.manager.link_identified_rx = std::move(identified_rx);

    fx.clock->advance(10s);
    ASSERT_TRUE(identified_tx.try_send(rns::link_service::PeerIdentified{kInboundLink, fx.recipient.hash(), 0}));
    if (heard_since) {
      // The far end still speaks on the old link when the live one is learnt.
      session.link.last_inbound = fx.clock->now_mono();
      (void)fx.tick();
      fx.clock->advance(5s);
    }
    steps = fx.tick();
    if (heard_since) {
      EXPECT_TRUE(engine.sessions.contains(old_link)) << "a link that still hears its peer stays";
      continue;
    }
    EXPECT_FALSE(engine.sessions.contains(old_link));
    std::vector<std::string> moved;
    for (const auto& step : steps) {
      if (step.step == "reusing_backchannel") moved.push_back(step.message_id);
      EXPECT_NE(step.step, "failed");
    }
    std::ranges::sort(moved);
    std::vector<std::string> expected{base::to_hex(*first.hash), base::to_hex(*second.hash)};
    std::ranges::sort(expected);
    EXPECT_EQ(moved, expected);
    EXPECT_EQ(commands_rx.len(), 2u);
  }
}

// Our connection to the hub dropped while our resource to the peer waited for its proof on a link
// over it. The link goes as soon as the drop is seen, none of its messages failed and no attempt
// counted; the queue goes within seconds of a way back, not after the dead link's retries: over
// the live link the peer opens to us once we are back, or over a new link once its path returns.
TEST(LxmfTick, ALinkWhoseInterfaceDroppedLetsItsQueueGoOnceThereIsAWay) {
  for (const bool live_link : {true, false}) {
    SCOPED_TRACE(live_link ? "the peer opens a live link to us" : "the peer's path comes back");
    TickFixture fx;
    fx.manager.path_snapshots[fx.peer].interface_id = kHub;
    auto [first, second, session] = resource_with_one_behind(fx, DeliveryState::AwaitingProof);
    session.interface_id = kHub;
    auto& engine = *fx.manager.link_delivery;
    const base::Hash16 old_link = engine.link_cache.at(fx.peer);
    base::Hash16 lan_back{};
    lan_back.fill(0x22);
    const auto other = rns::identity::identity_generate();
    lxmf::register_backchannel(engine, lan_back, other.hash(), kLan);
    auto [commands_tx, commands_rx] = base::channel<rns::link_service::LinkCommand>(8);
    fx.manager.link_command_tx = std::move(commands_tx);
    auto [identified_tx, identified_rx] = base::channel<rns::link_service::PeerIdentified>(8);
    fx.manager.link_identified_rx = std::move(identified_rx);
    (void)fx.commands();

    release_direct_links_after_drop(fx.manager, kHub);
    EXPECT_FALSE(engine.sessions.contains(old_link));
    EXPECT_FALSE(fx.manager.path_snapshots.contains(fx.peer)) << "the path over the hub went with it";
    EXPECT_TRUE(engine.backchannel.links.contains(rns::identity::destination_hash("lxmf.delivery", other.hash())))
        << "a link over another interface stays";
    const auto& queue = fx.manager.router.pending_outbound;
    for (const auto* m : {&first, &second}) {
      const auto held = std::find_if(queue.begin(), queue.end(), [&](const auto& q) { return q.hash == m->hash; });
      ASSERT_NE(held, queue.end());
      EXPECT_EQ(held->delivery_attempts, m->delivery_attempts);
    }

    fx.clock->advance(2s);
    if (live_link) {
      ASSERT_TRUE(identified_tx.try_send(rns::link_service::PeerIdentified{kInboundLink, fx.recipient.hash(), kHub}));
    } else {
      fx.live_path();
    }
    const auto steps = fx.tick();
    std::vector<std::string> names;
    for (const auto& step : steps) {
      EXPECT_NE(step.step, "failed");
      if (step.message_id == base::to_hex(*first.hash)) names.push_back(step.step);
    }
    if (live_link) {
      EXPECT_EQ(names, std::vector<std::string>{"reusing_backchannel"});
      EXPECT_EQ(commands_rx.len(), 2u) << "both messages went over the live link";
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"link_establishing"});
      EXPECT_TRUE(engine.link_cache.contains(fx.peer));
    }
  }
}

TEST(LxmfTick, TheRetryWindowNeverAbortsAResourceInFlightAndRenewsAQueuedOne) {
  TickFixture fx;
  auto [first, second, session] = resource_with_one_behind(fx, DeliveryState::Transferring);
  for (int round = 0; round < 3; ++round) {
    fx.clock->advance_seconds(45.0);
    // Keep the link from timing out: the transfer is alive.
    session.state_since = fx.clock->now_mono();
    session.link.last_inbound = fx.clock->now_mono();
    const auto result = fx.tick();
    for (const auto& r : result) EXPECT_NE(r.step, "failed") << round;
    EXPECT_EQ(session.state, DeliveryState::Transferring) << round;
    EXPECT_DOUBLE_EQ(fx.manager.direct_sends.at(*second.hash), fx.clock->now_timestamp()) << round;
    EXPECT_TRUE(fx.manager.direct_sends.contains(*first.hash)) << round;
  }
}

TEST(LxmfTick, AnExpiredWindowAbortsAWaitingLinkAndFailsAUserChosenSend) {
  TickFixture fx;
  fx.know_recipient();
  fx.live_path();
  auto m = fx.queue_direct("stuck");
  EXPECT_EQ(TickFixture::names(fx.tick()), std::vector<std::string>{"link_establishing"});
  fx.clock->advance_seconds(45.0);
  const auto steps = fx.tick();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), (StepRecord{base::to_hex(*m.hash), "failed"}));
  EXPECT_TRUE(fx.manager.router.pending_outbound.empty());
  EXPECT_TRUE(fx.manager.link_delivery->sessions.empty());
  EXPECT_FALSE(fx.manager.direct_sends.contains(*m.hash));
}

bool has_step(const StepRecords& steps, std::string_view step) {
  return std::ranges::any_of(steps, [&](const StepRecord& r) { return r.step == step; });
}

// A window that ends while something of the message is on its way waits for it: a packet
// awaiting its proof (it may be stored already) and a delivery that ended unreported.
TEST(LxmfTick, AnExpiredWindowWaitsForTheOutcomeOfWhatWasSent) {
  struct Case {
    const char* name;
    DeliveryState state;
    const char* outcome;
  };
  for (const Case& c : {Case{"packet awaiting its proof", DeliveryState::AwaitingProof, "failed"},
                        Case{"delivered, not reported yet", DeliveryState::Complete, "delivered"}}) {
    SCOPED_TRACE(c.name);
    TickFixture fx;
    fx.know_recipient();
    fx.live_path();
    auto m = fx.queue_direct("on its way");
    EXPECT_EQ(TickFixture::names(fx.tick()), std::vector<std::string>{"link_establishing"});
    auto& session = settle_link(fx);
    fx.clock->advance_seconds(45.0);
    // Sent in the tick the window ended in.
    session.message_hash = m.hash;
    session.message.representation = 1;
    session.state = c.state;
    session.state_since = fx.clock->now_mono();
    session.link.last_inbound = fx.clock->now_mono();
    auto steps = fx.tick();
    if (c.state == DeliveryState::Complete) {
      EXPECT_TRUE(has_step(steps, "delivered"));
      EXPECT_FALSE(has_step(steps, "failed"));
      continue;
    }
    EXPECT_FALSE(has_step(steps, "failed"));
    ASSERT_EQ(fx.manager.link_delivery->sessions.size(), 1u);
    fx.clock->advance(lxmf::delivery_proof_wait(session) + 1s);
    session.link.last_inbound = fx.clock->now_mono();
    steps = fx.tick();
    EXPECT_TRUE(has_step(steps, c.outcome)) << "the proof wait is over";
  }
}

// A backchannel send handed over just before the window ended: its failure waits for the link
// manager's reply, and comes with that reply's time-out.
TEST(LxmfTick, AnExpiredWindowWaitsForABackchannelSendsReply) {
  TickFixture fx;
  fx.know_recipient();
  fx.live_path();
  auto commands_rx = open_backchannel(fx);
  auto m = fx.queue_direct("late");
  fx.manager.direct_sends[*m.hash] = fx.clock->now_timestamp() - (kDirectRetryWindowSeconds - 0.1);
  EXPECT_EQ(TickFixture::names(fx.tick()), std::vector<std::string>{"reusing_backchannel"});
  fx.clock->advance_seconds(0.2);
  EXPECT_FALSE(has_step(fx.tick(), "failed"));
  fx.clock->advance(lxmf::kBackchannelReplyTimeout);
  EXPECT_TRUE(has_step(fx.tick(), "failed"));
}

// A message the router holds back while the link carries another has not been attempted yet:
// like one queued on the link, its window begins only when the link takes it up.
TEST(LxmfTick, AMessageHeldBackForABusyLinkGetsItsWindowOnceTheLinkTakesItUp) {
  TickFixture fx;
  fx.know_recipient();
  fx.live_path();
  auto first = fx.queue_direct("in flight");
  EXPECT_EQ(TickFixture::names(fx.tick()), std::vector<std::string>{"link_establishing"});
  auto& session = settle_link(fx);
  session.state = DeliveryState::Transferring;
  session.message_hash = first.hash;
  session.message.representation = 2;
  auto held = fx.queue_direct("held back");
  const auto waiting = fx.tick();
  EXPECT_NE(std::ranges::find(waiting, StepRecord{base::to_hex(*held.hash), "sending_via_link"}), waiting.end());
  ASSERT_TRUE(session.queue.empty());
  for (int round = 0; round < 3; ++round) {
    fx.clock->advance_seconds(kDirectRetryWindowSeconds);
    // The transfer ahead of it is alive.
    session.state_since = fx.clock->now_mono();
    session.link.last_inbound = fx.clock->now_mono();
    EXPECT_FALSE(has_step(fx.tick(), "failed")) << round;
    EXPECT_DOUBLE_EQ(fx.manager.direct_sends.at(*held.hash), fx.clock->now_timestamp()) << round;
  }
  // The one ahead delivered: the link is free and takes the held message up.
  session.state = DeliveryState::Idle;
  session.message_hash.reset();
  std::erase_if(fx.manager.router.pending_outbound, [&](const lxmf::LxmfMessage& m) { return m.hash == first.hash; });
  fx.clock->advance_seconds(kDirectRetryWindowSeconds - 1);
  EXPECT_EQ(TickFixture::names(fx.tick()), std::vector<std::string>{"reusing_direct_link"});
  EXPECT_EQ(session.message_hash, held.hash);
}

// A message whose window is over when the tick begins is not sent again.
TEST(LxmfTick, AMessageWhoseWindowIsOverIsNotSentAgain) {
  TickFixture fx;
  fx.know_recipient();
  fx.live_path();
  auto m = fx.queue_direct("too late");
  fx.manager.direct_sends[*m.hash] = fx.clock->now_timestamp() - kDirectRetryWindowSeconds;
  EXPECT_EQ(TickFixture::names(fx.tick()), std::vector<std::string>{"failed"});
  for (const auto& command : fx.commands()) EXPECT_FALSE(std::holds_alternative<cmd::Outbound>(command));
  EXPECT_TRUE(!fx.manager.link_delivery || fx.manager.link_delivery->sessions.empty());
}

// A reconnect of one interface restarts the Direct links, backchannels and paths that ran over
// it and leaves those of the other; without an interface named every one goes. A link's
// interface is its path's when it opened, then the one its packets come in on.
TEST(LxmfTick, AReconnectRestartsOnlyTheLinksBackchannelsAndPathsOfItsInterface) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "the lan came back" : "an interface not known came back");
    TickFixture fx;
    fx.know_recipient();
    fx.live_path();
    fx.manager.path_snapshots[fx.peer].interface_id = kHub;
    const auto other = rns::identity::identity_generate();
    const base::Hash16 lan_peer = rns::identity::destination_hash("lxmf.delivery", other.hash());
    fx.manager.known_identities[base::to_hex(lan_peer)] = other.public_key();
    // A stale path names the hub; the link's proof comes over the lan.
    fx.manager.path_snapshots[lan_peer] = fx.manager.path_snapshots[fx.peer];
    fx.manager.path_snapshots[lan_peer].hash = lan_peer;
    StepRecords steps;
    start_direct_delivery(fx.manager, fx.message("over the hub"), 1, false, steps);
    auto over_lan = build_lxmf_message(fx.manager, base::to_hex(lan_peer), "over the lan", "", kMethodDirect, {});
    ASSERT_TRUE(over_lan);
    start_direct_delivery(fx.manager, *over_lan, 1, false, steps);
    auto& engine = *fx.manager.link_delivery;
    ASSERT_EQ(engine.sessions.size(), 2u);
    const base::Hash16 lan_link = engine.link_cache.at(lan_peer);
    auto header = rns::wire::pack_packet_header({.destination_type = rns::wire::DestinationType::LINK,
                                                 .packet_type = rns::wire::PacketType::PROOF,
                                                 .context = rns::wire::PacketContext::Lrproof,
                                                 .dest_hash = lan_link});
    // A keep-alive anyone could send names the link too, but only the proof moves it.
    auto keepalive = rns::wire::pack_packet_header({.destination_type = rns::wire::DestinationType::LINK,
                                                    .context = rns::wire::PacketContext::Keepalive,
                                                    .dest_hash = lan_link});
    lxmf::dispatch_delivery_link_packet(engine, keepalive, {}, kHub + 10);
    ASSERT_EQ(engine.sessions.at(lan_link).interface_id, kHub);
    const auto proof = rns::link::build_link_proof(engine.sessions.at(lan_link).link.handshake_payload,
                                                   *other.signing_key(), lan_peer, 1, fx.clock->now_mono());
    ASSERT_TRUE(proof);
    base::append(header, proof->handshake_payload);
    lxmf::DeliveryDispatch dispatch;
    dispatch.known_key = [&other](const base::Hash16&) { return std::optional(other.ed25519_public()); };
    lxmf::dispatch_delivery_link_packet(engine, header, dispatch, kLan);
    ASSERT_EQ(engine.sessions.at(lan_link).interface_id, kLan);
    fx.manager.path_snapshots[lan_peer].interface_id = kLan;
    base::Hash16 hub_back{};
    hub_back.fill(0x21);
    base::Hash16 lan_back{};
    lan_back.fill(0x22);
    lxmf::register_backchannel(engine, hub_back, fx.recipient.hash(), kHub);
    lxmf::register_backchannel(engine, lan_back, other.hash(), kLan);
    (void)fx.commands();

    restart_direct_links_after_reconnect(fx.manager, named ? std::optional(kLan) : std::nullopt);
    std::vector<base::Hash16> left;
    for (const auto& [link_id, session] : engine.sessions) left.push_back(session.destination);
    EXPECT_EQ(left, named ? std::vector<base::Hash16>{fx.peer} : std::vector<base::Hash16>{});
    EXPECT_EQ(engine.link_cache.contains(fx.peer), named);
    EXPECT_FALSE(engine.link_cache.contains(lan_peer));
    EXPECT_EQ(engine.backchannel.links.contains(fx.peer), named);
    EXPECT_FALSE(engine.backchannel.links.contains(lan_peer));
    EXPECT_EQ(fx.manager.path_snapshots.contains(fx.peer), named) << "a path over the hub stays";
    EXPECT_FALSE(fx.manager.path_snapshots.contains(lan_peer));
    // The messages of the links that went are the router's again, none failed.
    const auto& queue = fx.manager.router.pending_outbound;
    EXPECT_EQ(queue.size(), named ? 1u : 2u);
    EXPECT_TRUE(std::any_of(queue.begin(), queue.end(), [&](const auto& m) { return m.hash == over_lan->hash; }));
    for (const auto& step : steps) EXPECT_NE(step.step, "failed");
  }
}

}  // namespace
}  // namespace corvanta::runtime::tick_test
