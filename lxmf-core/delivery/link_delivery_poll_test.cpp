#include "lxmf-core/delivery/link_delivery_poll.hpp"

#include <gtest/gtest.h>

#include "lxmf-core/delivery/link_delivery_attempt.hpp"
#include "lxmf-core/delivery/link_delivery_testing.hpp"
#include "rns-link/key_derivation.hpp"

namespace lxmf::link_delivery_poll_test {
namespace {

using namespace lxmf::link_delivery_testing;
using rns::link::LinkState;
using rns::wire::PacketContext;
using rns::wire::PacketType;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<PacketContext> contexts_of(const std::vector<TransportCommand>& commands) {
  std::vector<PacketContext> out;
  for (const auto& c : commands) {
    if (const auto* o = std::get_if<cmd::Outbound>(&c)) {
      out.push_back(rns::wire::parse_packet_header(o->packet.raw)->header.context);
    }
  }
  return out;
}

size_t deregistrations_of(const std::vector<TransportCommand>& commands, const Hash16& link_id) {
  return std::ranges::count_if(commands, [&](const TransportCommand& c) {
    const auto* d = std::get_if<cmd::DeregisterDestination>(&c);
    return d && d->destination_hash == link_id;
  });
}

const LinkDeliveryEnded* ended(const LinkDeliveryOutcome& outcome) {
  if (const auto* f = std::get_if<LinkFailed>(&outcome)) return f;
  if (const auto* r = std::get_if<LinkRejected>(&outcome)) return r;
  return nullptr;
}

TEST(PollLinkDeliveries, EstablishmentTimesOutOnlyPastItsLimit) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(200), 1);
  f.drain();
  f.clock.advance(seconds(6));
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
  EXPECT_EQ(f.session(link_id).state, DeliveryState::Establishing);
  f.clock.advance(milliseconds(500));
  const auto outcomes = poll_link_deliveries(f.manager);
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<LinkFailed>(outcomes[0]));
  EXPECT_EQ(ended(outcomes[0])->reason, "link establishment timeout");
  EXPECT_TRUE(f.manager.sessions.empty() && f.manager.link_cache.empty());
  EXPECT_EQ(deregistrations_of(f.drain(), link_id), 1u);
}

size_t link_requests_of(const std::vector<TransportCommand>& commands) {
  return std::ranges::count_if(commands, [](const TransportCommand& c) {
    const auto* o = std::get_if<cmd::Outbound>(&c);
    return o && rns::wire::parse_packet_header(o->packet.raw)->header.packet_type == PacketType::LINKREQUEST;
  });
}

// A link requested while its destination was away (killed, restarting) is never answered: once
// the destination announces, its message and queue go on a new link at once, not at the old
// request's time-out.
TEST(PollLinkDeliveries, ALinkRequestedBeforeItsDestinationAnnouncedIsRequestedAgainAtOnce) {
  DeliveryFixture f;
  const LxmfMessage first = message_packing_to(300);
  const LxmfMessage behind = message_packing_to(310);
  const Hash16 old_id = f.start(first, 2);
  const base::MonoInstant started = f.clock.now_mono();
  f.session(old_id).queue.push_back({behind, std::nullopt, started, false, behind.hash});
  f.drain();
  f.clock.advance(seconds(3));
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
  EXPECT_EQ(link_requests_of(f.drain()), 0u);

  Hash16 elsewhere;
  elsewhere.fill(0x77);
  EXPECT_EQ(note_delivery_destination_announced(f.manager, elsewhere), 0u);
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
  EXPECT_TRUE(f.manager.sessions.contains(old_id)) << "another destination's announce says nothing of this link";

  EXPECT_EQ(note_delivery_destination_announced(f.manager, f.destination), 1u);
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty()) << "nothing failed";
  auto commands = f.drain();
  EXPECT_FALSE(f.manager.sessions.contains(old_id));
  EXPECT_EQ(deregistrations_of(commands, old_id), 1u);
  EXPECT_EQ(link_requests_of(commands), 1u);
  ASSERT_EQ(f.manager.sessions.size(), 1u);
  const Hash16 new_id = f.manager.sessions.begin()->first;
  const LinkDeliverySession& fresh = f.session(new_id);
  EXPECT_EQ(fresh.state, DeliveryState::Establishing);
  EXPECT_EQ(fresh.message_hash, first.hash);
  ASSERT_EQ(fresh.queue.size(), 1u);
  EXPECT_EQ(fresh.queue.front().message_hash, behind.hash);
  EXPECT_EQ(fresh.message_started, started) << "its retry window goes on from the first attempt";
  EXPECT_EQ(f.manager.link_cache.at(f.destination), new_id);

  // The new request is not taken for the old: past the old one's time-out nothing fails or goes again.
  f.clock.advance(seconds(10));
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
  EXPECT_EQ(link_requests_of(f.drain()), 0u);
  ASSERT_TRUE(f.manager.sessions.contains(new_id));
  const rns::link::Link responder = f.activate(new_id);
  poll_link_deliveries(f.manager);
  handle_delivery_proof(f.manager, new_id, *rns::link::link_prove_packet(responder, *f.session(new_id).pending_proof));
  const auto outcomes = poll_link_deliveries(f.manager);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(std::get<LinkDelivered>(outcomes[0]).message_hash, first.hash);
}

