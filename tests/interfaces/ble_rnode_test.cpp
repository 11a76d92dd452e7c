// Bluetooth RNodes between two transport actors over the simulated air: native bridges pointed
// straight at a simulated radio's TCP port, and Bluetooth RNode interfaces reaching their radio
// through a fake BlueZ each, on buses of their own, whose NUS devices relay to the simulator.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/temp_dir_testing.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "rns-interface/ble/rnode/interface.hpp"
#include "rns-interface/ble/rnode/native_bridge.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/live.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/packets.hpp"
#include "tests/harness/rnode_sim.hpp"

namespace rns::harness {
namespace ble_rnode_test {
namespace {

using namespace std::chrono_literals;
using base::ByteVec;
using transport::InboundPacket;

// Announces both ways, then one data packet each way.
void exchange(TestNetwork& net, Node& a, Node& b, Endpoint& dest_a, Endpoint& dest_b,
              const std::function<void()>& tick) {
  // Both watches are opened before either node announces, so no announce can come before its
  // watcher. Each node announces just once here, so a missed one would leave the waits below to
  // run out.
  auto heard_by_b = b.watch_announces();
  auto heard_by_a = a.watch_announces();
  a.announce(dest_a);
  b.announce(dest_b);
  // A failed ASSERT returns from this function only, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_TRUE(net.run_until([&] { tick(); return heard_by_b.try_recv().has_value(); }, 30s));
  ASSERT_TRUE(net.run_until([&] { tick(); return heard_by_a.try_recv().has_value(); }, 30s));
  const ByteVec to_a{'t', 'o', ' ', 'a'};
  const ByteVec to_b{'t', 'o', ' ', 'b'};
  b.send_packet(data_packet(dest_a.hash(), to_a));
  a.send_packet(data_packet(dest_b.hash(), to_b));
  // These vectors outlive the single polls: the two packets may come in different polls, and a
  // packet taken in one that still answers false has to be kept for the checks after the wait.
  std::vector<InboundPacket> at_a, at_b;
  ASSERT_TRUE(net.run_until(
      [&] {
        tick();
        for (auto& p : dest_a.take<InboundPacket>()) at_a.push_back(std::move(p));
        for (auto& p : dest_b.take<InboundPacket>()) at_b.push_back(std::move(p));
        return !at_a.empty() && !at_b.empty();
      },
      30s));
  // Index 0 exists on both sides, since the wait above ends the function unless each vector holds
  // a packet.
  EXPECT_EQ(ByteVec(payload_of(at_a[0].raw).begin(), payload_of(at_a[0].raw).end()), to_a);
  EXPECT_EQ(ByteVec(payload_of(at_b[0].raw).begin(), payload_of(at_b[0].raw).end()), to_b);
}

// Both openers fail with an error, so a context built from this hands out no Bluetooth manager or
// session. Traffic in the test that uses it has to go through the TCP port given to the bridges.
iface::ble::BleClientFactory no_client() {
  return {.open_manager = []() -> asio::awaitable<iface::ble::ClientResult<iface::ble::BleManagerPtr>> {
            co_return std::unexpected(std::string("none"));
          },
          .open_session = []() -> asio::awaitable<iface::ble::ClientResult<iface::ble::BluezSessionPtr>> {
            co_return std::unexpected(std::string("none"));
          }};
}

TEST(BleRNodeNetwork, NativeBridgesCarryAnnouncesAndDataBothWays) {
  TestNetwork net;
  LiveInterfaces live{net};
  RNodeSimulator sim;
  // The context runs on the network's timers, so the tick below moves its waits together with
  // those of the nodes.
  iface::ble::BluetoothContext context(no_client(), net.timers());
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Endpoint& dest_a = a.add_destination("harness.ble.a");
  Endpoint& dest_b = b.add_destination("harness.ble.b");
  const uint16_t port = sim.listen_tcp();
  std::vector<iface::SharedFlag> online;
  std::vector<uint64_t> ids;
  for (auto* node : {&a, &b}) {
    const uint64_t id = live.next_id(*node);
    auto handle = iface::ble::start_native_bridge_interface(
        net.executor(), {.settings = {.name = "bridge"}, .ble_uri = "ble://AA:BB:CC:DD:EE:FF", .tcp_port = port},
        node->inbox(), id, context);
    // The flag is copied out before the handle is moved into the live set; the test polls this
    // copy afterwards.
    online.push_back(handle.online);
    ids.push_back(id);
    live.attach(*node, std::move(handle));
  }
  auto tick = [&] { net.timers().advance(10ms); };
  // The exchange sends every announce and packet once, with no repeat, so it starts only when both
  // bridges are online.
  ASSERT_TRUE(net.run_until([&] { tick(); return online[0]->load() && online[1]->load(); }, 30s));
  ASSERT_NO_FATAL_FAILURE(exchange(net, a, b, dest_a, dest_b, tick));
  // A true answer is not the end of the stop. The interface's flag must also leave the context,
  // which the next wait checks while time keeps moving; only then are the interfaces removed.
  for (uint64_t id : ids) EXPECT_TRUE(iface::ble::stop_ble_rnode_interface(id, context));
  ASSERT_TRUE(net.run_until([&] { tick(); return !context.has_stop_flag(ids[0]) && !context.has_stop_flag(ids[1]); }));
  for (auto& [id, name] : live.attached_interfaces(a)) live.remove(a, id);
  for (auto& [id, name] : live.attached_interfaces(b)) live.remove(b, id);
  net.shutdown();
}

TEST(BleRNodeNetwork, BluetoothRNodesThroughTheirOwnBluezCarryAnnouncesAndData) {
  base::TempDir dir("corvanta-ble-rnode");
  TestNetwork net;
  LiveInterfaces live{net};
  RNodeSimulator sim;
  const uint16_t port = sim.listen_tcp();
  // The port is spliced into the device lists as a bare JSON number: port 40000 ends a list with
  // "radio_port": 40000}].
  const std::string radio = std::to_string(port);
  // The speaker comes first and has no NUS, so node a has to find its radio by name and not by
  // taking the first device. That radio is not marked as paired and asks for a passkey.
  iface::ble::testing::FakeBluez bluez_a(
      FAKE_BLUEZ_PATH,
      R"([{"address": "AA:00:00:00:00:01", "name": "Speaker", "uuids": ["0000180f-0000-1000-8000-00805f9b34fb"]},
          {"address": "AA:00:00:00:00:02", "name": "RNode A", "nus": true, "passkey": 123456, "radio_port": )" +
          radio + "}]",
      dir.path());
  iface::ble::testing::FakeBluez bluez_b(
      FAKE_BLUEZ_PATH,
      R"([{"address": "BB:00:00:00:00:01", "name": "RNode B", "nus": true, "paired": true,
           "uuids": ["6e400001-b5a3-f393-e0a9-e50e24dcca9e"], "radio_port": )" +
          radio + "}]",
      dir.path());
  ASSERT_TRUE(bluez_a.ready() && bluez_b.ready());
  // Each context is tied to the address of one bus, so neither node sees the other's devices,
  // while both share the network's timers.
  iface::ble::BluetoothContext context_a(iface::ble::bluez::system_bus_client_factory(bluez_a.address()), net.timers());
  iface::ble::BluetoothContext context_b(iface::ble::bluez::system_bus_client_factory(bluez_b.address()), net.timers());
  Node& a = net.add_node("a");
  Node& b = net.add_node("b");
  Endpoint& dest_a = a.add_destination("harness.ble.a");
  Endpoint& dest_b = b.add_destination("harness.ble.b");
  const uint64_t id_a = live.next_id(a);
  const uint64_t id_b = live.next_id(b);
  auto handle_a = iface::ble::start_ble_rnode_interface(net.executor(), {.name = "radio-a", .device = "ble://RNode A"},
                                                        a.inbox(), id_a, context_a);
  auto handle_b = iface::ble::start_ble_rnode_interface(net.executor(), {.name = "radio-b", .device = "ble://"},
                                                        b.inbox(), id_b, context_b);
  iface::SharedFlag online_a = handle_a.online;
  iface::SharedFlag online_b = handle_b.online;
  live.attach(a, std::move(handle_a));
  live.attach(b, std::move(handle_b));
  // Only node a's context is watched, as node b's radio is paired from the start. The subscription
  // is made before the first tick moves time.
  auto prompts = context_a.subscribe_prompts();
  // The user types the passkey the RNode shows; time moves in small steps meanwhile.
  auto tick = [&] {
    // The number must equal the passkey in the device list of node a's bus. It is submitted once
    // for each prompt received, and polls without a prompt only advance time.
    if (prompts.try_recv()) context_a.submit_passkey(123456);
    net.timers().advance(10ms);
  };
  ASSERT_TRUE(net.run_until([&] { tick(); return online_a->load() && online_b->load(); }, 60s));
  // Online flags speak for the interfaces; this also waits for the simulator's side. The count is
  // tested first, so the states of radios 0 and 1 are read only once both exist.
  ASSERT_TRUE(net.run_until([&] { tick(); return sim.radio_count() == 2 && sim.state(0).on && sim.state(1).on; }, 30s));
  ASSERT_NO_FATAL_FAILURE(exchange(net, a, b, dest_a, dest_b, tick));
  EXPECT_TRUE(iface::ble::stop_ble_rnode_interface(id_a, context_a));
  EXPECT_TRUE(iface::ble::stop_ble_rnode_interface(id_b, context_b));
  // Each context is asked only about the interface started with it, unlike the bridge test, where
  // one context holds both.
  ASSERT_TRUE(net.run_until([&] { tick(); return !context_a.has_stop_flag(id_a) && !context_b.has_stop_flag(id_b); }, 30s));
  for (auto& [id, name] : live.attached_interfaces(a)) live.remove(a, id);
  for (auto& [id, name] : live.attached_interfaces(b)) live.remove(b, id);
  net.shutdown();
}

}  // namespace
}  // namespace ble_rnode_test
}  // namespace rns::harness
