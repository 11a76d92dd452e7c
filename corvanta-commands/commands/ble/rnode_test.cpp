#include "corvanta-commands/commands/ble/rnode.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvanta-commands/commands/ble/ble_commands.hpp"
#include "corvanta-commands/commands/interfaces/command_testing.hpp"
#include "corvanta-commands/commands/interfaces/lora.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "rns-interface/ble/rnode/context.hpp"

namespace corvanta::commands {
namespace rnode_test {
namespace {

using nlohmann::json;
using rns::transport::InterfaceStatRpcEntry;
namespace response = rns::transport::response;

const std::string kBase = "[reticulum]\n  share_instance = No\n\n[interfaces]\n";
const std::string kBleRadio = "  [[Radio]]\n    type = RNodeInterface\n    port = ble://AA:BB:CC:DD:EE:FF\n";

class BleRnodeCommandsTest : public interfaces_testing::InterfaceCommandTest {
 protected:
  BleRnodeCommandsTest() { fx_.state().bluetooth.value = &bluetooth_; }
  ~BleRnodeCommandsTest() override { fx_.state().bluetooth.value = nullptr; }

  Answer ble(const std::string& name, const json& args) { return ble_.call(name, args.dump()); }
  static json error(const char* code, const char* message) { return {{"code", code}, {"message", message}}; }
  // Runs the background tasks, the transport answering with `rows_`, until `operation` is done.
  json done_step(const std::string& operation, size_t count = 1) {
    const auto finished = [&] {
      size_t n = 0;
      for (const auto& s : steps(operation)) n += s["done"] == true;
      return n;
    };
    fx_.drive_until([&] {
      if (transport_) transport_->serve([this](const auto&) { return response::InterfaceStats{rows_}; });
      return finished() >= count;
    });
    return steps(operation).back();
  }
  std::vector<uint64_t> deregistered() { return transport_->deregistered(); }

