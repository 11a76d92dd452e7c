/*
 * Checks the enable, disable, disconnect and restore paths with a scripted driver in place of a
 * Bluetooth start and a clock the tests move by hand. A command queues its work, the test drives
 * the runtime until the report event shows up, and the outcome is then read from the settings, the
 * emitted events and the runtime state. While a start waits for interface statistics, the fake
 * transport has to be served, so the waits do that in their predicates. The script is shared
 * between the fixture and the driver's closures, which is how a test changes the driver's
 * behaviour between requests.
 */
#include "corvanta-commands/commands/ble/peer_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "corvanta-commands/commands/ble/peer_start.hpp"
#include "corvanta-commands/commands/ble/restore.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-db/settings.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace peer_commands_test {
namespace {

using namespace std::chrono_literals;
using rns::transport::InterfaceStatRpcEntry;
namespace response = rns::transport::response;

constexpr const char* kIdentity = "00112233445566778899aabbccddeeff";
constexpr const char* kLxmf = "ffeeddccbbaa99887766554433221100";
// The clock starts here, which lets the restore cases name expiries relative to the present.
constexpr uint64_t kNow = 1'700'000'000;

// A driver the test steers: answers a spawn with an id, an error, or not until told.
struct ScriptedDriver {
  enum class Mode { Succeed, Fail, Hang } mode = Mode::Succeed;
  // The id a successful spawn returns; the tests look for 40 in the state and among the
  // deregistered interfaces.
  uint64_t next_id = 40;
  // Filled before the mode is looked at, so failed and hanging spawns are recorded too.
  std::vector<BlePeerSpawnRequest> requests;
  int spawn_stops = 0;  // the stop a started interface hands back
  // Counts calls of the driver's own stop, apart from the stop that comes with a spawned
  // interface.
  int driver_stops = 0;
  // Empty until a spawn hangs, so has_value() also tells a test that the spawn has been reached.
  std::optional<base::OneshotSender<bool>> release;  // lets a hanging spawn finish
};

class BlePeerCommandsTest : public ::testing::Test {
 protected:
  BlePeerCommandsTest() {
    fx_.clock().set_timestamp(static_cast<double>(kNow));
    fx_.activate_identity(kIdentity, kLxmf);
    // The driver that was set before is kept for the destructor. Both closures own a share of the
    // script.
    previous_ = set_ble_peer_driver(
        {.spawn = [s = script_](auto, BlePeerSpawnRequest request) -> asio::awaitable<BlePeerSpawnResult> {
           s->requests.push_back(std::move(request));
           if (s->mode == ScriptedDriver::Mode::Fail) co_return std::unexpected(std::string("adapter gone"));
           if (s->mode == ScriptedDriver::Mode::Hang) {
             auto [tx, rx] = base::oneshot<bool>();
             // Stored before the wait, as the test can end the wait only through this sender.
             s->release.emplace(std::move(tx));
             (void)co_await rx.recv();
           }
           co_return rns::runtime::RuntimeBlePeerSpawned{.id = s->next_id, .stop = [s]() -> asio::awaitable<void> {
                                                           ++s->spawn_stops;
                                                           co_return;
                                                         }};
         },
         .stop = [s = script_](auto) -> asio::awaitable<void> {
           ++s->driver_stops;
           co_return;
         }});
  }
  // The driver is not tied to one runtime state, so without this the script would still be in
  // place for the next test.
  ~BlePeerCommandsTest() override { set_ble_peer_driver(previous_); }

  // The marker tells a key that was never written from one that holds an empty value.
  std::string setting(const char* key) { return db::get_setting(fx_.db(), key).value_or("<absent>"); }
  void put(const char* key, const std::string& value) { ASSERT_TRUE(db::set_setting(fx_.db(), key, value)); }
  CommandContext context() { return {fx_.state_ptr()}; }

