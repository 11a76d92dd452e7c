/*
 * Fills stores with announces whose hashes are built from a letter and a number, then compares
 * what is left with expected counts. The first tests drive a single HeldStore through hold,
 * take_next and trim_to. The later ones spread stores over the interfaces of a TransportState and
 * call trim_held_announces. A letter stands for an identity, so an expected result reads as a
 * letter and how many it holds.
 */
#include "rns-transport/ingress/held_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rns-transport/actor/actor_testing.hpp"

namespace rns::transport {
namespace held_store_test {

base::Hash16 source(char name) {
  base::Hash16 h{};
  h[0] = static_cast<uint8_t>(name);
  return h;
}

// A held announce of `identity`'s, the `n`th of its destinations.
HeldAnnounce of(char identity, uint32_t n, uint8_t hops = 2) {
  base::Hash16 destination{};
  destination[0] = static_cast<uint8_t>(identity);
  // Two bytes of n keep destinations apart up to 65535; the letter in front keeps those of
  // different identities apart.
  destination[1] = static_cast<uint8_t>(n);
  destination[2] = static_cast<uint8_t>(n >> 8);
  destination[3] = 1;
  return HeldAnnounce{base::Bytes(base::ByteVec{hops}), destination, 1, hops, source(identity)};
}

// Identities holding nothing are left out, so an expected map names just the sources that remain.
std::map<char, size_t> counts(const HeldStore& store, const std::string& identities) {
  std::map<char, size_t> out;
  for (char c : identities) {
    if (store.held_by(source(c)) > 0) out[c] = store.held_by(source(c));
  }
  return out;
}

// What a store holds after one more arrival: room is taken from the source holding the most,
// counting the arrival in.
TEST(HeldStore, AFullStoreTakesRoomFromTheSourceHoldingTheMost) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<std::pair<char, size_t>> before;  // in the order held, hops 2
    char arrival;
    uint8_t arrival_hops;
    std::map<char, size_t> after;
    // Needed beside the counts: A keeps 3 both when its arrival is refused and when the arrival
    // pushes out A's worst.
    bool arrival_held;
  };
  // In the tied case B would reach 3 against A's 2, so B must give, and at equal hops the arrival
  // itself is refused. In the last case D would have 1, no more than the others, so A, first in
  // turn, loses its one entry.
  const Case cases[] = {
      {"room left", 10, {{'A', 3}}, 'B', 2, {{'A', 3}, {'B', 1}}, true},
      {"a newcomer takes the loudest's room", 4, {{'A', 3}, {'B', 1}}, 'C', 2, {{'A', 2}, {'B', 1}, {'C', 1}}, true},
      {"the loudest's own arrival goes", 4, {{'A', 3}, {'B', 1}}, 'A', 2, {{'A', 3}, {'B', 1}}, false},
      {"unless it has fewer hops than its worst", 4, {{'A', 3}, {'B', 1}}, 'A', 1, {{'A', 3}, {'B', 1}}, true},
      {"equal sources: the first in turn gives", 4, {{'A', 2}, {'B', 2}}, 'C', 2, {{'A', 1}, {'B', 2}, {'C', 1}}, true},
      {"tied with the loudest, the arrival's own goes", 4, {{'A', 2}, {'B', 2}}, 'B', 2, {{'A', 2}, {'B', 2}}, false},
      {"one each: the longest waiting goes", 3, {{'A', 1}, {'B', 1}, {'C', 1}}, 'D', 2,
       {{'B', 1}, {'C', 1}, {'D', 1}}, true},
  };
  for (const Case& c : cases) {
    HeldStore store;
    std::map<char, uint32_t> next;
    for (const auto& [identity, count] : c.before) {
      for (size_t i = 0; i < count; ++i) store.hold(of(identity, next[identity]++), c.capacity);
    }
    // Number 1000 is beyond those used to fill the store, so the arrival is a new destination and
    // not a replacement.
    const HeldAnnounce arrival = of(c.arrival, 1000, c.arrival_hops);
    store.hold(arrival, c.capacity);
    EXPECT_EQ(counts(store, "ABCD"), c.after) << c.name;
    EXPECT_EQ(store.contains(arrival.destination_hash), c.arrival_held) << c.name;
    EXPECT_LE(store.size(), c.capacity) << c.name;
  }
}

TEST(HeldStore, SourcesAreServedInTurnEachFewestHopsFirst) {
  HeldStore store;
  store.hold(of('A', 0, 3), 16);
  store.hold(of('A', 1, 1), 16);
  store.hold(of('B', 0, 5), 16);
  store.hold(of('A', 2, 2), 16);
  store.hold(of('C', 0, 4), 16);
  store.hold(of('A', 1, 6), 16);  // replaces A's second, now with the most hops
  ASSERT_EQ(store.size(), 5u);

  const auto all = [](const base::Hash16&) { return true; };
  std::vector<std::pair<char, uint8_t>> order;
  while (auto next = store.take_next(all)) order.emplace_back(static_cast<char>(next->identity[0]), next->hops);
  // A, B and C stand in that turn order. A gives its 2-hop entry and goes to the back, B and C
  // give their one each and leave, then A is served again with 3 and finally 6 hops.
  const std::vector<std::pair<char, uint8_t>> expected = {{'A', 2}, {'B', 5}, {'C', 4}, {'A', 3}, {'A', 6}};
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(store.loudest(), 0u);

  // A source passed over keeps its turn.
  store.hold(of('A', 0), 16);
  store.hold(of('B', 0), 16);
  const auto not_a = [](const base::Hash16& identity) { return identity != source('A'); };
  // A is first in turn but not admitted, so B is served. B is then gone, and the next call finds
  // nobody eligible although A still holds one.
  EXPECT_EQ(store.take_next(not_a)->identity, source('B'));
  EXPECT_FALSE(store.take_next(not_a));
  EXPECT_EQ(store.take_next(all)->identity, source('A'));
}

