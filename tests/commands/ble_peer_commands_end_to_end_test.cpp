// The Bluetooth Peer commands on two runtimes in one process, each with its own Bluetooth side
// on its own bus of one fake air: called as the page calls them, their meshes link through the
// air, a message crosses, and the end of a link is recorded for the next start.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir_testing.hpp"
#include "base/timers.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/ble/ble_commands.hpp"
#include "corvanta-commands/commands/ble/peer_settings.hpp"
#include "corvanta-commands/commands/ble/peer_start.hpp"
#include "corvanta-commands/commands/ble/restore.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-commands/commands/system/lifecycle.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "rns-interface/ble/bluez/bluez_client.hpp"
#include "rns-interface/ble/bluez/fake_bluez_testing.hpp"
#include "rns-interface/ble/peer/interface.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/context.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace ble_peer_commands_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::CommandRuntime;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace cmd = corvanta::commands;
namespace ble = rns::iface::ble;

// The air and the bus answer within milliseconds and the central scans every few seconds; the
// limit only ends a lost wait on a loaded machine.
constexpr auto kLimit = 180s;

std::vector<cmd::CommandWrapper> node_commands() {
  std::vector<cmd::CommandWrapper> all = cmd::ble_commands();
  for (auto& wrapper : cmd::send_commands()) all.push_back(std::move(wrapper));
  for (auto& wrapper : cmd::lifecycle_commands()) all.push_back(std::move(wrapper));
  return all;
}

// A runtime without interfaces of its own whose Bluetooth side is on bus `index` of the air.
struct MeshNode {
  MeshNode(const ble::testing::FakeAir& air, int index)
      : runtime(std::make_unique<CommandRuntime>("", node_commands())),
        address(ble::testing::FakeAir::kAdapterAddress[index]),
        bluetooth(ble::bluez::system_bus_client_factory(air.address(index)), runtime->fx->timers()),
        mesh(ble::bluez::system_bus_gatt_server_factory(air.address(index)), base::steady_timers(),
             ble::bluez::system_bus_client_factory(air.address(index)).open_manager) {
    auto& state = runtime->fx->state();
    {
      std::lock_guard lock(state.bluetooth.mutex);
      state.bluetooth.value = &bluetooth;
    }
    {
      std::lock_guard lock(state.mesh.mutex);
      state.mesh.value = &mesh;
    }
    // As the core start wires it: every runtime start ends with the mesh restore.
    std::lock_guard lock(state.start_hooks.mutex);
    state.start_hooks.value.restore_ble_peer_interface = cmd::restore_ble_peer_interface;
  }
  MeshNode(const MeshNode&) = delete;
  MeshNode& operator=(const MeshNode&) = delete;

  RuntimeFixture& fx() { return *runtime->fx; }
  std::vector<json> events(const char* name) {
    std::vector<json> out;
    for (const auto& e : fx().emitter().named(name)) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> steps(const char* operation) {
    std::vector<std::string> out;
    for (const auto& e : fx().emitter().named("node_operation_status"))
      if (e.payload.value("operation", "") == operation) out.push_back(e.payload.value("step", ""));
    return out;
  }
  std::string setting(const char* key) { return corvanta::db::get_setting(fx().db(), key).value_or("(none)"); }

  // Declared first, gone last: the Bluetooth side's tasks ran on its loop.
  std::unique_ptr<CommandRuntime> runtime;
  std::string address;
  ble::BluetoothContext bluetooth;
  ble::peer::MeshContext mesh;
};

// The seeds each runtime's mesh starts were given; the starts themselves go on as the build's.
class SeedRecorder {
 public:
  SeedRecorder() {
    auto inner = cmd::ble_peer_driver();
    previous_ = cmd::set_ble_peer_driver(
        {.spawn =
             [this, spawn = inner.spawn](std::shared_ptr<corvanta::runtime::RuntimeState> state,
                                         cmd::BlePeerSpawnRequest request) {
               {
                 std::lock_guard lock(mutex_);
                 seeds_[state.get()].push_back(request.seed_addresses);
               }
               return spawn(std::move(state), std::move(request));
             },
         .stop = inner.stop});
  }
  ~SeedRecorder() { cmd::set_ble_peer_driver(std::move(previous_)); }
  SeedRecorder(const SeedRecorder&) = delete;
  SeedRecorder& operator=(const SeedRecorder&) = delete;

  // The seeds of every start of `state`, in order.
  std::vector<std::vector<std::string>> of(const corvanta::runtime::RuntimeState& state) {
    std::lock_guard lock(mutex_);
    const auto found = seeds_.find(&state);
    return found == seeds_.end() ? std::vector<std::vector<std::string>>{} : found->second;
  }

