#include "lxmf-core/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <functional>

#include "base/sync/channel.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "lxmf-core/handlers.hpp"
#include "lxmf-core/router_step.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf::router_test {
namespace {

constexpr double kNow = 1'700'000'000.0;

Hash16 hash16(uint8_t fill) {
  Hash16 h;
  h.fill(fill);
  return h;
}

const Hash16 kDestination = hash16(0xD1);
const Hash16 kSource = hash16(0x5C);
const Hash16 kNode = hash16(0x9A);

const rns::identity::SigningKey& signing_key() {
  static const rns::identity::SigningKey key = *rns::identity::clone_signing_key(rns::identity::identity_generate());
  return key;
}

// A signed message whose stampless payload is `payload_size` bytes long.
LxmfMessage sized_message(size_t payload_size, DeliveryMethod method = DeliveryMethod::Opportunistic) {
  for (size_t n = 0; n < 1024; ++n) {
    LxmfMessage m = new_lxmf_message(kDestination, kSource, "", std::string(n, 'x'), method);
    m.timestamp = kNow;
    if (pack_lxmf_payload(m)->size() != payload_size) continue;
    EXPECT_TRUE(sign_lxmf_message(m, signing_key()));
    return m;
  }
  ADD_FAILURE() << "no content gives a payload of " << payload_size;
  return {};
}

LxmfMessage signed_message(DeliveryMethod method = DeliveryMethod::Direct) { return sized_message(40, method); }

ByteVec ticket_stamp_of(const Hash16& token, const Hash32& id) {
  const Hash32 digest = rns::crypto::full_hash_parts({token, id});
  return ByteVec(digest.begin(), digest.begin() + 16);
}

class RouterTest : public ::testing::Test {
 protected:
  base::ManualClock clock{kNow};
  LxmfRouter router = new_lxmf_router({}, clock);
};

enum class StampKind { None, Ticket, ProofOfWork };

struct SendCase {
  std::string name;
  std::function<void(LxmfRouter&)> prepare;
  std::vector<LxmfMessage> messages;  // submitted in this order
  bool returned = false;              // the last one came back failed
  size_t pending = 1;
  size_t deferred = 0;
  // Of the last message, wherever it ended up.
  uint8_t state = kMessageStateOutbound;
  DeliveryMethod method = DeliveryMethod::Direct;
  std::optional<Hash16> ticket;
  StampKind stamp = StampKind::None;
  std::optional<uint8_t> stamp_cost;
  uint32_t attempts = 0;  // tells apart messages sharing an id
};

LxmfMessage with_attempts(LxmfMessage m, uint32_t attempts) {
  m.delivery_attempts = attempts;
  return m;
}

LxmfMessage in_state(LxmfMessage m, uint8_t state) {
  m.state = state;
  return m;
}

void add_ticket(LxmfRouter& r, uint8_t token, double expires, bool used = false, Hash16 dest = kDestination) {
  r.available_tickets.push_back(Ticket{hash16(token), dest, expires, used});
}

void add_cost(LxmfRouter& r, uint8_t cost) {
  record_outbound_stamp_cost(r.outbound_stamp_costs, kDestination, cost, kNow);
}

TEST_F(RouterTest, SendEntryCases) {
  const auto none = [](LxmfRouter&) {};
  const std::vector<SendCase> cases = {
      {.name = "payload of 311 bytes stays Opportunistic",
       .prepare = none,
       .messages = {sized_message(311)},
       .method = DeliveryMethod::Opportunistic},
      {.name = "payload of 312 bytes goes Direct", .prepare = none, .messages = {sized_message(312)}},
      {.name = "ticket stamp counts toward the single-packet limit",
       .prepare = [](LxmfRouter& r) { add_ticket(r, 0x71, kNow + 60); },
       .messages = {sized_message(300)},
       .ticket = hash16(0x71),
       .stamp = StampKind::Ticket},
      {.name = "ticket expiring now is not used",
       .prepare = [](LxmfRouter& r) { add_ticket(r, 0x71, kNow); },
       .messages = {signed_message()}},
      {.name = "used ticket skipped for a later one; others' tickets ignored",
       .prepare =
           [](LxmfRouter& r) {
             add_ticket(r, 0x71, kNow + 60, true);
             add_ticket(r, 0x72, kNow + 60, false, hash16(0xEE));
             add_ticket(r, 0x73, kNow + 60);
           },
       .messages = {signed_message()},
       .ticket = hash16(0x73),
       .stamp = StampKind::Ticket},
      {.name = "announced cost 0 means no stamp",
       .prepare = [](LxmfRouter& r) { add_cost(r, 0); },
       .messages = {signed_message()}},
      {.name = "ticket with a cost: ticket stamp, queued at once",
       .prepare =
           [](LxmfRouter& r) {
             add_cost(r, 40);
             add_ticket(r, 0x71, kNow + 60);
           },
       .messages = {signed_message()},
       .ticket = hash16(0x71),
       .stamp = StampKind::Ticket,
       .stamp_cost = 40},
      {.name = "cost in foreground: stamped at once",
       .prepare =
           [](LxmfRouter& r) {
             add_cost(r, 2);
             r.stamps_in_background = false;
           },
       .messages = {signed_message()},
       .stamp = StampKind::ProofOfWork,
       .stamp_cost = 2},
      {.name = "Propagated without a node fails",
       .prepare = none,
       .messages = {in_state(signed_message(DeliveryMethod::Propagated), kMessageStateSending)},
       .returned = true,
       .pending = 0,
       .state = kMessageStateFailed,
       .method = DeliveryMethod::Propagated},
      {.name = "Propagated without a node keeps a rejection",
       .prepare = none,
       .messages = {in_state(signed_message(DeliveryMethod::Propagated), kMessageStateRejected)},
       .returned = true,
       .pending = 0,
       .state = kMessageStateRejected,
       .method = DeliveryMethod::Propagated},
      {.name = "Propagated with a node is queued",
       .prepare = [](LxmfRouter& r) { r.outbound_propagation_node = kNode; },
       .messages = {signed_message(DeliveryMethod::Propagated)},
       .method = DeliveryMethod::Propagated},
      {.name = "one id parked twice keeps the later message",
       .prepare = [](LxmfRouter& r) { add_cost(r, 40); },
       .messages = {with_attempts(signed_message(), 1), with_attempts(signed_message(), 2)},
       .pending = 0,
       .deferred = 1,
       .stamp_cost = 40,
       .attempts = 2},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    LxmfRouter r = new_lxmf_router({}, clock);
    c.prepare(r);
    const std::vector<Ticket> tickets = r.available_tickets;
    std::optional<LxmfMessage> returned;
    for (const LxmfMessage& m : c.messages) returned = submit_outbound_message(r, m);
    ASSERT_EQ(returned.has_value(), c.returned);
    ASSERT_EQ(r.pending_outbound.size(), c.pending);
    ASSERT_EQ(r.deferred_stamps.size(), c.deferred);
    const LxmfMessage& last = returned              ? *returned
                              : c.deferred          ? r.deferred_stamps.begin()->second
                                                    : r.pending_outbound.back();
    EXPECT_EQ(last.state, c.state);
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.ticket, c.ticket);
    EXPECT_EQ(last.stamp_cost, c.stamp_cost);
    EXPECT_EQ(last.delivery_attempts, c.attempts);
    ASSERT_TRUE(last.message_id);
    if (c.deferred) {
      EXPECT_EQ(r.deferred_stamps.begin()->first, *last.message_id);
    }
    switch (c.stamp) {
      case StampKind::None:
        EXPECT_FALSE(last.stamp);
        break;
      case StampKind::Ticket:
        EXPECT_EQ(last.stamp, ticket_stamp_of(*c.ticket, *last.message_id));
        break;
      case StampKind::ProofOfWork:
        ASSERT_TRUE(last.stamp);
        EXPECT_TRUE(stamp_valid(stamp_workblock(*last.message_id, kMessageStampRounds), *last.stamp, *c.stamp_cost));
        break;
    }
    EXPECT_EQ(r.available_tickets, tickets);  // only read here
  }
}

