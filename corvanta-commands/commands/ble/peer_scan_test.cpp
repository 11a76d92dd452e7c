#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/commands/ble/peer_commands.hpp"
#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/fake_ble_testing.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace peer_scan_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rns::iface::ble::BlePeripheralProperties;
using rns::iface::ble::Uuid;
using rns::iface::ble::testing::FakeDevice;
using rns::iface::ble::testing::FakeWorld;
namespace peer = rns::iface::ble::peer;

std::shared_ptr<FakeDevice> mesh_device(uint8_t last_byte, std::vector<Uuid> services, std::vector<Uuid> data_keys,
                                        std::optional<int16_t> rssi) {
  auto device = std::make_shared<FakeDevice>();
  device->address = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, last_byte};
  BlePeripheralProperties props{.local_name = "node", .services = std::move(services), .rssi = rssi};
  for (const auto& key : data_keys) props.service_data[key] = {0x01};
  device->properties = props;
  return device;
}

class BleMeshScanCommandTest : public ::testing::Test {
 protected:
  BleMeshScanCommandTest() { fx_.state().mesh.value = &mesh_; }
  ~BleMeshScanCommandTest() override { fx_.state().mesh.value = nullptr; }

  // The command's answer, and whether it came before the 5 s of listening had passed.
  json scan(bool* early = nullptr) {
    auto pending = fx_.start(scan_ble_mesh_peers(CommandContext{fx_.state_ptr()}));
    fx_.advance(4900ms);
    if (early) *early = pending.ready();
    fx_.drive_until([&] { return pending.ready(); });
    auto answer = pending.get();
    return answer ? *answer : json{{"app_error", answer.error().message}};
  }

  harness::RuntimeFixture fx_;
  FakeWorld world_{fx_.timers()};
  peer::MeshContext mesh_{{}, fx_.timers(), world_.factory().open_manager};
};

TEST_F(BleMeshScanCommandTest, ListsTheMeshNodesHeardOnceEachWithTheirFamily) {
  world_.add(mesh_device(1, {peer::kMeshServiceA, peer::kMeshServiceB}, {}, -48));
  world_.add(mesh_device(2, {}, {peer::kMeshServiceB}, std::nullopt));
  world_.add(mesh_device(3, {}, {}, -70));  // an RNode or a phone: not a mesh node
  auto unreadable = world_.add(mesh_device(4, {peer::kMeshServiceA}, {}, -50));
  unreadable->properties_fail = true;

  bool early = true;
  EXPECT_EQ(scan(&early),
            (json{{"peers",
                   {{{"identity_hash", ""}, {"ble_address", "AA:BB:CC:DD:EE:01"}, {"rssi", -48}, {"protocol", "Corvanta"},
                     {"connected", false}},
                    {{"identity_hash", ""}, {"ble_address", "AA:BB:CC:DD:EE:02"}, {"rssi", -100}, {"protocol", "Zoduziv"},
                     {"connected", false}}}}}));
  EXPECT_FALSE(early) << "it listens for 5 s";
}

TEST_F(BleMeshScanCommandTest, ANodeThatStopsAdvertisingItsFamilyIsKnownForAMinute) {
  auto device = world_.add(mesh_device(7, {}, {peer::kMeshServiceB}, -60));
  EXPECT_EQ(scan()["peers"].size(), 1u);
  device->properties->service_data.clear();  // the next advertisements leave the service out

  fx_.advance(25s);  // with the scan's own 5 s, 30 s after it was seen
  const json later = scan();
  ASSERT_EQ(later["peers"].size(), 1u) << later;
  EXPECT_EQ(later["peers"][0]["protocol"], "Zoduziv");
  EXPECT_EQ(mesh_.service_families().cached("AA:BB:CC:DD:EE:07"), peer::kMeshFamilyB) << "shared with the central";

  fx_.advance(30s);
  EXPECT_EQ(scan(), (json{{"peers", json::array()}}));
}

TEST_F(BleMeshScanCommandTest, WhatStopsAScanIsAnsweredAsAnErrorWithNoPeers) {
  struct Case {
    const char* name;
    void (*set)(FakeWorld&);
    const char* error;
  };
  const Case cases[] = {
      {"no manager", [](FakeWorld& w) { w.manager_error = "org.freedesktop.DBus.Error.ServiceUnknown"; },
       "BLE manager init failed: org.freedesktop.DBus.Error.ServiceUnknown"},
      {"no adapter", [](FakeWorld& w) { w.adapter_count = 0; }, "No BLE adapter found"},
      {"scan refused", [](FakeWorld& w) { w.scan_error = "org.bluez.Error.NotReady"; },
       "Scan failed: org.bluez.Error.NotReady"},
      {"list failed", [](FakeWorld& w) { w.list_error = "timeout"; }, "Peripheral list failed: timeout"},
  };
  world_.add(mesh_device(1, {peer::kMeshServiceA}, {}, -48));
  for (const auto& c : cases) {
    FakeWorld saved = world_;
    c.set(world_);
    EXPECT_EQ(scan(), (json{{"peers", json::array()}, {"error", c.error}})) << c.name;
    world_ = saved;
  }

  peer::MeshContext without_client({}, fx_.timers());
  fx_.state().mesh.value = &without_client;
  EXPECT_EQ(scan(), (json{{"peers", json::array()}, {"error", "BLE manager init failed: no Bluetooth client"}}));
  fx_.state().mesh.value = &mesh_;
}

}  // namespace
}  // namespace peer_scan_test
}  // namespace corvanta::commands
