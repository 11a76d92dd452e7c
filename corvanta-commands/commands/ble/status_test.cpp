/*
 * Runs the Bluetooth status commands by name on a runtime fixture and compares their JSON with the
 * expected wording and states. A test scripts the adapter lookup by writing through a shared
 * Lookup, which the fake manager opener reads afresh each time it is called. The peer status test
 * also prepares database settings, the peer count and the peer map, since the answer depends on
 * those too. State set for one row stays until something overwrites it.
 */
#include "corvanta-commands/commands/ble/status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/commands/calling_testing.hpp"
#include "corvanta-db/settings.hpp"
#include "rns-interface/ble/rnode/context.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace status_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ble = rns::iface::ble;

// Fake manager whose list has the wanted length but holds only default-made pointers. Its size is
// all a test may rely on: 0 gives the no-adapter failure, 1 is enough to read as available.
class Adapters final : public ble::BleManager {
 public:
  explicit Adapters(size_t count) : count_(count) {}
  asio::awaitable<ble::ClientResult<std::vector<ble::BleAdapterPtr>>> adapters() override {
    co_return std::vector<ble::BleAdapterPtr>(count_);
  }

 private:
  size_t count_;
};

// How the adapter lookup goes: a manager with that many adapters, an error, or no answer.
struct Lookup {
  // Looked at first: when set, `error` is ignored. Unset with an error text, the lookup fails;
  // unset with an empty text, it hangs.
  std::optional<size_t> adapters;
  std::string error;
};

// The runtime state keeps a plain pointer to `bluetooth_`, which is declared after `fx_` and so
// destroyed before it. The destructor clears that pointer while both still exist, so the fixture
// is not torn down with its state pointing at a dead context.
class BleStatusTest : public ::testing::Test {
 protected:
  BleStatusTest() { fx_.state().bluetooth.value = &bluetooth_; }
  ~BleStatusTest() override { fx_.state().bluetooth.value = nullptr; }

  json call(const char* name) {
    const Answer answer = commands_.call(name, "{}");
    EXPECT_TRUE(answer.resolved) << answer.json;
    return json::parse(answer.json);
  }

  // Must come before `bluetooth_`, whose opener copies this pointer during member initialisation.
  // Tests assign to `*lookup_`; replacing the pointer itself would leave the opener reading the
  // old object.
  std::shared_ptr<Lookup> lookup_ = std::make_shared<Lookup>(Lookup{1, ""});
  harness::RuntimeFixture fx_;
  ble::BluetoothContext bluetooth_{
      {.open_manager = [lookup = lookup_,
                        timers = &fx_.timers()]() -> asio::awaitable<ble::ClientResult<ble::BleManagerPtr>> {
         if (lookup->adapters) co_return std::make_shared<Adapters>(*lookup->adapters);
         if (!lookup->error.empty()) co_return std::unexpected(lookup->error);
         // Outlasts both the 3-second adapter check and the 8-second scan deadline, so the
         // command's own limit ends the wait.
         co_await timers->sleep_for(std::chrono::hours(24));
         co_return std::unexpected(std::string("never"));
       },
       .open_session = {}},
      fx_.timers()};
  testing::CommandCaller commands_{fx_, ble_status_commands()};
};