TEST_F(RouterTest, FailedPropagatedMessageCallsItsCallbackAndIsDroppedByTheQueue) {
  int calls = 0;
  LxmfMessage m = signed_message(DeliveryMethod::Propagated);
  m.progress = 0.4;
  m.failed_callback = std::make_shared<const std::function<void(const LxmfMessage&)>>([&](const LxmfMessage& failed) {
    ++calls;
    EXPECT_EQ(failed.state, kMessageStateFailed);
    EXPECT_EQ(failed.progress, 0.0);
  });
  queue_outbound_message(router, m);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(router.pending_outbound.empty());
  EXPECT_TRUE(router.deferred_stamps.empty());
}

TEST_F(RouterTest, UnsignedMessageWithoutIdGetsOneWhenParked) {
  LxmfMessage m = new_lxmf_message(kDestination, kSource, "t", "c", DeliveryMethod::Direct);
  add_cost(router, 30);
  queue_outbound_message(router, m);
  ASSERT_EQ(router.deferred_stamps.size(), 1u);
  const LxmfMessage& parked = router.deferred_stamps.begin()->second;
  const Hash32 expected = compute_message_hash(kDestination, kSource, *pack_lxmf_payload(m));
  EXPECT_EQ(parked.message_id, expected);
  EXPECT_EQ(parked.hash, expected);
}