// An established link answers for itself (its proofs, its keep-alives): an announce of its
// destination, which the destination also sends while the link is good, neither closes it nor
// sends a message on it again.
TEST(PollLinkDeliveries, AnAnnounceLeavesAnEstablishedLinkAlone) {
  for (const bool carrying : {false, true}) {
    SCOPED_TRACE(carrying ? "awaiting a proof" : "idle");
    DeliveryFixture f;
    const Hash16 link_id = f.start(message_packing_to(300));
    f.activate(link_id);
    if (!carrying) f.session(link_id).state = DeliveryState::Idle;
    poll_link_deliveries(f.manager);
    const DeliveryState before = f.session(link_id).state;
    ASSERT_EQ(before, carrying ? DeliveryState::AwaitingProof : DeliveryState::Idle);
    f.drain();
    EXPECT_EQ(note_delivery_destination_announced(f.manager, f.destination), 0u);
    EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
    const auto commands = f.drain();
    EXPECT_EQ(link_requests_of(commands), 0u);
    EXPECT_EQ(std::ranges::count(contexts_of(commands), PacketContext::LinkClose), 0);
    ASSERT_TRUE(f.manager.sessions.contains(link_id));
    EXPECT_EQ(f.session(link_id).state, before);
    EXPECT_EQ(f.manager.link_cache.at(f.destination), link_id);
  }
}

TEST(PollLinkDeliveries, SinglePacketDeliveryCompletesOnItsProofAndKeepsTheLink) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(300));
  const rns::link::Link responder = f.activate(link_id);
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
  LinkDeliverySession& s = f.session(link_id);
  ASSERT_EQ(s.state, DeliveryState::AwaitingProof);
  EXPECT_FALSE(f.manager.follow_up) << "the packet went out: only its proof, which wakes the tick, moves it on";
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
  EXPECT_FALSE(f.manager.follow_up) << "waiting for the proof leaves nothing for a poll to do";
  auto proof = rns::link::link_prove_packet(responder, *s.pending_proof);
  handle_delivery_proof(f.manager, link_id, *proof);
  const auto outcomes = poll_link_deliveries(f.manager);
  ASSERT_EQ(outcomes.size(), 1u);
  const auto& delivered = std::get<LinkDelivered>(outcomes[0]);
  EXPECT_EQ(delivered.link_id, link_id);
  EXPECT_EQ(delivered.message_hash, s.message_hash);
  EXPECT_EQ(s.state, DeliveryState::Idle);
  EXPECT_EQ(f.manager.events.back().step, DeliveryStep::Delivered);
  EXPECT_EQ(f.manager.events.back().progress, 1.0);
  EXPECT_EQ(delivery_link_status(f.manager, f.destination)->link_id, link_id);
}

