// Two corvanta-node processes, each with a Bluetooth RNode behind a fake BlueZ on a bus of its
// own whose NUS device relays to a radio of the simulator program, both radios on one channel:
// one node names its radio ("ble://RNode A", bonded on first use), the other takes the first
// RNode it finds ("ble://"). A's announce reaches B, and a runtime on each node sends a message
// over a link that crosses the radios.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_data_dir.hpp"

namespace ble_rnode_process_test {
namespace {

namespace fs = std::filesystem;
using corvanta::harness::field_of;
using corvanta::harness::NodeProcess;
using corvanta::harness::tcp_client;
using corvanta::harness::tcp_server;
using rns::iface::ble::testing::FakeBluez;
using namespace std::chrono_literals;

// Sanitized processes on a loaded machine: start-up, the bus round trips of a scan and a
// connect, a first bond with its pause, and the radio's configuration.
constexpr std::chrono::milliseconds kRadioLimit = 120s;
// A first message waits for the peer's announce, a path and a link, each crossing the radios.
constexpr std::chrono::milliseconds kFirstContact = 150s;

std::string devices_json(std::string_view entries) { return "[" + std::string(entries) + "]"; }

// A node: a transport node with its radio and a TCP server for its runtime, on the bus of its
// fake BlueZ. A wide channel and a high announce cap: the runtimes' announces would otherwise
// wait tens of seconds each for their share of a slow radio.
struct Side {
  Side(const FakeBluez& bluez, std::string_view device, std::vector<std::string> args)
      : local_port(corvanta::harness::free_port()),
        node("  share_instance = No\n  enable_transport = Yes\n",
             "  [[Radio]]\n    type = RNodeInterface\n    port = " + std::string(device) +
                 "\n    frequency = 868000000\n    bandwidth = 500000\n    txpower = 7\n"
                 "    spreadingfactor = 7\n    codingrate = 5\n    announce_cap = 50\n" +
                 tcp_server("Local", local_port),
             std::move(args), {"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + bluez.address()}) {}

  uint16_t local_port;
  NodeProcess node;
};

// A messenger runtime (the runtime node tool) on its own data directory, a TCP client of a node.
struct Messenger {
  Messenger(const fs::path& dir, uint16_t node_port) : root(dir) {
    auto made = corvanta::harness::prepare_runtime_data_dir(root / "data", identity);
    EXPECT_TRUE(made) << made.error();
    fs::create_directories(root / "config");
    const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" + tcp_client("Node", node_port);
    EXPECT_TRUE(base::write_private_file(root / "config" / "config", base::as_span(config)));
  }
  std::vector<std::string> args() const {
    return {"--data-dir", (root / "data").string(), "--config", (root / "config").string()};
  }

  fs::path root;
  rns::identity::Identity identity = rns::identity::identity_generate();
  std::string delivery = base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
  std::optional<NodeProcess> tool;
};

void expect_clean_stop(NodeProcess& node) {
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

TEST(BleRNodeProcesses, NodesOnBluetoothRNodesHearEachOtherAndCarryALink) {
  base::TempDir dir("ble_rnode_process");
  NodeProcess sim(NodeProcess::Program{TOOL_RNODE_SIM_PATH}, {"tcp"});
  const auto listening = sim.wait_for_line({"tcp "});
  ASSERT_TRUE(listening) << sim.log();
  const std::string radio_port = listening->substr(4);

  // A's radio is found by its name, next to a device that is no radio, and bonds first; B's
  // is the first RNode after a device with other services.
  const FakeBluez bluez_a(FAKE_BLUEZ_PATH,
                          devices_json(R"({"address": "AA:00:00:00:00:01", "name": "Speaker",
                                           "uuids": ["0000180f-0000-1000-8000-00805f9b34fb"]},
                                          {"address": "AA:00:00:00:00:02", "name": "RNode A", "nus": true,
                                           "radio_port": )" + radio_port + "}"),
                          dir.path());
  const FakeBluez bluez_b(FAKE_BLUEZ_PATH,
                          devices_json(R"({"address": "BB:00:00:00:00:01", "name": "Headset",
                                           "uuids": ["0000110b-0000-1000-8000-00805f9b34fb"]},
                                          {"address": "BB:00:00:00:00:02", "name": "RNode B", "nus": true,
                                           "paired": true, "uuids": ["6e400001-b5a3-f393-e0a9-e50e24dcca9e"],
                                           "radio_port": )" + radio_port + "}"),
                          dir.path());
  ASSERT_TRUE(bluez_a.ready() && bluez_b.ready());

  Side a(bluez_a, "ble://RNode A", {"--announce", "corvanta.test.a"});
  ASSERT_TRUE(a.node.wait_for_line({"BLE RNode connection established", "name=Radio"}, kRadioLimit)) << a.node.log();
  EXPECT_TRUE(a.node.wait_for_line({"[ble] resolve matched by name: RNode A"}, 0ms)) << a.node.log();
  EXPECT_TRUE(a.node.wait_for_line({"fresh bond complete"}, 0ms)) << a.node.log();
  const auto announced = a.node.wait_for_line({"test destination announced"});
  ASSERT_TRUE(announced) << a.node.log();
  const std::string a_dest = field_of(*announced, "dest");

  Side b(bluez_b, "ble://", {"--announce", "corvanta.test.b", "--request-path", a_dest});
  ASSERT_TRUE(b.node.wait_for_line({"BLE RNode connection established", "name=Radio"}, kRadioLimit)) << b.node.log();
  EXPECT_TRUE(b.node.wait_for_line({"[ble] resolved peripheral", "BB_00_00_00_00_02"}, 0ms)) << b.node.log();
  EXPECT_FALSE(b.node.wait_for_line({"fresh bond complete"}, 0ms)) << b.node.log();

  // A's announce reaches B over the radios, one hop away.
  EXPECT_TRUE(b.node.wait_for_line({"announce received", "dest=" + a_dest, "hops=1"}, kRadioLimit)) << b.node.log();

  // A runtime on each node: A's message to B goes over a link across the radios.
  Messenger to_a(dir.path() / "a", a.local_port);
  Messenger to_b(dir.path() / "b", b.local_port);
  for (Messenger* m : {&to_b, &to_a}) m->tool.emplace(NodeProcess::Program{TOOL_RUNTIME_NODE_PATH}, m->args());
  for (Messenger* m : {&to_b, &to_a})
    ASSERT_TRUE(m->tool->wait_for_line({R"("event":"system_status")", R"("status":"ready")"})) << m->tool->log();
  ASSERT_TRUE(to_a.tool->write_line("send " + to_b.delivery + " over the radios"));
  ASSERT_TRUE(to_a.tool->wait_for_line({R"({"command":"send","id":")"})) << to_a.tool->log();
  ASSERT_TRUE(to_b.tool->wait_for_line({"link activated via LRRTT"}, kFirstContact))
      << to_a.tool->log() << to_b.tool->log() << a.node.log() << b.node.log();
  EXPECT_TRUE(to_b.tool->wait_for_line({"inbound LXMF message received", "source=link"})) << to_b.tool->log();
  EXPECT_TRUE(to_b.tool->wait_for_line({R"("event":"lxmf_message")", "over the radios"})) << to_b.tool->log();

  for (Messenger* m : {&to_a, &to_b}) ASSERT_TRUE(m->tool->write_line("quit"));
  for (Messenger* m : {&to_a, &to_b}) EXPECT_EQ(m->tool->wait_exit(), 0) << m->tool->log();
  expect_clean_stop(b.node);
  expect_clean_stop(a.node);
}

}  // namespace
}  // namespace ble_rnode_process_test