  // The transport answers the statistics with `rows_`, until the enable reports.
  void serve() {
    // Without a transport this does nothing, so cases without a node can use the same wait loops.
    if (transport_) transport_->serve([this](const auto&) { return response::InterfaceStats{rows_}; });
  }
  nlohmann::json wait_for_report(const char* operation, size_t count = 1) {
    // Counts every report of the operation the emitter still holds, not just new ones: a second
    // enable in one test has to wait for 2.
    const auto reported = [&] {
      size_t n = 0;
      for (const auto& e : fx_.emitter().named("node_operation_status")) n += e.payload["operation"] == operation;
      return n >= count;
    };
    fx_.drive_until([&] {
      serve();
      return reported();
    });
    nlohmann::json last;
    for (const auto& e : fx_.emitter().named("node_operation_status"))
      if (e.payload["operation"] == operation) last = e.payload;
    return last;
  }
  // The wall-clock second of the request.
  uint64_t enable(std::optional<uint64_t> duration) {
    // Read before the command runs, so a test can expect the stored expiry to be this value plus
    // the duration.
    const auto now = static_cast<uint64_t>(fx_.clock().now_timestamp());
    auto answer = fx_.run(enable_ble_peer_interface(context(), {.duration = duration}));
    EXPECT_EQ(answer.value_or(nlohmann::json()), (nlohmann::json{{"queued", true}}));
    return now;
  }
  // Needs at least one event of that name, since back() is undefined on an empty list.
  nlohmann::json last(const char* event) { return fx_.emitter().named(event).back().payload; }
  // Switching off writes "0" to both settings rather than removing them, and the last status
  // update must say so too.
  void expect_disabled() {
    EXPECT_EQ(setting("ble_peer_enabled"), "0");
    EXPECT_EQ(setting("ble_peer_expires_at"), "0");
    EXPECT_EQ(last("ble_peer_status_update"), (nlohmann::json{{"enabled", false}}));
  }
  std::vector<uint64_t> deregistered() { return transport_->deregistered(); }

  // Declared first and so destroyed last: the transport is built on this fixture's state and must
  // go before it.
  harness::RuntimeFixture fx_;
  std::shared_ptr<ScriptedDriver> script_ = std::make_shared<ScriptedDriver>();
  BlePeerDriver previous_;
  std::optional<testing::FakeTransport> transport_;
  // With no rows an enable starts a new interface. A row with id 40 lets the next enable find the
  // one that is already running.
  std::vector<InterfaceStatRpcEntry> rows_;
};

// Whatever step a start fails at, the report carries the reason, the stored request is cleared and
// no interface id stays behind. The cases run one after another on one fixture, so each sets up
// its own node, identity and mode.
TEST_F(BlePeerCommandsTest, FailedStartsClearTheRequestAndSayWhy) {
  struct Case {
    const char* what;
    bool node;
    bool identity;
    ScriptedDriver::Mode mode;
    const char* step;
    const char* error;
  };
  const Case cases[] = {
      {"no node", false, true, ScriptedDriver::Mode::Succeed, "Bluetooth Peer failed to start",
       "RNS is not initialized yet"},
      {"no identity", true, false, ScriptedDriver::Mode::Succeed, "Bluetooth Peer requires an active identity",
       "No active identity is configured. Create or select one in Settings \u2192 Identity, then try again."},
      {"spawn error", true, true, ScriptedDriver::Mode::Fail, "Bluetooth Peer failed to start", "adapter gone"},
      {"spawn hangs", true, true, ScriptedDriver::Mode::Hang, "Bluetooth Peer timed out",
       "Bluetooth Peer spawn timed out; check Bluetooth permissions"},
  };
  size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport_.reset();
    {
      // Each case begins without a node; the fake transport built below on the same state serves
      // the cases that need one.
      std::unique_lock lock(fx_.state().rns.mutex);
      fx_.state().rns.value.reset();
    }
    if (c.node) transport_.emplace(fx_.state());
    // All zeros is no identity the mesh can carry.
    if (!c.identity) fx_.activate_identity("00000000000000000000000000000000", kLxmf);
    script_->mode = c.mode;
    // Stands for an earlier request. As the case before left zeros, the zeros checked below prove
    // something only if other values are put in first.
    put("ble_peer_enabled", "1");
    put("ble_peer_expires_at", "99");
    enable(600);
    if (c.mode == ScriptedDriver::Mode::Hang) {
      // The clock moves only once the spawn is known to be waiting; time advanced earlier could
      // pass before the timeout was running.
      fx_.drive_until([&] {
        serve();
        return script_->release.has_value();
      });
      fx_.advance(kBlePeerSpawnTimeout);
    }
    // The emitter is not cleared between cases, so the first case waits for one report and the
    // fourth for four.
    const auto report = wait_for_report("enable_ble_peer", ++reports);
    EXPECT_EQ(report["step"], c.step);
    EXPECT_EQ(report["error"], c.error);
    EXPECT_EQ(report["done"], true);
    // Waits for the setting on its own, so the test does not depend on it being written before the
    // report.
    fx_.drive_until([&] { return setting("ble_peer_enabled") == "0"; });
    expect_disabled();
    EXPECT_EQ(fx_.state().ble_peer_interface_id.load(), 0u);
    // Brings back the usable identity, which the next cases need to get as far as the spawn.
    if (!c.identity) fx_.activate_identity(kIdentity, kLxmf);
  }
  EXPECT_EQ(script_->driver_stops, 1) << "only the abandoned spawn is stopped";