  rns::iface::ble::BluetoothContext bluetooth_{{}, fx_.timers()};
  testing::CommandCaller ble_{fx_, ble_commands()};
  std::optional<commands::testing::FakeTransport> transport_;
  std::vector<InterfaceStatRpcEntry> rows_;
};

TEST_F(BleRnodeCommandsTest, BridgeRefusesBadValuesBeforeAnythingStarts) {
  struct Case {
    json args;
    const char* message;
    bool port_event;
  };
  const Case cases[] = {
      {{{"tcp_port", 0}}, "Invalid TCP bridge port", true},
      {json::array({0}), "Invalid TCP bridge port", true},
      {{{"tcp_port", 0}, {"mode", "sideways"}}, "Invalid RNode interface mode", false},
      {{{"tcp_port", 9}, {"frequency", (uint64_t{1} << 32) + 868000000}}, "Invalid radio frequency", false},
      {{{"tcp_port", 9}, {"bandwidth", 0}}, "Invalid radio bandwidth", false},
      {{{"tcp_port", 9}, {"spreading_factor", 13}}, "Invalid LoRa spreading factor", false},
      {{{"tcp_port", 9}, {"coding_rate", 4}}, "Invalid LoRa coding rate", false},
      {{{"tcp_port", 9}, {"tx_power", -1}}, "Invalid LoRa TX power", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    fx_.emitter().clear();
    const Answer answer = ble("ble_rnode_bridge_ready", {{"args", c.args}});
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(json::parse(answer.json), error("bad_request", c.message));
    const auto reported = steps("add_lora");
    ASSERT_EQ(reported.size(), c.port_event ? 1u : 0u);
    if (c.port_event) {
      EXPECT_EQ(reported[0]["step"], "Invalid TCP bridge port");
      EXPECT_EQ(reported[0]["error"], "port=0");
      EXPECT_EQ(reported[0]["done"], true);
    }
  }
  // Duplicate keys and wrong types never reach the command.
  for (const char* text : {R"({"args": {"tcp_port": 1, "tcp_port": 2}})", R"({"args": {"tcp_port": "x"}})",
                           R"({"args": {"tcp_port": 70000}})", R"({"args": {"tcp_port": 9, "name": 5}})"}) {
    const Answer answer = ble_.call("ble_rnode_bridge_ready", text);
    EXPECT_FALSE(answer.resolved) << text;
  }
  EXPECT_TRUE(steps("add_lora").empty());
}

TEST_F(BleRnodeCommandsTest, BridgeWithoutANodeSaysSoAndPublishes) {
  const Answer answer =
      ble("ble_rnode_bridge_ready", {{"args", {{"tcp_port", 4242}, {"name", std::string(500, 'n')}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}}));
  const auto last = done_step("add_lora");
  const auto all = steps("add_lora");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["step"], "BLE connected, initializing RNode...");
  EXPECT_EQ(all[0]["done"], false);
  EXPECT_EQ(last["step"], "BLE bridge ready but RNS not running.");
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_GE(fx_.emitter().count("hub_interfaces_update"), 1u);
}

TEST_F(BleRnodeCommandsTest, AirtimeLimitsOutsideAPercentAreDropped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(bridge_airtime_limit(std::nullopt), std::nullopt);
  EXPECT_EQ(bridge_airtime_limit(150.0), std::nullopt);
  EXPECT_EQ(bridge_airtime_limit(-1.0), std::nullopt);
  EXPECT_EQ(bridge_airtime_limit(nan), std::nullopt);
  EXPECT_EQ(bridge_airtime_limit(-0.0), 0.0f);
  EXPECT_FALSE(std::signbit(*bridge_airtime_limit(-0.0)));
  EXPECT_EQ(bridge_airtime_limit(100.0), 100.0f);
  EXPECT_EQ(bridge_airtime_limit(2.5), 2.5f);
}

TEST_F(BleRnodeCommandsTest, DisconnectActsOnlyOnABluetoothRadio) {
  const auto configured = dir();
  transport_.emplace(fx_.state());
  {
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value->config_dir = configured;
  }
  write_config(kBase + kBleRadio + interfaces_testing::client_section("Net", "10.0.0.1", 4242));
  // A TCP connection called "Radio" runs first, then the Bluetooth radio; "Net" is no radio.
  rows_ = {{.id = 3, .name = "Radio"}, {.id = 7, .name = "Radio"}, {.id = 5, .name = "Net"}};
  auto running = bluetooth_.register_stop_flag(7);

  ASSERT_TRUE(ble("disconnect_ble_rnode", {{"name", " Net "}}).resolved);
  auto step = done_step("disconnect_ble_rnode");
  EXPECT_EQ(step["step"], "Disconnect failed");
  EXPECT_EQ(step["error"], "Config write error");
  EXPECT_TRUE(deregistered().empty());
  EXPECT_TRUE(interfaces_testing::section_value(*config(), "Net", "target_host"));

  ASSERT_TRUE(ble("disconnect_ble_rnode", {{"name", "Radio"}}).resolved);
  step = done_step("disconnect_ble_rnode", 2);
  EXPECT_EQ(step["step"], "BLE LoRa disconnected");
  EXPECT_EQ(deregistered(), std::vector<uint64_t>{7});
  EXPECT_FALSE(running->load());
  EXPECT_FALSE(interfaces_testing::section_value(*config(), "Radio", "port"));
  EXPECT_TRUE(interfaces_testing::section_value(*config(), "Net", "target_host"));

  ASSERT_TRUE(ble("disconnect_ble_rnode", {{"name", "   "}}).resolved);
  EXPECT_EQ(done_step("disconnect_ble_rnode", 3)["step"], "Disconnect failed");
  EXPECT_GE(fx_.emitter().count("hub_interfaces_update"), 3u);
}

TEST_F(BleRnodeCommandsTest, CancelRemovesTheSectionOnlyOfAPendingConnect) {
  const Answer refused = ble("cancel_ble_connect", {{"name", "  "}});
  EXPECT_EQ(json::parse(refused.json), error("bad_request", "name required"));

  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    write_config(kBase + kBleRadio);
    {
      // The set is the process's: other tests may have left the name in it.
      std::lock_guard lock(pending_ble_connects().mutex);
      if (pending)
        pending_ble_connects().names.insert("Radio");
      else
        pending_ble_connects().names.erase("Radio");
    }
    ASSERT_TRUE(ble("cancel_ble_connect", {{"name", "Radio"}}).resolved);
    const auto step = done_step("add_lora", pending ? 2 : 1);
    EXPECT_EQ(step["step"], "BLE connect for 'Radio' cancelled.");
    EXPECT_EQ(step["error"], "cancelled");
    EXPECT_EQ(interfaces_testing::section_value(*config(), "Radio", "port").has_value(), !pending);
    std::lock_guard lock(pending_ble_connects().mutex);
    EXPECT_FALSE(pending_ble_connects().names.contains("Radio"));
  }
}

TEST_F(BleRnodeCommandsTest, PasskeyWithoutAPairingIsRefused) {
  for (const json& passkey : {json(123456), json(0), json(4294967295u)}) {
    const Answer answer = ble("submit_ble_rnode_passkey", {{"passkey", passkey}});
    EXPECT_EQ(json::parse(answer.json), error("not_found", "No BLE pairing in progress"));
  }
  EXPECT_FALSE(ble("submit_ble_rnode_passkey", {{"passkey", -1}}).resolved);
  EXPECT_FALSE(ble("submit_ble_rnode_passkey", {{"passkey", "123456"}}).resolved);
  const Answer cancelled = ble("cancel_ble_rnode_pairing", json::object());
  EXPECT_EQ(json::parse(cancelled.json), (json{{"ok", true}}));
}

}  // namespace
}  // namespace rnode_test
}  // namespace corvanta::commands