TEST(PollLinkDeliveries, ACompletedDeliveryStartsTheNextQueuedOneAndIdentifiesOnce) {
  DeliveryFixture f;
  f.manager.identification_enabled = true;
  const auto identity_key = random_signing_key();
  f.manager.identification_signing_key = identity_key;
  f.manager.identification_public_key = rns::link::PublicKey64{};
  const Hash16 link_id = f.start(message_packing_to(300));
  f.activate(link_id);
  LinkDeliverySession& s = f.session(link_id);
  for (int n = 0; n < 2; ++n) s.queue.push_back({message_packing_to(250 + n), std::nullopt, {}, false, Hash32{}});
  size_t identifies = 0;
  for (int round = 0; round < 2; ++round) {
    s.state = DeliveryState::Complete;
    poll_link_deliveries(f.manager);
    EXPECT_EQ(s.state, DeliveryState::AwaitingProof) << "the next message went out in the same poll";
    EXPECT_FALSE(f.manager.follow_up) << "only its proof, which wakes the tick, moves it on";
    const auto contexts = contexts_of(f.drain());
    identifies += std::ranges::count(contexts, PacketContext::LinkIdentify);
    ASSERT_FALSE(contexts.empty());
    EXPECT_EQ(contexts.back(), PacketContext::None) << "the message, after the identification";
  }
  EXPECT_EQ(identifies, 1u);
  EXPECT_TRUE(s.identified);
  EXPECT_TRUE(s.queue.empty());
}

// The peer behind a reused link may have restarted and forgotten it: a message sent there that
// is not proved in time goes again on a new link, with the messages queued behind it, instead of
// waiting for a proof that cannot come. A first message on a fresh link just proved is left to
// its delivery timeout.
TEST(PollLinkDeliveries, AnUnprovedMessageOnAReusedLinkGoesAgainOnANewLink) {
  DeliveryFixture f;
  const Hash16 old_id = f.start(message_packing_to(300));
  const rns::link::Link responder = f.activate(old_id);
  poll_link_deliveries(f.manager);
  handle_delivery_proof(f.manager, old_id, *rns::link::link_prove_packet(responder, *f.session(old_id).pending_proof));
  ASSERT_EQ(poll_link_deliveries(f.manager).size(), 1u);  // delivered; the link stays for reuse
  ASSERT_EQ(f.session(old_id).state, DeliveryState::Idle);
  EXPECT_FALSE(f.session(old_id).reused);

  f.clock.advance(seconds(30));  // the peer restarts meanwhile
  const LxmfMessage second = message_packing_to(310);
  const LxmfMessage third = message_packing_to(320);
  const base::MonoInstant queued_at = f.clock.now_mono();
  for (const LxmfMessage* m : {&second, &third}) f.session(old_id).queue.push_back({*m, std::nullopt, queued_at, false, m->hash});
  poll_link_deliveries(f.manager);
  ASSERT_EQ(f.session(old_id).state, DeliveryState::AwaitingProof);
  EXPECT_TRUE(f.session(old_id).reused);
  f.drain();

  f.clock.advance(delivery_proof_wait(f.session(old_id)));
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
  ASSERT_TRUE(f.manager.sessions.contains(old_id)) << "not yet past its proof timeout";
  f.clock.advance(milliseconds(500));
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty()) << "a new link is tried: no failure reported";
  const auto commands = f.drain();
  EXPECT_FALSE(f.manager.sessions.contains(old_id));
  EXPECT_EQ(std::ranges::count(contexts_of(commands), PacketContext::LinkClose), 1) << "the old link is closed";
  EXPECT_EQ(deregistrations_of(commands, old_id), 1u);
  ASSERT_EQ(f.manager.sessions.size(), 1u);
  const auto& [new_id, fresh] = *f.manager.sessions.begin();
  EXPECT_EQ(fresh.state, DeliveryState::Establishing);
  EXPECT_EQ(fresh.message_hash, second.hash);
  ASSERT_EQ(fresh.queue.size(), 1u);
  EXPECT_EQ(fresh.queue.front().message_hash, third.hash);
  EXPECT_EQ(fresh.message_started, queued_at) << "its retry window goes on from the first attempt";
  EXPECT_FALSE(fresh.reused);
  EXPECT_EQ(f.manager.link_cache.at(f.destination), new_id);
  EXPECT_EQ(std::ranges::count(contexts_of(commands), PacketContext::None), 1) << "the new link's request";
  EXPECT_EQ(f.manager.events.back().step, DeliveryStep::Establishing);

  // The new link carries it; its own first message waits for its proof as before.
  const rns::link::Link fresh_responder = f.activate(new_id);
  poll_link_deliveries(f.manager);
  ASSERT_EQ(f.session(new_id).state, DeliveryState::AwaitingProof);
  f.clock.advance(seconds(20));
  EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
  EXPECT_EQ(f.session(new_id).state, DeliveryState::AwaitingProof);
  handle_delivery_proof(f.manager, new_id,
                        *rns::link::link_prove_packet(fresh_responder, *f.session(new_id).pending_proof));
  const auto outcomes = poll_link_deliveries(f.manager);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(std::get<LinkDelivered>(outcomes[0]).message_hash, second.hash);
}