TEST_F(BleStatusTest, AdapterChecksWordEachFailure) {
  const std::string absent =
      "org.freedesktop.DBus.Error.ServiceUnknown: The name org.bluez was not provided by any "
      ".service files";
  struct Case {
    Lookup lookup;
    std::string missing;       // api_ble_available's entry; empty: available
    std::string peer_missing;  // api_ble_peer_available's
  };
  // Only the peer check adds repair hints; the plain check gives the bare error. The refusal is
  // spelled in mixed case and must still get its hint.
  const Case cases[] = {
      {{1, ""}, "", ""},
      {{0, ""}, "send failed: No BLE adapter found", "send failed: No BLE adapter found"},
      {{std::nullopt, absent},
       "send failed: BLE manager init: " + absent,
       "send failed: BLE manager init: " + absent +
           " \u2014 BlueZ daemon not running \u2014 try `sudo systemctl start bluetooth`"},
      {{std::nullopt, "Rejected: NOT Authorized"},
       "send failed: BLE manager init: Rejected: NOT Authorized",
       "send failed: BLE manager init: Rejected: NOT Authorized \u2014 BlueZ rejected the request \u2014 add your user "
       "to the `bluetooth` group (or matching polkit rule) and re-login"},
      {{std::nullopt, ""}, "BLE check timed out", "BLE check timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    *lookup_ = c.lookup;
    const bool ok = c.missing.empty();
    const auto missing = ok ? json::array() : json::array({c.missing});
    EXPECT_EQ(call("api_ble_available"), (json{{"available", ok}, {"missing", missing}}));
    EXPECT_EQ(call("api_ble_peer_available"), (json{{"available", ok},
                                                    {"install_cmd", ""},
                                                    {"missing", ok ? json::array() : json::array({c.peer_missing})}}));
  }
}

TEST_F(BleStatusTest, PeerStatusFollowsTheRequestTheAdapterAndThePeers) {
  const auto now = static_cast<uint64_t>(fx_.clock().now_timestamp());
  struct Case {
    const char* enabled;
    std::string expires;
    bool adapter;
    uint64_t peers;
    bool want_enabled;
    const char* want_state;
  };
  // A request counts only when the setting is exactly "1" and has not expired: `now - 1` and
  // "true" both read as off. An expiry of "0", "later" or "" sets no limit. Once enabled, a
  // missing adapter gives "unavailable", no peers "starting", and one peer "on".
  const Case cases[] = {
      {"1", std::to_string(now - 1), true, 0, false, "off"},
      {"true", "0", true, 0, false, "off"},
      {"1", "0", true, 0, true, "starting"},
      {"1", "later", true, 0, true, "starting"},
      {"1", std::to_string(now + 60), false, 0, true, "unavailable"},
      {"1", "", true, 1, true, "on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_state);
    ASSERT_TRUE(db::set_setting(fx_.db(), "ble_peer_enabled", c.enabled));
    ASSERT_TRUE(db::set_setting(fx_.db(), "ble_peer_expires_at", c.expires));
    *lookup_ = c.adapter ? Lookup{1, ""} : Lookup{0, ""};
    fx_.state().ble_peer_count = c.peers;
    {
      // Released at the end of this block, before the call, so a command that takes the same mutex
      // does not wait on the test.
      std::lock_guard lock(fx_.state().ble_peers.mutex);
      fx_.state().ble_peers.value.clear();
      // Adds one entry whatever the count, so a row's `peers` can only be 0 or 1 if the size check
      // below is to hold.
      if (c.peers) fx_.state().ble_peers.value["AA:BB"] = "0123456789abcdef0123456789abcdef";
    }
    const json status = call("api_ble_peer_status");
    EXPECT_EQ(status["enabled"], c.want_enabled);
    EXPECT_EQ(status["state"], c.want_state);
    EXPECT_EQ(status["available"], c.adapter);
    EXPECT_EQ(status["peer_count"], c.peers);
    EXPECT_EQ(status["peers"].size(), c.peers);
  }
  // Relies on the last row of the table having left its one peer in place.
  EXPECT_EQ(call("api_ble_peer_status")["peers"],
            (json::array({{{"address", "AA:BB"}, {"identity_hash", "0123456789abcdef0123456789abcdef"}}})));
}

// The two failures differ in `available`: a scan that never answers reads as false, while one that
// answers with an error reads as true and carries the text.
TEST_F(BleStatusTest, ScanThatDoesNotAnswerIsDroppedAfterItsDeadline) {
  *lookup_ = Lookup{std::nullopt, ""};
  EXPECT_EQ(call("api_ble_scan"),
            (json{{"available", false}, {"devices", json::array()}, {"error", "BLE scan timed out"}}));
  *lookup_ = Lookup{0, ""};
  const json failed = call("api_ble_scan");
  EXPECT_EQ(failed["available"], true);
  EXPECT_EQ(failed["devices"], json::array());
  EXPECT_EQ(failed["error"], "send failed: No BLE adapter found");
}

}  // namespace
}  // namespace status_test
}  // namespace corvanta::commands