TEST_F(RouterTest, ReplacingTheSenderClosesAChannelItHeldAlone) {
  auto [tx1, rx1] = base::channel<rns::transport::TransportCommand>(4);
  auto [tx2, rx2] = base::channel<rns::transport::TransportCommand>(4);
  set_outbound_sender(router, std::move(tx1));
  set_outbound_sender(router, std::move(tx2));
  auto first = rx1.try_recv();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is_closed());
  auto second = rx2.try_recv();
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().is_closed());
}

ByteVec pn_app_data() {
  return build_propagation_app_data(PropagationAnnounceInputs{}, kNow);
}

TEST_F(RouterTest, PropagationNodeAnnounceMakesPropagatedMessagesDue) {
  router.outbound_propagation_node = kNode;
  queue_outbound_message(router, signed_message(DeliveryMethod::Propagated));
  queue_outbound_message(router, signed_message(DeliveryMethod::Direct));
  queue_outbound_message(router, sized_message(60, DeliveryMethod::Propagated));
  struct Case {
    std::string name;
    std::optional<Hash16> node;
    Hash16 announced;
    ByteVec app_data;
    size_t changed;
  };
  const ByteVec six_elements = {0x96, 0xC2, 0x00, 0xC3, 0x00, 0x00, 0x93};
  const std::vector<Case> cases = {
      {"no node chosen", std::nullopt, kNode, pn_app_data(), 0},
      {"another node", kNode, hash16(0x01), pn_app_data(), 0},
      {"unreadable app data", kNode, kNode, six_elements, 0},
      {"the chosen node", kNode, kNode, pn_app_data(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& m : router.pending_outbound) m.last_attempt_at = m.next_attempt_at = 5.0;
    router.outbound_propagation_node = c.node;
    EXPECT_EQ(handle_pn_announce(router, c.announced, c.app_data), c.changed);
    for (const auto& m : router.pending_outbound) {
      const bool due = c.changed && m.method == DeliveryMethod::Propagated;
      EXPECT_EQ(m.last_attempt_at, due ? kNow - 10.0 : 5.0);
      EXPECT_EQ(m.next_attempt_at, due ? kNow : 5.0);
    }
  }
}

TEST_F(RouterTest, MutatedPropagationAnnouncesNeverTouchMessagesUnlessTheyRead) {
  router.outbound_propagation_node = kNode;
  queue_outbound_message(router, signed_message(DeliveryMethod::Propagated));
  base::Mutator mutator(0x70A7, {pn_app_data(), build_propagation_app_data({.node_metadata = ByteVec(40, 7)}, 1.0)});
  for (int i = 0; i < 3000; ++i) {
    router.pending_outbound[0].next_attempt_at = 5.0;
    const ByteVec data = mutator.next();
    const size_t changed = handle_pn_announce(router, kNode, data);
    ASSERT_EQ(changed, parse_pn_announce_app_data(data) ? 1u : 0u);
    ASSERT_EQ(router.pending_outbound[0].next_attempt_at, changed ? kNow : 5.0);
  }
  ByteVec deep(1024, 0x91);
  deep.push_back(0xC0);
  EXPECT_EQ(handle_pn_announce(router, kNode, deep), 0u);
}

TEST_F(RouterTest, PersistedTablesSurviveASaveAndALoadIntoANewRouter) {
  base::TempDir dir("router_tables");
  add_ticket(router, 0x51, kNow + 100.0);
  add_cost(router, 9);
  router.local_deliveries[Hash32{0x71}] = kNow - 1.0;
  router.locally_processed[Hash32{0x72}] = kNow - 2.0;
  ASSERT_TRUE(save_router_state(router, dir.path() / "lxmf"));

  LxmfRouter fresh = new_lxmf_router({}, clock);
  auto loaded = load_router_state(fresh, dir.path() / "lxmf");
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(fresh.available_tickets, router.available_tickets);
  EXPECT_EQ(fresh.outbound_stamp_costs, router.outbound_stamp_costs);
  EXPECT_EQ(fresh.local_deliveries, router.local_deliveries);
  EXPECT_EQ(fresh.locally_processed, router.locally_processed);
}

TEST_F(RouterTest, TicketsAreSavedWithoutTheExpiredOnes) {
  base::TempDir dir("router_tables");
  const Ticket live{Hash16{0x61}, Hash16{0x62}, kNow + 10.0, false};
  router.issued_tickets = {{Hash16{0x63}, Hash16{0x64}, kNow, false}, live,
                           {Hash16{0x65}, Hash16{0x66}, std::nan(""), false}};
  router.available_tickets = router.issued_tickets;
  ASSERT_TRUE(save_router_state(router, dir.path()));
  EXPECT_EQ(router.issued_tickets.size(), 3u);  // saving leaves memory alone

  LxmfRouter fresh = new_lxmf_router({}, clock);
  ASSERT_TRUE(load_router_state(fresh, dir.path()));
  EXPECT_EQ(fresh.issued_tickets, std::vector<Ticket>{live});
  EXPECT_EQ(fresh.available_tickets, std::vector<Ticket>{live});

  // Older directories have no such file: the list is empty.
  std::filesystem::remove(dir / "issued_tickets");
  ASSERT_TRUE(load_router_state(fresh, dir.path()));
  EXPECT_TRUE(fresh.issued_tickets.empty());
}

TEST_F(RouterTest, RemovingAPeerDropsItFromTableAndStaticList) {
  router.propagation_peers[kNode] = PropagationPeer{.created_at = kNow, .last_heard = kNow};
  router.propagation_peers[hash16(0x02)] = PropagationPeer{};
  router.static_peers = {hash16(0x02), kNode};
  remove_propagation_peer(router, kNode);
  EXPECT_EQ(router.propagation_peers.size(), 1u);
  EXPECT_FALSE(router.propagation_peers.contains(kNode));
  EXPECT_EQ(router.static_peers, std::vector<Hash16>{hash16(0x02)});
  remove_propagation_peer(router, kNode);
  EXPECT_EQ(router.propagation_peers.size(), 1u);
}

}  // namespace
}  // namespace lxmf::router_test