// The wait for a single packet's proof on a reused link follows the round trip the link
// measured: a link over loopback or a fast hub waits its floor, a slow one as long as its packets
// take, up to the longest wait (a one-hop path's 10 s, a longer path's establishment time-out).
TEST(DeliveryProofWait, FollowsTheLinksRoundTripBetweenAFloorAndTheLongestWait) {
  struct Case {
    const char* name;
    std::optional<milliseconds> rtt;
    int hops;
    seconds stale;
    milliseconds wait;
  };
  for (const Case& c : {
           Case{"loopback", milliseconds(2), 1, seconds(10), milliseconds(5000)},
           Case{"fast hub, four hops", milliseconds(120), 4, seconds(49), milliseconds(5000)},
           Case{"medium link", milliseconds(1500), 1, seconds(615), milliseconds(9000)},
           Case{"slow link, one hop", milliseconds(3000), 1, seconds(720), milliseconds(10000)},
           Case{"slow link, four hops", milliseconds(3000), 4, seconds(720), milliseconds(18000)},
           Case{"slower than its path allows", milliseconds(5000), 4, seconds(720), milliseconds(24000)},
           Case{"stale before the establishment time-out", milliseconds(2500), 4, seconds(12), milliseconds(12000)},
           Case{"no round trip measured, one hop", std::nullopt, 1, seconds(720), milliseconds(10000)},
           Case{"no round trip measured, four hops", std::nullopt, 4, seconds(720), milliseconds(24000)},
       }) {
    SCOPED_TRACE(c.name);
    LinkDeliverySession s;
    s.establishment_timeout = seconds(6 * c.hops);
    s.link.stale_time = c.stale;
    if (c.rtt) s.link.rtt = *c.rtt;
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(delivery_proof_wait(s)), c.wait);
  }
}

// A receiver that never asks for a part of a resource (on a reused link the sign of a dead one;
// on any link one that had no room for it then) is tried again on a new link, unreported.
TEST(PollLinkDeliveries, AResourceNobodyAnswersGoesAgainOnANewLink) {
  for (const bool reused : {true, false}) {
    SCOPED_TRACE(reused ? "reused link" : "the link's first message");
    DeliveryFixture f;
    const LxmfMessage large = message_packing_to(5000);
    const Hash16 old_id = f.start(reused ? message_packing_to(300) : large);
    f.activate(old_id);
    LinkDeliverySession& s = f.session(old_id);
    if (reused) {
      s.state = DeliveryState::Idle;
      s.queue.push_back({large, std::nullopt, f.clock.now_mono(), false, large.hash});
    }
    poll_link_deliveries(f.manager);
    ASSERT_EQ(s.state, DeliveryState::Transferring);
    ASSERT_TRUE(s.resource);
    for (int n = 0; n < 60 && f.manager.sessions.contains(old_id); ++n) {
      f.clock.advance(milliseconds(500));
      EXPECT_TRUE(poll_link_deliveries(f.manager).empty()) << "no failure reported";
    }
    ASSERT_FALSE(f.manager.sessions.contains(old_id));
    ASSERT_EQ(f.manager.sessions.size(), 1u);
    EXPECT_EQ(f.manager.sessions.begin()->second.state, DeliveryState::Establishing);
    EXPECT_EQ(f.manager.sessions.begin()->second.message_hash, large.hash);
  }
}