  // The abandoned spawn registers after all: its interface is stopped and removed again.
  script_->release->send(true);
  fx_.drive_until([&] {
    serve();
    return !deregistered().empty();
  });
  // The late spawn returns id 40 together with its own stop, and both must be used: 40 is
  // deregistered and spawn_stops goes from 0 to 1.
  EXPECT_EQ(deregistered(), std::vector<uint64_t>{40});
  EXPECT_EQ(script_->spawn_stops, 1);
}

// A second enable during a run replaces the expiry and reports, but spawns nothing. The end of the
// first request must then pass without effect.
TEST_F(BlePeerCommandsTest, EnableStartsOnceThenReusesAndTheLastRequestsExpiryWins) {
  transport_.emplace(fx_.state());
  put("ble_recent_disconnects_v2", R"([{"address":"AA:BB:CC:DD:EE:01","identity_hash":"","disconnected_at":1}])");
  const uint64_t first = enable(600);
  auto report = wait_for_report("enable_ble_peer");
  EXPECT_EQ(report["step"], "Bluetooth Peer enabled");
  EXPECT_EQ(report["error"], nullptr);
  ASSERT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(base::to_hex(script_->requests[0].identity), kIdentity);
  // The address stored as recently disconnected reaches the spawn as a seed, even though its
  // identity hash is empty.
  EXPECT_EQ(script_->requests[0].seed_addresses, std::vector<std::string>{"AA:BB:CC:DD:EE:01"});
  EXPECT_EQ(setting("ble_peer_enabled"), "1");
  EXPECT_EQ(setting("ble_peer_expires_at"), std::to_string(first + 600));
  EXPECT_EQ(last("ble_peer_status_update"), (nlohmann::json{{"enabled", true}}));
  EXPECT_EQ(last("ble_peer_status_changed"), (nlohmann::json{{"peer_count", 0}, {"state", "starting"}}));
  EXPECT_EQ(fx_.state().ble_peer_interface_id.load(), 40u);
  {
    std::lock_guard lock(fx_.state().ble_peer_stop.mutex);
    EXPECT_TRUE(fx_.state().ble_peer_stop.value);
  }

  // Again while it runs, 100 s later: no second interface, a new expiry, the first timer idle.
  rows_ = {{.id = 40, .name = "Bluetooth Peer"}};
  // With peers counted the status reads "on"; the first enable, with a count of 0, read
  // "starting".
  fx_.state().ble_peer_count = 2;
  fx_.advance(100s);
  const uint64_t second = enable(600);
  report = wait_for_report("enable_ble_peer", 2);
  EXPECT_EQ(report["step"], "Bluetooth Peer already enabled");
  EXPECT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(setting("ble_peer_expires_at"), std::to_string(second + 600));
  EXPECT_EQ(last("ble_peer_status_changed"), (nlohmann::json{{"peer_count", 2}, {"state", "on"}}));

  // With the first request at T, its end is T + 600, and the second, made at T + 100, ends at T +
  // 700. These 500 s lead to the first end, where nothing may change, and the 100 s below to the
  // second, where the peer goes off.
  fx_.advance(500s);  // the first request's end
  // The predicate holds at once because there is no event to wait for: the check is that the
  // setting stays as it was.
  fx_.drive_until([] { return true; });
  EXPECT_EQ(setting("ble_peer_enabled"), "1");
  fx_.advance(100s);  // the second's
  fx_.drive_until([&] {
    serve();
    return setting("ble_peer_enabled") == "0";
  });
  // A wait of its own, as the setting can read "0" before the interface has been removed.
  fx_.drive_until([&] {
    serve();
    return !deregistered().empty();
  });
  expect_disabled();
  EXPECT_EQ(deregistered(), std::vector<uint64_t>{40});
  EXPECT_EQ(script_->spawn_stops, 1);
  EXPECT_EQ(fx_.state().ble_peer_count.load(), 0u);
}

