#include "rns-transport/actor/destination_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/host_key.hpp"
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

// One key pair announcing many names, through the interface the real endpoints use too, faster
// than anyone else: the budget trims the flood's identity, not the destinations heard before
// it. One of the flood's own destinations that carries traffic outlasts its siblings.
TEST_F(DestinationBudgetTest, OneIdentityFloodingManyNamesTakesNoOtherPath) {
  add(2);  // where traffic for the flood's destination comes from
  std::vector<Announcer> real(20);
  for (const Announcer& endpoint : real) receive(endpoint.announce(kStart), 1);

  Announcer flood;
  std::vector<Hash16> flooded;
  const base::ByteVec traffic_fill(8, 0x5A);
  for (size_t i = 0; i < 5 * kBudget; ++i) {
    flood.name = "corvanta.flood.n" + std::to_string(i);
    flood.dest = identity::destination_hash(flood.name, flood.id.hash());
    flooded.push_back(flood.dest);
    receive(flood.announce(clock->now_timestamp()), 1);
    // Traffic to the first flooded destination, routed through this node.
    if (i % 100 == 0) {
      receive(testing::make_packet({.dest = flooded[0], .transport_id = state.transport_identity_hash}), 2);
    }
    clock->advance_seconds(0.05);
    if (i % 16 == 0) run_maintenance_pass(state);
    ASSERT_TRUE(within_budget()) << i;
  }
  for (const Announcer& endpoint : real) {
    EXPECT_TRUE(state.path_table.contains(endpoint.dest));
    EXPECT_TRUE(state.known_destinations.contains(endpoint.dest));
  }
  EXPECT_TRUE(state.path_table.contains(flooded[0]));
  EXPECT_FALSE(state.path_table.contains(flooded[1]));
  EXPECT_TRUE(state.path_table.contains(flooded.back()));
}

// How one hostile host's connections come in: a name for the case and each one's address.
struct HostileHost {
  const char* name;
  std::string (*address)(uint64_t connection);
};

class OneHostFloodTest : public DestinationBudgetTest, public ::testing::WithParamInterface<HostileHost> {};

// Many key pairs over many connections that one host opened to a listener: each connection
// holds little, together they are one source and give way first. Without the grouping the
// trim would take the oldest paths, the real endpoints'. A host is what its listener names it
// (base::host_key): one IPv4 address, however written, or one IPv6 /64.
TEST_P(OneHostFloodTest, ConnectionsFromOneHostCountAsOneSource) {
  constexpr uint64_t kListener = 100;
  constexpr uint64_t kConnections = 40;
  const auto accepted = [&](uint64_t id, const std::string& address) {
    InterfaceHandle& connection = add(id);
    connection.accepted_peer = true;
    connection.listener_id = kListener;
    connection.remote_host = base::host_key(address);
    connection.ingress.ingress_control = false;
  };
  std::vector<Announcer> real(20);
  for (uint64_t i = 0; i < real.size(); ++i) {
    accepted(200 + i, i % 2 ? "203.0.113." + std::to_string(i + 1) : "2001:db8:" + std::to_string(i + 1) + "::1");
    receive(real[i].announce(kStart), 200 + i);
  }
  for (uint64_t i = 0; i < kConnections; ++i) accepted(300 + i, GetParam().address(i));

  for (size_t i = 0; i < kBudget + kBudget / 4; ++i) {
    const Announcer client;
    receive(client.announce(clock->now_timestamp()), 300 + i % kConnections);
    clock->advance_seconds(0.5);
    if (i % 16 == 0) run_maintenance_pass(state);
  }
  EXPECT_TRUE(within_budget());
  EXPECT_LT(state.path_table.size(), kBudget);  // the budget did trim
  for (const Announcer& endpoint : real) EXPECT_TRUE(state.path_table.contains(endpoint.dest));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, OneHostFloodTest,
    ::testing::Values(
        HostileHost{"OneIpv4Address", [](uint64_t) { return std::string("198.51.100.7"); }},
        HostileHost{"OneIpv4AddressPartlyMapped",
                    [](uint64_t i) { return std::string(i % 2 ? "::ffff:198.51.100.7" : "198.51.100.7"); }},
        HostileHost{"FortyAddressesOfOneIpv6Slash64",
                    [](uint64_t i) { return "2001:db8:7:7:" + std::to_string(i + 1) + "::" + std::to_string(i + 100); }}),
    [](const ::testing::TestParamInfo<HostileHost>& info) { return std::string(info.param.name); });

// Tunnel paths count against the budget, each tunnel a source of its own; a restore fills
// only the room the path table has.
TEST_F(DestinationBudgetTest, TunnelPathsStayWithinTheBudget) {
  const auto tunnel_id = [](uint8_t n) { return testing::hash32(n); };
  for (uint8_t n = 1; n <= 3; ++n) state.tunnel_table[tunnel_id(n)] = TunnelEntry{tunnel_id(n), 1, {}, kStart + 3600.0};
  Announcer flood;
  for (size_t i = 0; i < 2 * kBudget; ++i) {
    flood.name = "corvanta.flood.n" + std::to_string(i);
    flood.dest = identity::destination_hash(flood.name, flood.id.hash());
    receive(flood.announce(clock->now_timestamp()), 1);
    clock->advance_seconds(0.05);
  }
  size_t held = 0;
  for (const auto& [id, tunnel] : state.tunnel_table) {
    held += tunnel.paths.size();
    EXPECT_GT(tunnel.paths.size(), kBudget / 10) << "each tunnel keeps a share";
  }
  EXPECT_LE(held, kBudget);
}

}  // namespace destination_budget_test
}  // namespace rns::transport