// A resource whose receiver answered at first and then fell silent runs out of retries: that is
// the link failing, not the message. Only the message on the link fails, with a reason the
// router retries; the messages queued behind it were never tried and go back as they were.
// A reused link carrying a resource, with `behind` queued after it (two attempts each).
struct ReusedResourceLink {
  Hash16 link_id{};
  LxmfMessage large;
  std::vector<LxmfMessage> behind;
};

ReusedResourceLink reused_link_with_resource(DeliveryFixture& f, size_t behind) {
  ReusedResourceLink out{f.start(message_packing_to(300)), message_packing_to(5000), {}};
  f.activate(out.link_id);
  LinkDeliverySession& s = f.session(out.link_id);
  s.state = DeliveryState::Idle;
  s.queue.push_back({out.large, std::nullopt, f.clock.now_mono(), false, out.large.hash});
  for (size_t n = 0; n < behind; ++n) {
    out.behind.push_back(message_packing_to(320 + static_cast<int>(n)));
    out.behind.back().delivery_attempts = 2;
    out.behind.back().progress = 0.03;
    s.queue.push_back({out.behind.back(), std::nullopt, f.clock.now_mono(), false, out.behind.back().hash});
  }
  poll_link_deliveries(f.manager);
  EXPECT_EQ(s.state, DeliveryState::Transferring);
  EXPECT_TRUE(s.resource);
  return out;
}

// A resource whose receiver answered at first and then fell silent runs out of retries: that is
// the link failing, not the message. Only the message on the link fails, with a reason the
// router retries; the messages queued behind it were never tried and go back as they were.
TEST(PollLinkDeliveries, AResourceWhoseReceiverFallsSilentFailsOnlyItsOwnMessage) {
  DeliveryFixture f;
  const auto [link_id, large, behind] = reused_link_with_resource(f, 3);
  LinkDeliverySession& s = f.session(link_id);
  ASSERT_TRUE(s.resource);
  // The receiver asked for parts once; the parts it was sent then went unanswered.
  s.last_progress = f.clock.now_mono();
  auto& r = *s.resource;
  r.state = rns::protocol::ResourceState::Transferring;
  r.last_heard = r.last_part_sent = f.clock.now_mono();
  r.waiting = true;
  LinkDeliveryOutcomes outcomes;
  for (int n = 0; n < 600 && outcomes.empty(); ++n) {
    f.clock.advance(milliseconds(500));
    outcomes = poll_link_deliveries(f.manager);
  }
  ASSERT_EQ(outcomes.size(), 1 + behind.size());
  const LinkDeliveryEnded* failed = ended(outcomes[0]);
  ASSERT_TRUE(failed && std::holds_alternative<LinkFailed>(outcomes[0]));
  EXPECT_EQ(failed->message_hash, large.hash);
  EXPECT_EQ(failed->reason, "max retries exceeded");
  EXPECT_TRUE(classify_link_error(failed->reason));
  EXPECT_GT(failed->link_started_at, 0.0);
  for (size_t n = 0; n < behind.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(std::holds_alternative<LinkReturned>(outcomes[1 + n]));
    const auto& returned = std::get<LinkReturned>(outcomes[1 + n]);
    EXPECT_EQ(returned.message_hash, behind[n].hash);
    EXPECT_EQ(returned.message.delivery_attempts, 2u);
    EXPECT_EQ(returned.message.progress, 0.03);
    EXPECT_EQ(returned.destination, f.destination);
  }
  for (const auto& event : f.manager.events) {
    if (event.step == DeliveryStep::Failed) {
      EXPECT_EQ(event.message_hash, large.hash);
    }
  }
  EXPECT_TRUE(f.manager.sessions.empty());
}

