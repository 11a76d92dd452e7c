// The command layer's shared services against a real transport actor of the harness network
// standing behind a runtime's instance slot: a block made through the actor shows in the
// blackhole list, and the identity behind a destination comes from the actor's announces.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/sync/task.hpp"
#include "corvanta-commands/commands/shared/blackholes.hpp"
#include "corvanta-commands/commands/shared/identity_hydration.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace command_services_test {
namespace {

using rns::harness::Node;
using rns::harness::TestNetwork;
namespace request = rns::transport::request;
namespace response = rns::transport::response;

class CommandServicesScenario : public ::testing::Test {
 protected:
  CommandServicesScenario() {
    net.connect(b, t);
    corvanta::commands::testing::put_instance(fx.state(), t.inbox());
  }

  // Runs `task` on the network's loop (database steps on the fixture's blocking pool).
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    base::spawn(net.executor(), [out, t = std::move(task)]() mutable -> asio::awaitable<void> {
      *out = co_await std::move(t);
    });
    EXPECT_TRUE(net.run_until([&] { return out->has_value(); }));
    return std::move(**out);
  }

  TestNetwork net;  // first: the runtime's tasks run on its loop and time
  Node& t = net.add_node("t");
  Node& b = net.add_node("b");
  corvanta::harness::RuntimeFixture fx{{.executor = net.executor(), .timers = &net.timers()}};
};

TEST_F(CommandServicesScenario, ABlockMadeThroughTheTransportShowsInTheBlackholeList) {
  base::Hash16 blocked{};
  blocked[0] = 0x05;
  auto made = run(corvanta::commands::query_transport(
      fx.state_ptr(), request::BlackholeIdentity{blocked, 3600.0, rns::transport::BlackholeReason::Manual,
                                                 std::string("blocked by you")}));
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::holds_alternative<response::Ok>(*made));

  const auto entries = run(corvanta::commands::collect_blackholes(fx.state_ptr()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["hash"], base::to_hex(blocked));
  EXPECT_EQ(entries[0]["reason"], "blocked by you");
  EXPECT_EQ(entries[0]["verified"], false) << "no announce of that identity was heard";
  EXPECT_NEAR(entries[0]["expires_in"].get<double>(), 3600.0, 1.0);
}

TEST_F(CommandServicesScenario, TheIdentityBehindADestinationComesFromTheTransportsAnnounces) {
  auto& dest = b.add_destination("lxmf.delivery");
  b.announce(dest);
  net.advance(std::chrono::seconds(2));
  const auto found = run(corvanta::commands::resolve_identity_hash_for_dest(
      fx.state_ptr(), base::to_hex(dest.hash()), dest.hash()));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dest.identity->hash());
}

}  // namespace
}  // namespace command_services_test
