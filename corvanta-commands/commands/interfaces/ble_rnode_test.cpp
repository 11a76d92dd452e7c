/*
 * Runs the default driver against a fake Bluetooth world and follows one interface from start to
 * stop. The stop flag registered under the interface's id shows which Bluetooth context the driver
 * used and when the radio's task has ended.
 */
#include "corvanta-commands/commands/interfaces/ble_rnode.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "corvanta-commands/commands/shared/testing.hpp"
#include "rns-interface/ble/rnode/context.hpp"
#include "rns-interface/ble/rnode/fake_ble_testing.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace ble_rnode_test {
namespace {

using namespace std::chrono_literals;

TEST(BleRNodeDriverTest, TheBuildsDriverRunsTheRadioOnTheRuntimesOwnBluetoothSide) {
  harness::RuntimeFixture fx;
  rns::iface::ble::testing::FakeWorld world{fx.timers()};
  rns::iface::ble::BluetoothContext bluetooth{world.factory(), fx.timers()};
  // The state borrows a pointer to a local, set before the start because the driver looks up its
  // Bluetooth context from the state.
  fx.state().bluetooth.value = &bluetooth;
  testing::FakeTransport transport(fx.state());

  rns::runtime::BleRNodeSettings settings;
  settings.rnode.name = "Blue";
  settings.rnode.port = "ble://AA:BB:CC:DD:EE:01";
  auto started = fx.run(ble_rnode_driver().start(fx.state_ptr(), settings));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(bluetooth.has_stop_flag(started->id));
  EXPECT_FALSE(rns::iface::ble::BluetoothContext::process().has_stop_flag(started->id)) << "not the program's side";

  fx.run(ble_rnode_driver().stop(fx.state_ptr(), started->id));
  // The radio's task sees its flag cleared and ends, taking its entry along.
  fx.drive_until([&] { return !bluetooth.has_stop_flag(started->id); });
  // Locals are destroyed in reverse order, so `bluetooth` goes before the fixture; the reset keeps
  // the fixture's teardown from seeing a dangling pointer.
  fx.state().bluetooth.value = nullptr;
}

}  // namespace
}  // namespace ble_rnode_test
}  // namespace corvanta::commands