TEST(HeldStore, TrimTakesFromTheLoudestMostHopsFirst) {
  HeldStore store;
  for (uint32_t i = 0; i < 6; ++i) store.hold(of('A', i, static_cast<uint8_t>(1 + i)), 64);
  for (uint32_t i = 0; i < 3; ++i) store.hold(of('B', i), 64);
  // Nine entries go down to six: A loses those with 6, 5 and 4 hops, which brings it level with B
  // at 3.
  store.trim_to(6);
  EXPECT_EQ(counts(store, "AB"), (std::map<char, size_t>{{'A', 3}, {'B', 3}}));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(store.contains(of('A', i).destination_hash)) << "fewest hops stay";
}

// The node-wide bound, shared by remote host: one host's many connections count as one.
class HeldBudgetTest : public testing::ActorTest {
 protected:
  // Interface `id` (a connection of `host` to listener 9 when `host` is not empty) holding
  // `count` announces: `count` - `others` of one identity, `others` of another.
  void holding(uint64_t id, const std::string& host, size_t count, size_t others = 0) {
    InterfaceHandle& iface = add(id);
    if (!host.empty()) {
      // Grouping by host takes both a listener and a remote host; without them the interface
      // counts on its own.
      iface.listener_id = 9;
      iface.remote_host = host;
    }
    for (size_t i = 0; i < count; ++i) {
      HeldAnnounce held = of(i < others ? 'T' : 'S', static_cast<uint32_t>(i));
      held.destination_hash[4] = static_cast<uint8_t>(id);
      held.destination_hash[5] = static_cast<uint8_t>(id >> 8);
      // The capacity lies far above any count used here, so hold drops nothing and whatever goes
      // missing was taken by the trim.
      iface.ingress.ingress_held.hold(std::move(held), 100'000);
    }
  }
  size_t held(uint64_t id) const { return state.interfaces.at(id).ingress.ingress_held.size(); }
};

TEST_F(HeldBudgetTest, OneHostsManyConnectionsShareOneShareOfTheBound) {
  struct Interface {
    std::string host;
    size_t count;
    size_t kept;
  };
  struct Case {
    const char* name;
    size_t bound;
    std::vector<Interface> interfaces;
  };
  // The host has 20 * 60 = 1200 and the link 200, over the bound of 1000. The target is 900, the
  // link fits, and the host gets 700, which is 35 for each of its 20 connections.
  std::vector<Interface> one_host(20, Interface{"192.0.2.7", 60, 35});
  one_host.push_back(Interface{"", 200, 200});  // a mesh link
  // 200 and 40 make 240 against a bound of 200. The target of 180 leaves the larger host 140, or
  // 28 on each of five connections.
  std::vector<Interface> two_hosts(5, Interface{"192.0.2.7", 40, 28});
  two_hosts.push_back(Interface{"192.0.2.8", 40, 40});
  const Case cases[] = {
      {"twenty connections of one host beside a mesh link", 1000, one_host},
      {"two hosts: the one with more connections gives up", 200, two_hosts},
      {"interfaces under the level keep all", 100, {{"", 10, 10}, {"", 10, 10}, {"", 85, 70}}},
      {"under the bound nothing goes", 1000, {{"", 500, 500}, {"192.0.2.7", 500, 500}}},
      {"no bound", 0, {{"", 5000, 5000}}},
  };
  for (const Case& c : cases) {
    // The cases share one state, so the interfaces of the case before must go first.
    state.interfaces.clear();
    state.held_announce_budget = c.bound;
    for (size_t i = 0; i < c.interfaces.size(); ++i) holding(i + 1, c.interfaces[i].host, c.interfaces[i].count);
    trim_held_announces(state);
    for (size_t i = 0; i < c.interfaces.size(); ++i) {
      EXPECT_EQ(held(i + 1), c.interfaces[i].kept) << c.name << ", interface " << i + 1;
    }
  }
}

TEST_F(HeldBudgetTest, WithinAnInterfaceTheLoudestIdentityGivesUp) {
  // 120 are held against 100, so the target is 90. Interface 2 keeps its 20 and interface 1 is cut
  // to 70, all 30 coming from S, which still has 60 against T's 10.
  state.held_announce_budget = 100;
  holding(1, "", 100, 10);  // 90 of S, 10 of T
  holding(2, "", 20);
  trim_held_announces(state);
  const HeldStore& store = state.interfaces.at(1).ingress.ingress_held;
  EXPECT_EQ(store.size(), 70u);
  EXPECT_EQ(store.held_by(source('T')), 10u);
  EXPECT_EQ(held(2), 20u);
}

}  // namespace held_store_test
}  // namespace rns::transport
