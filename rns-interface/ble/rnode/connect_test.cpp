/*
 * Runs adapter acquisition and connect_rnode against a fake Bluetooth world on a manual clock, so
 * that scans and retry pauses take no real time. A test scripts devices or faults in `world`,
 * calls connect() or error_of(), and then looks at the result, at the fake time in `took` and at
 * the diagnostic lines gathered by the fixture. Expected errors are whole user-visible texts, so a
 * change of wording in the connect code has to be made here too. Checks on elapsed time are as
 * strict as those on errors, because they pin down the scan length and the pauses between
 * attempts.
 */
#include "rns-interface/ble/rnode/connect.hpp"

#include "rns-interface/ble/rnode/fake_ble_testing.hpp"

#include <gtest/gtest.h>

namespace rns::iface::ble {
namespace {

using namespace std::chrono_literals;
using testing::BleFixture;
using testing::FakeDevice;

// `last` has to match the final pair of hex digits in `path`, since lookups by address and by
// identifier are both expected to reach the same device. The device starts out bonded, which keeps
// the pauses of a new bond (2600 ms in ConnectionSteps) out of the tests that use it.
std::shared_ptr<FakeDevice> device_named(std::string path, std::optional<std::string> name, std::vector<Uuid> services,
                                         uint8_t last) {
  auto d = std::make_shared<FakeDevice>();
  d->path = std::move(path);
  d->address = {1, 1, 1, 1, 1, last};
  d->properties = BlePeripheralProperties{.local_name = std::move(name), .services = std::move(services)};
  d->paired = true;
  return d;
}

class BleConnectTest : public ::testing::Test, public BleFixture {
 protected:
  // When no adapter can be had, this returns before connect_rnode is started, and `begin` and
  // `took` keep the values of the call before.
  std::expected<BleRnodeConnection, InterfaceError> connect(std::string device) {
    auto adapter = start(acquire_ble_adapter(context));
    auto got = finish(adapter);
    if (!got) return std::unexpected(got.error());
    auto pending = start(connect_rnode(context, *got, std::move(device)));
    // Reading the clock after start() loses nothing, because manual time moves only while finish()
    // steps it.
    begin = timers.now();
    auto result = finish(pending);
    took = timers.now() - begin;
    return result;
  }
  // An empty string stands for success, so a table case can use "" as its expected error.
  std::string error_of(std::string device) {
    auto r = connect(std::move(device));
    return r ? "" : format_interface_error(r.error());
  }
  base::MonoInstant begin;
  base::MonoDuration took{};
};

TEST_F(BleConnectTest, Resolution) {
  const Uuid other_service = *parse_uuid("0000180f-0000-1000-8000-00805f9b34fb");
  auto plain = world.add(device_named("/org/bluez/hci0/dev_01_01_01_01_01_01", "Speaker", {other_service}, 1));
  // Its name has the automatic prefix but its service list lacks kNusService, so the automatic
  // choice passes over it while a lookup by name still finds it.
  auto named_other = world.add(device_named("/org/bluez/hci0/dev_01_01_01_01_01_02", "RNode B", {other_service}, 2));
  auto by_name = world.add(device_named("/org/bluez/hci0/dev_01_01_01_01_01_03", "RNode A", {}, 3));
  auto nus = world.add(device_named("/org/bluez/hci0/dev_01_01_01_01_01_04", "Radio", {kNusService}, 4));
  // A name equal to another device's identifier: the identifier wins.
  auto decoy = world.add(device_named("/org/bluez/hci0/dev_01_01_01_01_01_05", "hci0/dev_01_01_01_01_01_04", {}, 5));
  struct Case {
    std::string device;
    // The loop tells the two uses apart by the prefix "send failed".
    std::string chosen;  // identifier, or the error
  };
  const Case cases[] = {
      {"ble://", "hci0/dev_01_01_01_01_01_03"},  // "RNode " with no services; "RNode B" has others
      {"", "hci0/dev_01_01_01_01_01_03"},
      {"ble://HCI0/DEV_01_01_01_01_01_04", "hci0/dev_01_01_01_01_01_04"},
      {"ble://hci0/dev_01_01_01_01_01_04", "hci0/dev_01_01_01_01_01_04"},
      // The address the scan list shows, in either case.
      {"ble://01:01:01:01:01:04", "hci0/dev_01_01_01_01_01_04"},
      {"ble://01:01:01:01:01:0a", "send failed: BLE device not found: 01:01:01:01:01:0a. Ensure it is powered on and paired."},
      {"ble://dev_01_01_01_01_01_04", "send failed: BLE device not found: dev_01_01_01_01_01_04. Ensure it is powered on and paired."},
      {"ble://RNode A", "hci0/dev_01_01_01_01_01_03"},
      {"ble://RNode B", "hci0/dev_01_01_01_01_01_02"},  // by name any services will do
      {"ble://rnode a", "send failed: BLE device not found: rnode a. Ensure it is powered on and paired."},
      {"ble:/", "send failed: BLE device not found: ble:/. Ensure it is powered on and paired."},
  };
  for (const auto& c : cases) {
    // Without this, a "resolved peripheral" line left over from an earlier case could satisfy the
    // check for the current one.
    lines.clear();
    auto r = connect(c.device);
    if (c.chosen.starts_with("send failed")) {
      ASSERT_FALSE(r) << c.device;
      EXPECT_EQ(format_interface_error(r.error()), c.chosen);
    } else {
      ASSERT_TRUE(r) << c.device << ": " << format_interface_error(r.error());
      EXPECT_TRUE(saw("[ble] resolved peripheral id=" + c.chosen)) << c.device;
    }
    // Applies to failed lookups as well: a device that does not exist is reported after the full 3
    // s and not before.
    EXPECT_GE(took, 3s) << "the scan always runs";
  }
  // Automatic: the first in list order among several candidates; none is an error.
  world.devices = {nus, by_name};
  // The device ending in 04 is listed ahead of the one ending in 03, so a choice made by sorting
  // identifiers would fail here.
  ASSERT_TRUE(connect("ble://"));
  EXPECT_TRUE(saw("resolved peripheral id=hci0/dev_01_01_01_01_01_04"));
  // Neither device qualifies: "Speaker" fails on both name and service, and "RNode B" advertises
  // services without kNusService among them.
  world.devices = {plain, named_other};
  EXPECT_EQ(error_of("ble://"), "send failed: No RNode BLE device found");
  (void)decoy;
}

TEST_F(BleConnectTest, ConnectionSteps) {
  auto device = world.add();
  struct Case {
    const char* name;
    std::function<void(FakeDevice&)> setup;
    std::string error;
    // Compared exactly, which works because the fixture moves time in 50 ms steps and the pauses
    // are multiples of that: 3 s + 2600 ms is 112 steps.
    base::MonoDuration pauses;  // beyond the 3 s scan
  };
  const Case cases[] = {
      {"bonded", [](FakeDevice& d) { d.paired = true; }, "", 0s},
      {"new bond", [](FakeDevice& d) { d.paired = false; }, "", 2600ms},
      {"fails twice",
       [](FakeDevice& d) {
         // The two queued errors use up attempts one and two; the third finds the queue empty and
         // succeeds. The 4 s are therefore the pauses after the first and second failure.
         d.paired = true;
         d.connect_errors = {"le-connection-abort-by-local", "le-connection-abort-by-local"};
         d.report_connected = false;
       },
       "", 4s},
      {"all fail, connected",
       [](FakeDevice& d) {
         // The link counts as established although three connect calls returned errors, because
         // is_connected then answers true. The full 4 s show that this answer is not acted on
         // before the last attempt is over.
         d.paired = true;
         d.connect_errors = {"a", "b", "c"};
         d.report_connected = true;
       },
       "", 4s},
      {"all fail",
       [](FakeDevice& d) {
         // The message carries the error of the last attempt, not "a" or "b". The total equals
         // that of two failures, so no pause follows the third.
         d.paired = true;
         d.connect_errors = {"a", "b", "org.bluez.Error.Failed"};
         d.report_connected = false;
       },
       "send failed: BLE connect failed after 3 attempts: org.bluez.Error.Failed", 4s},
      {"discovery",
       [](FakeDevice& d) {
         d.paired = true;
         d.discover_error = "timeout";
       },
       "send failed: Service discovery: timeout", 0s},
      {"no RX",
       [](FakeDevice& d) {
         // The RX characteristic is the first entry of the default list and TX the last, which is
         // what erase(begin()) and pop_back() rely on.
         d.paired = true;
         d.characteristics.erase(d.characteristics.begin());
       },
       "send failed: NUS RX characteristic not found. Is this an RNode?", 0s},
      {"no TX",
       [](FakeDevice& d) {
         d.paired = true;
         d.characteristics.pop_back();
       },
       "send failed: NUS TX characteristic not found. Is this an RNode?", 0s},
      {"none",
       [](FakeDevice& d) {
         // With both missing, RX is the one reported, so this case adds to the RX count checked
         // below.
         d.paired = true;
         d.characteristics.clear();
       },
       "send failed: NUS RX characteristic not found. Is this an RNode?", 0s},
      {"subscribe",
       [](FakeDevice& d) {
         d.paired = true;
         d.subscribe_error = "not permitted";
       },
       "send failed: BLE subscribe TX: not permitted", 0s},
  };
  // The device is reset through the shared pointer, so the world keeps the same object while
  // leftovers such as unused connect errors are wiped before the next setup.
  for (const auto& c : cases) {
    *device = FakeDevice{};
    c.setup(*device);
    EXPECT_EQ(error_of("ble://"), c.error) << c.name;
    EXPECT_EQ(took, 3s + c.pauses) << c.name;
  }
  // `lines` is not cleared between cases, so these counts cover the whole table: "no RX" and
  // "none" give two, "no TX" gives one.
  EXPECT_EQ(count("[ble] NUS RX char not found"), 2u);
  EXPECT_EQ(count("[ble] NUS TX char not found"), 1u);
  // Error "c" belongs to the case that ends connected, where this complaint must not appear.
  EXPECT_FALSE(saw("is_connected=false after retries: c"));
}

TEST_F(BleConnectTest, NusCharacteristicsFirstOfEachUnderAnyService) {
  const Uuid other = *parse_uuid("00001800-0000-1000-8000-00805f9b34fb");
  // Two entries share the RX UUID, and the one under the foreign service comes first. Picking
  // "first" proves that list order decides and that the service is not compared.
  std::vector<BleCharacteristic> list = {
      {.uuid = kNusRx, .service = other, .properties = gatt_prop::kWriteWithoutResponse, .handle = "first"},
      {.uuid = kNusRx, .service = kNusService, .properties = gatt_prop::kWrite, .handle = "second"},
      {.uuid = kNusTx, .service = kNusService, .properties = 0, .handle = "tx"}};
  auto found = find_nus_characteristics(context, list);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.handle, "first");
  EXPECT_EQ(found->second.handle, "tx");
  // find_nus_characteristics is called directly here, without the fixture's stepping, so its
  // diagnostic line has to be fetched by hand before saw() can find it.
  collect();
  EXPECT_TRUE(saw("RX props=CharPropFlags(WRITE_WITHOUT_RESPONSE) TX props=CharPropFlags(0x0)"));
}

// Faults are lifted one after another so that acquisition gets further each time: first the
// manager does not open, then it opens but lists no adapter, then the adapter is found and its
// scan is refused.
TEST_F(BleConnectTest, AdapterAcquisition) {
  world.manager_error = "Could not connect";
  EXPECT_EQ(error_of("ble://"), "send failed: BLE manager init: Could not connect");
  world.manager_error.clear();
  world.adapter_count = 0;
  EXPECT_EQ(error_of("ble://"), "send failed: No BLE adapter found");
  world.adapter_count = 1;
  world.scan_error = "org.bluez.Error.NotReady";
  EXPECT_EQ(error_of("ble://"), "send failed: BLE scan: org.bluez.Error.NotReady");
  collect();
  EXPECT_TRUE(saw("[ble] start_scan err: org.bluez.Error.NotReady"));
}

}  // namespace
}  // namespace rns::iface::ble