namespace lxmf::router_test {
namespace {

LxmfMessage numbered_message(int n, DeliveryMethod method) {
  LxmfMessage m = new_lxmf_message(kDestination, kSource, "", "message " + std::to_string(n), method);
  m.timestamp = kNow;
  EXPECT_TRUE(sign_lxmf_message(m, signing_key()));
  return m;
}

// A search that ends only when it is stopped.
std::shared_ptr<BackgroundStampSearch> endless_search(const Hash32& material) {
  return std::make_shared<BackgroundStampSearch>(material, 1, 250, 1);
}

TEST_F(RouterTest, WithdrawnMessagesLeaveEveryQueueAndOnlyTheirOwnSearchStops) {
  std::vector<LxmfMessage> all;
  for (int n = 0; n < 6; ++n) {
    all.push_back(numbered_message(n, n == 3 ? DeliveryMethod::Propagated : DeliveryMethod::Direct));
  }
  const auto id = [&](int n) { return *all[n].hash; };
  router.pending_outbound.push_back(all[0]);
  router.pending_outbound.push_back(in_state(all[1], kMessageStateSent));
  router.pending_outbound.push_back(all[5]);
  router.deferred_stamps.emplace(id(2), all[2]);
  LxmfMessage deposit = all[3];
  deposit.transient_id = rns::crypto::full_hash(base::as_span(std::string("deposit")));
  router.deferred_propagation_stamps.emplace(*deposit.transient_id, AwaitingPropagationStamp{deposit, 250});
  router.propagation_stamp_failures.push_back(all[4]);

  const auto put_back = [&] {
    router.deferred_stamps.emplace(id(2), all[2]);
    router.deferred_propagation_stamps.emplace(*deposit.transient_id, AwaitingPropagationStamp{deposit, 250});
  };
  for (const bool propagation : {false, true}) {
    SCOPED_TRACE(propagation ? "propagation stamp" : "message stamp");
    const Hash32 searched = propagation ? id(3) : id(2);
    const Hash32 other = propagation ? id(2) : id(3);
    const Hash32 material = propagation ? *deposit.transient_id : id(2);
    auto search = endless_search(material);
    router.stamp_job = StampJob{material, search, propagation};
    EXPECT_EQ(withdraw_outbound_messages(router, {other}).size(), 1u);
    ASSERT_TRUE(router.stamp_job) << "another message's search goes on";
    EXPECT_EQ(router.stamp_job->search, search);
    EXPECT_EQ(withdraw_outbound_messages(router, {searched}).size(), 1u);
    EXPECT_FALSE(router.stamp_job);
    EXPECT_FALSE(search->wait().has_value()) << "the search stopped without a stamp";
    put_back();
  }

  const auto withdrawn = withdraw_outbound_messages(router, {id(0), id(1), id(2), id(3), id(4)});
  std::vector<Hash32> ids;
  for (const auto& m : withdrawn) ids.push_back(*m.hash);
  std::ranges::sort(ids);
  std::vector<Hash32> expected = {id(0), id(1), id(2), id(3), id(4)};
  std::ranges::sort(expected);
  EXPECT_EQ(ids, expected);
  const auto sent = std::ranges::find_if(withdrawn, [&](const LxmfMessage& m) { return *m.hash == id(1); });
  EXPECT_EQ(sent->state, kMessageStateSent) << "each comes back as it was";
  ASSERT_EQ(router.pending_outbound.size(), 1u);
  EXPECT_EQ(router.pending_outbound.front().hash, id(5));
  EXPECT_TRUE(router.deferred_stamps.empty());
  EXPECT_TRUE(router.deferred_propagation_stamps.empty());
  EXPECT_TRUE(router.propagation_stamp_failures.empty());
  EXPECT_TRUE(withdraw_outbound_messages(router, {id(0)}).empty()) << "nothing is left to take";
}

}  // namespace
}  // namespace lxmf::router_test