// Only a single packet is reopened for a missing proof: a resource on a reused link whose
// receiver has every part waits for its proof as long as the transfer's own timers allow.
TEST(PollLinkDeliveries, AResourceOnAReusedLinkOutlastsTheProofWait) {
  DeliveryFixture f;
  const auto [link_id, large, behind] = reused_link_with_resource(f, 0);
  LinkDeliverySession& s = f.session(link_id);
  ASSERT_TRUE(s.reused);
  auto& r = *s.resource;
  std::fill(r.delivered.begin(), r.delivered.end(), 1);
  r.window_start = r.next_part = r.parts.size();
  r.waiting = false;
  r.state = rns::protocol::ResourceState::AwaitingProof;
  r.last_heard = f.clock.now_mono();
  s.last_progress = f.clock.now_mono();
  const base::MonoInstant sent = f.clock.now_mono();
  while (f.clock.now_mono() - sent <= 2 * delivery_proof_wait(s)) {
    f.clock.advance(milliseconds(500));
    s.link.last_inbound = f.clock.now_mono();  // the link itself is alive
    EXPECT_TRUE(poll_link_deliveries(f.manager).empty());
    ASSERT_TRUE(f.manager.sessions.contains(link_id)) << "no new link in place of the transfer";
  }
  EXPECT_EQ(s.state, DeliveryState::Transferring);
  EXPECT_EQ(s.message_hash, large.hash);
}

// A link that would be opened again in place of a suspect one, while no path to the
// destination is known, is not: its request would go out without a transport id, which no hub
// forwards. The message goes back to the router with a link-level reason, the queue untried.
TEST(PollLinkDeliveries, NoNewLinkIsRequestedInPlaceOfASuspectOneWithoutAPath) {
  DeliveryFixture f;
  const auto [old_id, large, behind] = reused_link_with_resource(f, 1);
  const LxmfMessage& next = behind.front();
  f.manager.path_known = [&](const Hash16& destination) { return destination != f.destination; };
  const auto link_requests = [&] {
    return std::ranges::count_if(f.drain_packets(), [](const base::Bytes& raw) {
      return rns::wire::parse_packet_header(raw)->header.packet_type == PacketType::LINKREQUEST;
    });
  };
  f.drain();
  LinkDeliveryOutcomes outcomes;
  for (int n = 0; n < 60 && outcomes.empty(); ++n) {
    f.clock.advance(milliseconds(500));
    outcomes = poll_link_deliveries(f.manager);
    EXPECT_EQ(link_requests(), 0);
  }
  EXPECT_TRUE(f.manager.sessions.empty());
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<LinkFailed>(outcomes[0]));
  EXPECT_EQ(ended(outcomes[0])->message_hash, large.hash);
  EXPECT_TRUE(classify_link_error(ended(outcomes[0])->reason));
  ASSERT_TRUE(std::holds_alternative<LinkReturned>(outcomes[1]));
  EXPECT_EQ(std::get<LinkReturned>(outcomes[1]).message_hash, next.hash);
}

TEST(PollLinkDeliveries, AnUnprovedMessageOnAReusedLinkFailsAsTransportFullWhenNoNewLinkCanStart) {
  DeliveryFixture f(8);
  const Hash16 link_id = f.start(message_packing_to(300));
  f.activate(link_id);
  LinkDeliverySession& s = f.session(link_id);
  s.state = DeliveryState::Idle;
  s.queue.push_back({message_packing_to(310), std::nullopt, f.clock.now_mono(), false, Hash32{}});
  poll_link_deliveries(f.manager);
  ASSERT_EQ(s.state, DeliveryState::AwaitingProof);
  f.drain();
  while (f.inbox.first.try_send(cmd::Tick{})) {
  }
  f.clock.advance(seconds(11));
  const auto outcomes = poll_link_deliveries(f.manager);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(ended(outcomes[0])->reason, "transport full");
  EXPECT_TRUE(f.manager.sessions.empty());
  EXPECT_TRUE(f.manager.link_cache.empty());
}

