#include "corvanta-commands/commands/interfaces/auto_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;
using rns::iface::AutoInterfaceEvent;

AutoInterfaceEvent carrier(std::string nic, bool ok) {
  return {AutoInterfaceEvent::CarrierState{.interface_name = "Lan", .nic = std::move(nic), .reason = "carrier", .ok = ok}};
}

class AutoEventRelay : public ::testing::Test {
 protected:
  std::vector<json> relayed() {
    std::vector<json> out;
    for (const auto& e : fx_.emitter().events())
      if (e.name.starts_with("auto_")) out.push_back(json{{"event", e.name}, {"payload", e.payload}});
    return out;
  }
  harness::RuntimeFixture fx_;
};

TEST_F(AutoEventRelay, ReportsSentAfterTheSubscriptionBecomeEventsInOrder) {
  auto [tx, unused] = base::broadcast<AutoInterfaceEvent>(8);
  tx.send(carrier("early", false));  // before the relay: never seen
  base::ShutdownSignal stop;
  auto relay = fx_.start(relay_auto_interface_events_from(fx_.state_ptr(), tx.subscribe(), stop));
  tx.send(carrier("veth0", false));
  tx.send(carrier("veth0", true));
  tx.send({AutoInterfaceEvent::Unavailable{.interface_name = "Lan", .nic = "wlan0", .reason = "Operation not permitted"}});
  ASSERT_TRUE(fx_.run_until([&] { return relayed().size() == 3; }));
  const std::vector<json> expected = {
      {{"event", "auto_carrier_state"},
       {"payload", {{"interface", "Lan"}, {"nic", "veth0"}, {"ok", false}, {"reason", "carrier"}, {"platform", "linux"}}}},
      {{"event", "auto_carrier_state"},
       {"payload", {{"interface", "Lan"}, {"nic", "veth0"}, {"ok", true}, {"reason", "carrier"}, {"platform", "linux"}}}},
      {{"event", "auto_unavailable"},
       {"payload", {{"interface", "Lan"}, {"nic", "wlan0"}, {"reason", "Operation not permitted"}, {"platform", "linux"}}}},
  };
  EXPECT_EQ(relayed(), expected);
  stop.trigger();
  ASSERT_TRUE(fx_.run_until([&] { return relay.ready(); })) << "the relay ends with the runtime";
}

TEST_F(AutoEventRelay, ARelayThatFellBehindSkipsTheLostReportsAndGoesOn) {
  auto [tx, rx] = base::broadcast<AutoInterfaceEvent>(2);
  for (int i = 0; i < 5; ++i) tx.send(carrier("nic" + std::to_string(i), true));  // 0..2 lost, 3 and 4 kept
  auto relay = fx_.start(relay_auto_interface_events_from(fx_.state_ptr(), std::move(rx), base::ShutdownSignal()));
  ASSERT_TRUE(fx_.run_until([&] { return relayed().size() == 2; }));
  tx.send(carrier("nic5", false));
  ASSERT_TRUE(fx_.run_until([&] { return relayed().size() == 3; }));
  std::vector<std::string> nics;
  for (const auto& e : relayed()) nics.push_back(e["payload"]["nic"]);
  EXPECT_EQ(nics, (std::vector<std::string>{"nic3", "nic4", "nic5"}));
  { auto closing = std::move(tx); }  // every sender gone: the relay ends
  ASSERT_TRUE(fx_.run_until([&] { return relay.ready(); }));
}

}  // namespace
}  // namespace corvanta::commands