 private:
  cmd::BlePeerDriver previous_;
  std::mutex mutex_;
  std::map<const corvanta::runtime::RuntimeState*, std::vector<std::vector<std::string>>> seeds_;  // guarded by mutex_
};

class BlePeerCommandsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(air.ready());
    for (int i = 0; i < 2; ++i) node[i] = std::make_unique<MeshNode>(air, i);
    a().fx().start_runtime();
    b().fx().start_runtime();
  }
  void TearDown() override {
    for (auto& n : node) {
      if (!n) continue;
      n->fx().drive(ble::peer::stop_ble_peer_interface(n->mesh), kLimit);
      n->fx().shutdown_runtime();
    }
    // The Bluetooth sides go before the runtimes whose loops their tasks ran on.
    for (auto& n : node) {
      if (!n) continue;
      auto& state = n->fx().state();
      {
        std::lock_guard lock(state.bluetooth.mutex);
        state.bluetooth.value = nullptr;
      }
      std::lock_guard lock(state.mesh.mutex);
      state.mesh.value = nullptr;
    }
  }

  MeshNode& a() { return *node[0]; }
  MeshNode& b() { return *node[1]; }
  // The runtimes' time follows real time, never ahead of it: the mesh start's limit is on
  // their clocks, while the bus and the central's scans go at the pace of real time.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit = kLimit) {
    return corvanta::harness::run_all_in_real_time_until({&a().fx(), &b().fx()}, done, limit);
  }
  // The command `name` as the page sends it: JSON text through the dispatcher.
  cmd::Answer invoke(MeshNode& n, const std::string& name, const json& args) {
    auto mutex = std::make_shared<std::mutex>();
    auto value = std::make_shared<std::optional<cmd::Answer>>();
    EXPECT_TRUE(n.runtime->dispatcher.invoke_handler(name, args.dump(), [mutex, value](cmd::Answer given) {
      std::lock_guard lock(*mutex);
      *value = std::move(given);
    }));
    EXPECT_TRUE(until([&] {
      std::lock_guard lock(*mutex);
      return value->has_value();
    })) << name;
    std::lock_guard lock(*mutex);
    return value->value_or(cmd::Answer{});
  }
  // The last "ble_peer_status_changed" of `n`.
  json last_status(MeshNode& n) {
    const auto all = n.events("ble_peer_status_changed");
    return all.empty() ? json::object() : all.back();
  }
  void enable(MeshNode& n) {
    const auto queued = invoke(n, "enable_ble_peer_interface", json{{"args", {{"duration", 600}}}});
    EXPECT_EQ(queued, (cmd::Answer{true, R"({"queued":true})"})) << queued.json;
  }
  // Both enabled, each linked to the other as a central; the other's subscription makes it
  // announce, which gives its delivery destination at the peer as an unconfirmed name.
  void enable_both_and_link() {
    enable(a());
    enable(b());
    for (MeshNode* n : {&a(), &b()}) {
      ASSERT_TRUE(until([&] { return !n->steps("enable_ble_peer").empty(); })) << n->address;
      EXPECT_EQ(n->steps("enable_ble_peer").front(), "Bluetooth Peer enabled");
      const auto changed = n->events("ble_peer_status_changed");
      ASSERT_FALSE(changed.empty());
      EXPECT_EQ(changed.front()["state"], "starting") << changed.front();
      EXPECT_EQ(n->setting("ble_peer_enabled"), "1");
    }
    for (MeshNode* n : {&a(), &b()}) {
      MeshNode& other = n == &a() ? b() : a();
      auto resolved = [&] {
        for (const auto& e : n->events("ble_peer_identity_resolved"))
          if (e["address"] == other.address && e["identity_hash"] == other.runtime->delivery_hex() &&
              e["confirmed"] == false)
            return true;
        return false;
      };
      auto connected = [&] {
        for (const auto& e : n->events("ble_peer_connected"))
          if (e["address"] == other.address) return true;
        return false;
      };
      ASSERT_TRUE(until([&] {
        return resolved() && connected() && last_status(*n) == json{{"peer_count", 1}, {"state", "on"}};
      })) << n->address << " " << last_status(*n);
      EXPECT_EQ(n->fx().state().ble_peer_count.load(), 1u);
    }
  }
  // B switches off; A sees the link end and records B.
  void disable_b_and_see_it_recorded_at_a() {
    const size_t a_disconnects = a().events("ble_peer_disconnected").size();
    ASSERT_TRUE(invoke(b(), "disable_ble_peer_interface", json::object()).resolved);
    ASSERT_TRUE(until([&] { return !b().steps("disable_ble_peer").empty(); }));
    EXPECT_EQ(b().steps("disable_ble_peer").front(), "Bluetooth Peer disabled");
    EXPECT_EQ(b().setting("ble_peer_enabled"), "0");
    ASSERT_TRUE(until([&] { return a().events("ble_peer_disconnected").size() > a_disconnects; }));
    EXPECT_EQ(a().events("ble_peer_disconnected").back()["address"], b().address);

    std::vector<cmd::BleRecentDisconnect> records;
    ASSERT_TRUE(until([&] {
      records = cmd::decode_recent_disconnects(a().setting("ble_recent_disconnects_v2"));
      return !records.empty();
    }));
    EXPECT_EQ(records.front().address, b().address);
    // B's name came from its announce alone: unconfirmed, so the record keeps no identity.
    EXPECT_EQ(records.front().identity_hash, "");
    EXPECT_EQ(last_status(a())["peer_count"], 0);
  }
  int64_t inbound_messages(MeshNode& n, const std::string& id) {
    auto conn = n.fx().db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages WHERE id = ?1 AND direction = 'inbound'");
    stmt->bind(1, id);
    return stmt->step().value_or(false) ? stmt->column_int(0).value_or(-1) : -1;
  }

  SeedRecorder seeds;
  base::TempDir dir{"ble_peer_e2e"};
  ble::testing::FakeAir air{FAKE_BLUEZ_PATH, dir.path()};
  std::unique_ptr<MeshNode> node[2];
};