// A stopping node tells the peer of each established link; a link still being set up has no
// keys to say it with, and is only forgotten.
TEST(CloseDeliveryLinks, ClosesEveryEstablishedLinkWithALinkCloseAndForgetsEverySession) {
  DeliveryFixture f;
  const Hash16 established = f.start(message_packing_to(300));
  rns::link::Link responder = f.activate(established);
  poll_link_deliveries(f.manager);
  f.destination.fill(0xDF);
  const Hash16 pending = f.start(message_packing_to(300));
  f.drain();
  close_delivery_links(f.manager);
  EXPECT_TRUE(f.manager.sessions.empty());
  EXPECT_TRUE(f.manager.link_cache.empty());
  const auto commands = f.drain();
  EXPECT_EQ(deregistrations_of(commands, established), 1u);
  EXPECT_EQ(deregistrations_of(commands, pending), 1u);
  size_t closes = 0;
  for (const auto& c : commands) {
    const auto* o = std::get_if<cmd::Outbound>(&c);
    if (!o) continue;
    auto parsed = rns::wire::parse_packet_header(o->packet.raw.span());
    ASSERT_TRUE(parsed && parsed->header.context == PacketContext::LinkClose);
    EXPECT_EQ(parsed->header.dest_hash, established);
    EXPECT_TRUE(rns::link::handle_link_close(responder, o->packet.raw.span().subspan(parsed->header_len)));
    ++closes;
  }
  EXPECT_EQ(closes, 1u);
}

TEST(PollLinkDeliveries, RejectedAndFailedReportTheirReasons) {
  struct Case {
    DeliveryState state;
    std::optional<std::string> error;
    const char* reason;
    bool rejected;
    bool removed;
  };
  const Case cases[] = {
      {DeliveryState::Rejected, std::nullopt, "delivery rejected", true, false},
      {DeliveryState::Rejected, "resource rejected", "resource rejected", true, false},
      {DeliveryState::Failed, std::nullopt, "delivery failed", false, true},
      {DeliveryState::Failed, "link closed", "link closed", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    DeliveryFixture f;
    const Hash16 link_id = f.start(message_packing_to(300));
    f.activate(link_id);
    f.session(link_id).state = c.state;
    f.session(link_id).error = c.error;
    const auto outcomes = poll_link_deliveries(f.manager);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(std::holds_alternative<LinkRejected>(outcomes[0]), c.rejected);
    EXPECT_EQ(ended(outcomes[0])->reason, c.reason);
    EXPECT_EQ(!f.manager.sessions.contains(link_id), c.removed);
    if (!c.removed) {
      EXPECT_EQ(f.session(link_id).state, DeliveryState::Idle);
      EXPECT_FALSE(f.session(link_id).error);
    }
  }
}

TEST(PollLinkDeliveries, ASessionWithoutKeysFailsAtOnceInsteadOfWaitingOutItsTimeout) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(5000));
  f.activate(link_id);
  poll_link_deliveries(f.manager);
  ASSERT_EQ(f.session(link_id).state, DeliveryState::Transferring);
  f.session(link_id).link.derived_key.reset();
  const auto outcomes = poll_link_deliveries(f.manager);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(ended(outcomes[0])->reason, "link session keys are unavailable");
  EXPECT_FALSE(f.manager.sessions.contains(link_id));
}

TEST(PollLinkDeliveries, AResourceSendsAtMostSixteenActionsPerPoll) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(200 * 464));
  f.activate(link_id);
  f.drain();
  poll_link_deliveries(f.manager);  // builds the resource
  ASSERT_TRUE(f.session(link_id).resource);
  EXPECT_TRUE(f.manager.follow_up);
  // A window wider than the per-poll cap, as a fast link would grow it.
  f.session(link_id).resource->window = 64;
  f.session(link_id).resource->window_max = 64;
  double progress = f.session(link_id).message.progress;
  for (int n = 0; n < 4; ++n) {
    poll_link_deliveries(f.manager);
    const auto packets = contexts_of(f.drain());
    const auto sent = std::ranges::count_if(packets, [](PacketContext c) { return c != PacketContext::Keepalive; });
    EXPECT_EQ(sent, 16);
    EXPECT_TRUE(f.manager.follow_up) << "parts beyond the cap go in the next poll";
    EXPECT_GT(f.session(link_id).message.progress, progress);
    progress = f.session(link_id).message.progress;
  }
  for (const auto& e : f.manager.events) EXPECT_LE(e.progress.value_or(0), 0.99);
}

