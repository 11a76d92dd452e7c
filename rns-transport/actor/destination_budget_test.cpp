#include "rns-transport/actor/destination_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rns-identity/destination.hpp"
#include "rns-transport/actor/inbound_testing.hpp"
#include "rns-transport/actor/maintenance.hpp"

namespace rns::transport {
namespace destination_budget_test {

using testing::Announcer;
using testing::kStart;

class DestinationBudgetTest : public testing::InboundTest {
 protected:
  DestinationBudgetTest() {
    // Ten thousand announces' worth of records would cost more than the announces.
    for (const char* target : {"rns_transport::actor::inbound", "rns_transport::actor::maintenance"}) {
      base::log::set_level(target, base::log::Level::off);
    }
    InterfaceHandle& hub = add(1);  // towards a public hub, where clients come and go
    hub.ingress.ingress_control = false;
    hub.announce_rate_target = 3600.0;
    hub.announce_rate_grace = 5;
    state.transport_enabled = true;
    state.transport_identity_hash = testing::hash16(0xEE);
    state.destination_budget = kBudget;
  }

  bool within_budget() const {
    return state.path_table.size() <= kBudget && state.known_destinations.size() <= kBudget &&
           state.rate_table.size() <= kBudget;
  }

  static constexpr size_t kBudget = 1'000;
};

// Ten thousand clients within the hour the rate entries live, each announcing once and never
// heard again.
TEST_F(DestinationBudgetTest, ClientsThatComeAndGoLeaveTheNodeWithinItsBudget) {
  constexpr size_t kClients = 10'000;
  // One destination heard at the start and used all along, one blocked for announcing too
  // often, one the user retained.
  Announcer used;
  Announcer blocked;
  Announcer retained;
  for (const Announcer* a : {&used, &blocked, &retained}) receive(a->announce(kStart), 1);
  state.rate_table.at(blocked.dest).blocked_until = kStart + 10 * 3600.0;
  state.known_destinations.at(retained.dest).retained = true;

  std::vector<Hash16> clients;
  clients.reserve(kClients);
  bool always_within = true;
  // Distinct destinations of one identity: a key pair per client would cost more than the rest.
  Announcer client;
  for (size_t i = 0; i < kClients; ++i) {
    client.name = "corvanta.client.n" + std::to_string(i);
    client.dest = identity::destination_hash(client.name, client.id.hash());
    clients.push_back(client.dest);
    receive(client.announce(clock->now_timestamp()), 1);
    state.known_destinations.at(used.dest).last_used = clock->now_timestamp();
    clock->advance_seconds(0.3);
    if (i % 16 == 0) run_maintenance_pass(state);
    always_within = always_within && within_budget();
  }
  EXPECT_TRUE(always_within);
  EXPECT_TRUE(within_budget()) << state.path_table.size() << " paths, " << state.known_destinations.size()
                               << " known, " << state.rate_table.size() << " rate entries";

  // The newest keep everything they had; the long gone are dropped first.
  for (size_t i = kClients - kBudget * 8 / 10; i < kClients; ++i) {
    ASSERT_TRUE(state.path_table.contains(clients[i])) << i;
    ASSERT_TRUE(state.known_destinations.contains(clients[i])) << i;
  }
  EXPECT_FALSE(state.path_table.contains(clients[0]));
  EXPECT_FALSE(state.known_destinations.contains(clients[0]));
  EXPECT_TRUE(state.path_table.contains(used.dest));
  EXPECT_TRUE(state.known_destinations.contains(used.dest));
  EXPECT_TRUE(state.known_destinations.contains(retained.dest));
  ASSERT_TRUE(state.rate_table.contains(blocked.dest));
  EXPECT_EQ(state.rate_table.at(blocked.dest).blocked_until, kStart + 10 * 3600.0);
}

// Within the budget nothing is dropped, whatever its age.
TEST_F(DestinationBudgetTest, TablesWithinTheirBudgetAreLeftAlone) {
  std::vector<Announcer> clients(20);
  for (const Announcer& client : clients) receive(client.announce(kStart), 1);
  clock->advance_seconds(5 * 86'400.0);
  enforce_destination_budget(state);
  for (const Announcer& client : clients) {
    EXPECT_TRUE(state.path_table.contains(client.dest));
    EXPECT_TRUE(state.known_destinations.contains(client.dest));
  }
}

}  // namespace destination_budget_test
}  // namespace rns::transport