TEST_F(BlePeerCommandsTest, EnableWithoutEndArmsNoTimerAndDisableReports) {
  transport_.emplace(fx_.state());
  enable(std::nullopt);
  EXPECT_EQ(wait_for_report("enable_ble_peer")["step"], "Bluetooth Peer enabled");
  EXPECT_EQ(setting("ble_peer_expires_at"), "0");
  // An expiry of "0" read as a time would be long past and switch the peer off, so it must still
  // be on after a year.
  fx_.advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(setting("ble_peer_enabled"), "1");

  auto answer = fx_.run(disable_ble_peer_interface(context()));
  ASSERT_TRUE(answer);
  const auto report = wait_for_report("disable_ble_peer");
  EXPECT_EQ(report["step"], "Bluetooth Peer disabled");
  EXPECT_EQ(report["error"], nullptr);
  expect_disabled();
}

TEST_F(BlePeerCommandsTest, DisconnectNeedsAnAddressAndReportsAnyOther) {
  auto refused = fx_.run(disconnect_ble_peer(context(), ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "address required");
  // Needs no wait: a refusal emits its event before the command returns.
  EXPECT_EQ(last("node_operation_status")["step"], "Missing peer address");
  EXPECT_EQ(last("node_operation_status")["error"], "address required");

  fx_.state().mesh.value = nullptr;
  // This context has no links, so the task finds no peer for the address and still has to report.
  rns::iface::ble::peer::MeshContext mesh({}, fx_.timers());
  fx_.state().mesh.value = &mesh;
  auto answer = fx_.run(disconnect_ble_peer(context(), "AA:BB:CC:DD:EE:FF"));
  ASSERT_TRUE(answer);
  // The refusal above was the first report of this operation, so the queued request brings the
  // second.
  const auto report = wait_for_report("disconnect_ble_peer", 2);
  EXPECT_EQ(report["step"], "Disconnect requested for AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(report["error"], nullptr);
  // The state holds a plain pointer to the local context and must let go of it before the context
  // leaves scope.
  fx_.state().mesh.value = nullptr;
}

// Restore acts on the stored settings: "1" alone counts as enabled, and what is left of a timed
// request keeps its original end.
TEST_F(BlePeerCommandsTest, RestoreBringsBackWhatIsLeftOfTheRequest) {
  struct Case {
    const char* what;
    const char* enabled;
    std::string expires;
    bool node;
    // Empty when no start may run; the test then also expects that no report was emitted.
    std::optional<std::string> want_expiry;  // the start's, when one runs
    const char* want_enabled;
  };
  // An expiry equal to the present counts as over. One 100 s ahead is stored again as the same
  // absolute second, not as a new duration. Without a node the request stays "1".
  const Case cases[] = {
      {"not enabled", "yes", "0", true, std::nullopt, "yes"},
      {"expired now", "1", std::to_string(kNow), true, std::nullopt, "0"},
      {"unreadable expiry: no end", "1", "soon", true, "0", "1"},
      {"100 s left", "1", std::to_string(kNow + 100), true, std::to_string(kNow + 100), "1"},
      {"no node: left for the next start", "1", std::to_string(kNow + 100), false, std::nullopt, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport_.reset();
    {
      std::unique_lock lock(fx_.state().rns.mutex);
      fx_.state().rns.value.reset();
    }
    if (c.node) transport_.emplace(fx_.state());
    put("ble_peer_enabled", c.enabled);
    put("ble_peer_expires_at", c.expires);
    // Drops the reports of earlier cases, so that both the wait for one report and the check for
    // none concern this case.
    fx_.emitter().clear();
    fx_.run(commands::restore_ble_peer_interface(fx_.state_ptr()));
    if (c.want_expiry) {
      EXPECT_EQ(wait_for_report("enable_ble_peer")["step"], "Bluetooth Peer enabled");
      EXPECT_EQ(setting("ble_peer_expires_at"), *c.want_expiry);
    }
    // Where the wanted value is the one put in above, this holds at once; the wait matters for the
    // expired case.
    fx_.drive_until([&] { return setting("ble_peer_enabled") == c.want_enabled; });
    if (std::string(c.what) == "expired now") {
      fx_.drive_until([&] { return setting("ble_peer_expires_at") == "0"; });
      EXPECT_EQ(last("ble_peer_status_update"), (nlohmann::json{{"enabled", false}}));
    }
    if (!c.want_expiry) {
      EXPECT_EQ(fx_.emitter().count("node_operation_status"), 0u);
    }
    // Forgets the interface this case may have started, so the next case begins with no id.
    fx_.state().ble_peer_interface_id = 0;
  }
}

}  // namespace
}  // namespace peer_commands_test
}  // namespace corvanta::commands
