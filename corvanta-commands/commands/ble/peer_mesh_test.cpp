// The Bluetooth Peer commands on the mesh interface itself: its peripheral role published on a
// fake BlueZ on a private bus, its registration with a real transport, switched on and off by
// the commands of one runtime.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/temp_dir_testing.hpp"
#include "corvanta-commands/commands/ble/ble_commands.hpp"
#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-commands/commands/network/views.hpp"
#include "corvanta-db/settings.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/transport_client.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace peer_mesh_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kIdentity = "00112233445566778899aabbccddeeff";
// Bluetooth and the bus answer within milliseconds; the limit only ends a lost wait.
constexpr auto kLimit = 60s;

// Joins a real transport and a mesh context on the fake bus into one runtime. The commands are
// called by name with JSON, so their registration and argument parsing are covered too.
class BlePeerMeshTest : public ::testing::Test {
 protected:
  BlePeerMeshTest() {
    fx_.activate_identity(kIdentity, "ffeeddccbbaa99887766554433221100");
    // Comes before the mesh context, whose server factory needs the address of this bus.
    fake_.emplace(FAKE_BLUEZ_PATH, "[]", dir_.path());
    // The mesh runs on steady timers while the transport uses the fixture's, so the tests wait for
    // events up to a limit instead of moving a clock.
    mesh_.emplace(rns::iface::ble::bluez::system_bus_gatt_server_factory(fake_->address()), base::steady_timers());
    rns::transport::TransportOptions options;
    options.clock = fx_.timers().clock();
    options.timers = fx_.timers();
    transport_.emplace(rns::transport::start_transport(fx_.context().get_executor(), std::move(options)));
    std::unique_lock lock(fx_.state().rns.mutex);
    // Puts a node together by hand; its inbox is what connects the commands to the transport
    // started above.
    fx_.state().rns.value.emplace(rns::runtime::ReticulumInstance{
        .inbox = transport_->client.inbox(),
        .next_interface_id = rns::iface::new_interface_id_counter(),
        .registry = base::channel<rns::iface::InterfaceHandle>(1).first,
        .interface_tables = std::make_shared<rns::runtime::InterfaceTables>(),
    });
    // The state only borrows this context, so the destructor has to clear the pointer before the
    // member goes.
    fx_.state().mesh.value = &*mesh_;
  }
  // Takes things down from the user to the used: the mesh interface stops while its bus and
  // transport still run, then the state drops the node and the context, and the transport shuts
  // down last. This also covers a test that ended with the interface still on.
  ~BlePeerMeshTest() override {
    fx_.run(rns::iface::ble::peer::stop_ble_peer_interface(*mesh_), kLimit);
    {
      std::unique_lock lock(fx_.state().rns.mutex);
      fx_.state().rns.value.reset();
    }
    fx_.state().mesh.value = nullptr;
    (void)transport_->client.try_shutdown();
    // Lets work that the shutdown made ready run while the members it may touch still exist.
    fx_.run_ready();
  }

  // What is currently published on the fake BlueZ, as a JSON array: one entry while the peripheral
  // role is up, none after it is withdrawn.
  json applications() { return json::parse(fake_->query("Applications")); }
  // The names of the interfaces the transport has registered, in its order.
  std::vector<std::string> interfaces() {
    std::vector<std::string> names;
    // Asks through the same statistics call the runtime uses, so a name appears here only if the
    // transport itself lists the interface. A failed fetch counts as no rows.
    const auto rows = fx_.run(fetch_interface_stats(fx_.state_ptr()), kLimit);
    for (const auto& row : rows.value_or(std::vector<rns::transport::InterfaceStatRpcEntry>{}))
      names.push_back(row.name);
    return names;
  }
  std::vector<json> reports(const char* operation) {
    std::vector<json> out;
    for (const auto& e : fx_.emitter().named("node_operation_status"))
      if (e.payload["operation"] == operation) out.push_back(e.payload);
    return out;
  }
  // Returns the report numbered by count, starting from 1, and not the latest: 2 gives the second
  // one ever emitted for the operation. When the limit passes first, the expectation fails and a
  // null value comes back, so the list is not indexed past its end.
  json wait_for_report(const char* operation, size_t count) {
    EXPECT_TRUE(fx_.run_until([&] { return reports(operation).size() >= count; }, kLimit)) << operation;
    const auto all = reports(operation);
    return all.size() >= count ? all[count - 1] : json();
  }

  harness::RuntimeFixture fx_;
  base::TempDir dir_{"ble_peer_mesh"};
  std::optional<rns::iface::ble::testing::FakeBluez> fake_;
  std::optional<rns::iface::ble::peer::MeshContext> mesh_;
  std::optional<rns::transport::RunningTransport> transport_;
  // Declared last, so it is built once the fixture exists and destroyed before the members above.
  testing::CommandCaller commands_{fx_, ble_commands()};
};

// Follows one interface through its life: a timed enable publishes and registers it, a second
// enable finds it running, and disable removes it from both the transport and the bus.
TEST_F(BlePeerMeshTest, EnableStartsTheMeshOnceAndDisableRemovesIt) {
  const Answer queued = commands_.call("enable_ble_peer_interface", R"({"args": {"duration": 600}})");
  EXPECT_EQ(queued, (Answer{true, R"({"queued":true})"}));
  auto done = wait_for_report("enable_ble_peer", 1);
  EXPECT_EQ(done["step"], "Bluetooth Peer enabled") << done;
  EXPECT_EQ(applications().size(), 1u) << "the peripheral role is published";
  // The list is compared as a whole, so a second interface of the same name would fail the test
  // too.
  EXPECT_EQ(interfaces(), std::vector<std::string>{"Bluetooth Peer"});
  EXPECT_NE(fx_.state().ble_peer_interface_id.load(), 0u);
  EXPECT_EQ(db::get_setting(fx_.db(), "ble_peer_enabled"), "1");

  ASSERT_TRUE(commands_.call("enable_ble_peer_interface", R"({"args": {}})").resolved);
  done = wait_for_report("enable_ble_peer", 2);
  EXPECT_EQ(done["step"], "Bluetooth Peer already enabled");
  EXPECT_EQ(interfaces(), std::vector<std::string>{"Bluetooth Peer"});
  // The second request names no duration, and that replaces the 600 s of the first: the latest
  // request decides the end.
  EXPECT_EQ(db::get_setting(fx_.db(), "ble_peer_expires_at"), "0");

  ASSERT_TRUE(commands_.call("disable_ble_peer_interface", "{}").resolved);
  EXPECT_EQ(wait_for_report("disable_ble_peer", 1)["step"], "Bluetooth Peer disabled");
  // The report comes after the disable has finished, so the removal is checked directly, with no
  // further wait.
  EXPECT_TRUE(interfaces().empty());
  EXPECT_TRUE(applications().empty()) << "the peripheral role is withdrawn";
  EXPECT_FALSE(mesh_->running());
  EXPECT_EQ(db::get_setting(fx_.db(), "ble_peer_enabled"), "0");
}

}  // namespace
}  // namespace peer_mesh_test
}  // namespace corvanta::commands
