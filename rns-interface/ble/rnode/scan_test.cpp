/*
 * Exercises the device scan against a simulated Bluetooth world instead of real hardware. Each
 * test fills `world` with devices or error texts, runs the scan through the fixture and compares
 * the returned entries or the exact error. The fixture's timers also measure how long the scan
 * waited, and the calls recorded in `world` show whether scanning started and stopped.
 */
#include "rns-interface/ble/rnode/scan.hpp"

#include "rns-interface/ble/rnode/fake_ble_testing.hpp"

#include <gtest/gtest.h>

namespace rns::iface::ble {
namespace {

using namespace std::chrono_literals;
using testing::BleFixture;
using testing::FakeDevice;

// `last` feeds both the final address byte and the path's last digit, so a value from 1 to 9 keeps
// the two in step: 5 gives AA:00:00:00:00:05 and a path ending in _05.
std::shared_ptr<FakeDevice> scan_device(std::optional<std::string> name, std::vector<Uuid> services, uint8_t last,
                                        bool paired = false) {
  auto d = std::make_shared<FakeDevice>();
  d->address = {0xAA, 0, 0, 0, 0, last};
  d->path = "/org/bluez/hci0/dev_AA_00_00_00_00_0" + std::to_string(last);
  d->properties = BlePeripheralProperties{.local_name = std::move(name), .services = std::move(services), .rssi = -40};
  d->paired = paired;
  return d;
}

class BleScanTest : public ::testing::Test, public BleFixture {
 protected:
  // `took` is read from the fixture's timers, the clock the scan sleeps on, so it can be compared
  // exactly with the requested 5 seconds.
  std::expected<std::vector<BleScanDevice>, std::string> scan() {
    auto pending = start(scan_ble_rnode_devices(5, context));
    const base::MonoInstant begin = timers.now();
    auto result = finish(pending);
    took = timers.now() - begin;
    return result;
  }
  base::MonoDuration took{};
};

// Devices 1 and 5 remain. 2 fails on case, 3 because the name does not begin with the prefix, 4
// has no name, 6 advertises only a different service, and 7 cannot be read.
TEST_F(BleScanTest, KeepsRNodesInListOrderWithTheirBonds) {
  const Uuid other = *parse_uuid("0000180f-0000-1000-8000-00805f9b34fb");
  world.add(scan_device("RNode 1A2B", {kNusService}, 1, true));
  world.add(scan_device("rnode 3C4D", {kNusService}, 2));
  world.add(scan_device("My RNode", {}, 3));
  world.add(scan_device(std::nullopt, {kNusService}, 4));
  world.add(scan_device("RNode", {}, 5));
  world.add(scan_device("RNode 5E6F", {other}, 6));
  auto unreadable = world.add(scan_device("RNode 7788", {}, 7));
  unreadable->properties_fail = true;
  auto result = scan();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(took, 5s);
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0], (BleScanDevice{"RNode 1A2B", "AA:00:00:00:00:01", -40, BleDeviceType::RNode, true}));
  EXPECT_EQ((*result)[1], (BleScanDevice{"RNode", "AA:00:00:00:00:05", -40, BleDeviceType::RNode, false}));
  EXPECT_EQ(world.calls.back(), "stop_scan");
}

TEST_F(BleScanTest, FailuresAndAMissingBondLookup) {
  world.add(scan_device("RNode 1A2B", {kNusService}, 1, true));
  world.session_error = "no bus";
  auto unbonded = scan();
  ASSERT_TRUE(unbonded);
  ASSERT_EQ(unbonded->size(), 1u);
  EXPECT_FALSE((*unbonded)[0].bonded);

  world.adapter_count = 0;
  // Forgets the calls of the first scan, so that the emptiness check covers only the attempt
  // without an adapter.
  world.calls.clear();
  EXPECT_EQ(scan(), std::unexpected(std::string("send failed: No BLE adapter found")));
  EXPECT_TRUE(world.calls.empty()) << "no scan started";
  world.adapter_count = 1;
  world.scan_error = "org.bluez.Error.NotReady";
  EXPECT_EQ(scan(), std::unexpected(std::string("Scan start failed: org.bluez.Error.NotReady")));
  // The start error has to go first, or the scan would end there and never reach the listing
  // error.
  world.scan_error.clear();
  world.list_error = "timeout";
  EXPECT_EQ(scan(), std::unexpected(std::string("Peripheral list failed: timeout")));
}

}  // namespace
}  // namespace rns::iface::ble