TEST(PollLinkDeliveries, AResourceWhoseProofIsOverdueSendsItsLastPartAgain) {
  DeliveryFixture f;
  const Hash16 link_id = f.start(message_packing_to(5000));
  f.activate(link_id);
  poll_link_deliveries(f.manager);  // builds the resource
  ASSERT_TRUE(f.session(link_id).resource);
  // The receiver has every part; its proof never came.
  auto& r = *f.session(link_id).resource;
  std::fill(r.delivered.begin(), r.delivered.end(), 1);
  r.window_start = r.next_part = r.parts.size();
  r.waiting = false;
  r.state = rns::protocol::ResourceState::AwaitingProof;
  r.last_heard = f.clock.now_mono();
  f.drain();
  const auto resent = [&] {
    std::vector<base::ByteVec> parts;
    for (const auto& c : f.drain()) {
      const auto* o = std::get_if<cmd::Outbound>(&c);
      if (!o) continue;
      const auto parsed = rns::wire::parse_packet_header(o->packet.raw);
      if (parsed->header.context != PacketContext::Resource) continue;
      parts.emplace_back(o->packet.raw.span().subspan(parsed->header_len).begin(), o->packet.raw.span().end());
    }
    return parts;
  };
  f.clock.advance(milliseconds(7900));
  poll_link_deliveries(f.manager);
  EXPECT_TRUE(resent().empty());
  f.clock.advance(milliseconds(200));
  poll_link_deliveries(f.manager);
  const auto parts = resent();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], base::ByteVec(r.parts.back().span().begin(), r.parts.back().span().end()));
  EXPECT_EQ(f.session(link_id).state, DeliveryState::Transferring) << "still waiting for the proof";
}

TEST(PollLinkDeliveries, AnIdleReusableLinkIsTornDownPastSixHundredSeconds) {
  struct Case {
    bool reusable;
    bool torn_down;
  };
  for (const auto& c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.reusable);
    DeliveryFixture f;
    const Hash16 link_id = f.start(message_packing_to(300), 1, c.reusable);
    f.activate(link_id);
    LinkDeliverySession& s = f.session(link_id);
    s.state = DeliveryState::Idle;
    s.link.keepalive = seconds(100'000);
    s.link.stale_time = seconds(100'000);
    f.drain();
    f.clock.advance(milliseconds(600'001));
    poll_link_deliveries(f.manager);
    const auto commands = f.drain();
    EXPECT_EQ(!f.manager.sessions.contains(link_id), c.torn_down);
    EXPECT_EQ(std::ranges::count(contexts_of(commands), PacketContext::LinkClose), c.torn_down ? 1 : 0);
  }
}

TEST(PollLinkDeliveries, ADroppedDeregistrationIsOfferedAgainUntilTheInboxTakesIt) {
  DeliveryFixture f(4);
  const Hash16 link_id = f.start(message_packing_to(300), 1);
  f.drain();
  f.session(link_id).state = DeliveryState::Failed;
  while (f.inbox.first.try_send(cmd::Tick{})) {
  }
  poll_link_deliveries(f.manager);
  EXPECT_FALSE(f.manager.sessions.contains(link_id));
  EXPECT_EQ(deregistrations_of(f.drain(), link_id), 0u);
  poll_link_deliveries(f.manager);
  EXPECT_EQ(deregistrations_of(f.drain(), link_id), 1u);
  poll_link_deliveries(f.manager);
  EXPECT_EQ(deregistrations_of(f.drain(), link_id), 0u);
  EXPECT_TRUE(f.manager.pending_deregistrations.empty());
}

TEST(ResourceSendProgress, FollowsSegmentsAndParts) {
  struct Case {
    uint64_t segment_index, total_segments;
    size_t parts, sent;
    double expected;
  };
  const Case cases[] = {
      {1, 1, 10, 0, 0.1},  {1, 1, 10, 5, 0.55}, {1, 1, 10, 10, 0.99},
      {2, 2, 10, 5, 0.775}, {1, 1, 0, 0, 0.99},  {1, 1, 10, 20, 0.99},
  };
  for (const auto& c : cases) {
    rns::protocol::Resource resource;
    resource.segment_index = c.segment_index;
    resource.total_segments = c.total_segments;
    resource.parts.resize(c.parts);
    resource.progress = c.sent;
    EXPECT_NEAR(resource_send_progress(resource), c.expected, 1e-9);
  }
}

}  // namespace
}  // namespace lxmf::link_delivery_poll_test