TEST_F(BlePeerCommandsEndToEnd, BothEnableLinkThroughTheAirCarryAMessageAndADisableIsRecordedAtThePeer) {
  ASSERT_NO_FATAL_FAILURE(enable_both_and_link());

  ASSERT_TRUE(until([&] { return corvanta::harness::knows(a().fx(), b().runtime->delivery_hex()); }));
  const auto sent = invoke(a(), "send_lxmf_message",
                           json{{"args",
                                 {{"dest_hash", b().runtime->delivery_hex()},
                                  {"content", "over the air"},
                                  {"delivery_method", "opportunistic"},
                                  {"client_msg_id", "ble-1"}}}});
  ASSERT_TRUE(sent.resolved) << sent.json;
  const std::string id = json::parse(sent.json).value("msg_id", "");
  ASSERT_FALSE(id.empty()) << sent.json;
  ASSERT_TRUE(until([&] { return inbound_messages(b(), id) == 1; }));

  ASSERT_NO_FATAL_FAILURE(disable_b_and_see_it_recorded_at_a());
}

TEST_F(BlePeerCommandsEndToEnd, ARestartRestoresTheRequestWithItsTimeLeftSeededFromTheRecordUntilItExpires) {
  ASSERT_NO_FATAL_FAILURE(enable_both_and_link());
  // A second switch-on while the mesh runs keeps it and only moves the end.
  const uint64_t first_end = cmd::parse_ble_peer_expiry(a().setting("ble_peer_expires_at"));
  ASSERT_TRUE(invoke(a(), "enable_ble_peer_interface", json{{"args", {{"duration", 900}}}}).resolved);
  ASSERT_TRUE(until([&] { return a().steps("enable_ble_peer").size() >= 2; }));
  EXPECT_EQ(a().steps("enable_ble_peer")[1], "Bluetooth Peer already enabled");
  ASSERT_TRUE(until([&] { return cmd::parse_ble_peer_expiry(a().setting("ble_peer_expires_at")) != first_end; }));
  const uint64_t expires_at = cmd::parse_ble_peer_expiry(a().setting("ble_peer_expires_at"));
  EXPECT_GE(expires_at, first_end + 300);
  ASSERT_EQ(seeds.of(a().fx().state()).size(), 1u) << "no second start";

  ASSERT_NO_FATAL_FAILURE(disable_b_and_see_it_recorded_at_a());

  a().fx().emitter().clear();
  const auto restarting = invoke(a(), "api_system_restart", json::object());
  EXPECT_EQ(restarting, (cmd::Answer{true, R"({"message":"Restarting..."})"})) << restarting.json;
  ASSERT_TRUE(until([&] { return !a().steps("enable_ble_peer").empty(); }));
  EXPECT_EQ(a().steps("enable_ble_peer").front(), "Bluetooth Peer enabled");
  EXPECT_EQ(a().setting("ble_peer_enabled"), "1");
  EXPECT_EQ(cmd::parse_ble_peer_expiry(a().setting("ble_peer_expires_at")), expires_at) << "the time left, not anew";
  const auto starts = seeds.of(a().fx().state());
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts.back(), std::vector<std::string>{b().address});
  ASSERT_TRUE(until([&] { return a().fx().state().ble_peer_interface_id.load() != 0; }));

  // Past the first end (its timer finds another request) and up to a second before the second
  // one the request holds; past that the mesh goes.
  const uint64_t left = expires_at - cmd::wall_seconds(a().fx().state());
  a().fx().emitter().clear();
  a().fx().advance(std::chrono::seconds(left - 1));
  EXPECT_EQ(a().setting("ble_peer_enabled"), "1");
  EXPECT_EQ(a().fx().emitter().count("ble_peer_status_update"), 0u);
  a().fx().advance(2s);
  ASSERT_TRUE(until([&] {
    return a().setting("ble_peer_enabled") == "0" && last_status(a()).value("state", "") == "off";
  }));
  EXPECT_EQ(a().setting("ble_peer_expires_at"), "0");
  EXPECT_EQ(a().events("ble_peer_status_update"), (std::vector<json>{json{{"enabled", false}}}));
  EXPECT_EQ(a().events("ble_peer_status_changed").back(), (json{{"peer_count", 0}, {"state", "off"}}));
  ASSERT_TRUE(until([&] { return !a().mesh.running(); }));
}

}  // namespace
}  // namespace ble_peer_commands_end_to_end_test
