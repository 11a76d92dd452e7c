/*
 * Drives the teardown coroutine and the expiry timer against a runtime fixture and checks what
 * they leave behind: the two settings, the recorded interface id, the peer map, the emitted events
 * and a count of calls to the stop function. A fake transport answers the statistics request, so a
 * test has to keep serving it while a teardown is pending. The expiry tests advance the fixture's
 * time and then compare event counts, first letting the pending database check finish where no
 * event is expected.
 */
#include "corvanta-commands/commands/shared/ble_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-db/connection/task.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

using rns::transport::InterfaceStatRpcEntry;
namespace response = rns::transport::response;

class BlePeerTest : public ::testing::Test {
 protected:
  // The lambda is a coroutine, so its capture lives in the function object and not in the
  // coroutine frame; the function that was called has to stay alive until its awaitable has
  // finished.
  BlePeerTest() {
    std::lock_guard lock(fx_.state().ble_peer_stop.mutex);
    fx_.state().ble_peer_stop.value = [stops = stops_]() -> asio::awaitable<void> {
      ++*stops;
      co_return;
    };
  }
  // Leaves the marks of a switch-on that a teardown has to clear: both settings and one peer. It
  // arms no timer and records no interface id; a test that needs them does that itself.
  void switch_on(uint64_t expires_at) {
    (void)db::set_setting(fx_.db(), "ble_peer_enabled", "1");
    (void)db::set_setting(fx_.db(), "ble_peer_expires_at", std::to_string(expires_at));
    std::lock_guard lock(fx_.state().ble_peers.mutex);
    fx_.state().ble_peers.value["peer"] = "seen";
  }
  // A missing setting reads as "?", so it cannot pass for a stored "0".
  std::string setting(const char* key) { return db::get_setting(fx_.db(), key).value_or("?"); }
  // Runs the teardown while `transport` answers the interface statistics with `rows`.
  void tear_down(testing::FakeTransport& transport, std::vector<InterfaceStatRpcEntry> rows) {
    // Started and not run to its end: the teardown waits for an answer that this same thread has
    // to give in the loop below.
    auto pending = fx_.start(disable_ble_peer_inner(fx_.state_ptr()));
    // A failed ASSERT leaves this helper only; the calling test carries on with its own checks.
    ASSERT_TRUE(fx_.run_until([&] {
      transport.serve([&](const auto&) { return response::InterfaceStats{rows}; });
      return pending.ready();
    }));
  }
  std::vector<uint64_t> deregistered(const testing::FakeTransport& transport) {
    std::vector<uint64_t> ids;
    for (const auto& command : transport.others)
      if (const auto* gone = std::get_if<rns::transport::cmd::DeregisterInterface>(&command)) ids.push_back(gone->interface_id);
    return ids;
  }
  // Looks at the last event of each name, so it also works after several teardowns in one test,
  // but it needs at least one event of each name to exist.
  void expect_off() {
    EXPECT_EQ(setting("ble_peer_enabled"), "0");
    EXPECT_EQ(setting("ble_peer_expires_at"), "0");
    EXPECT_EQ(fx_.emitter().named("ble_peer_status_update").back().payload, (nlohmann::json{{"enabled", false}}));
    EXPECT_EQ(fx_.emitter().named("ble_peer_status_changed").back().payload,
              (nlohmann::json{{"peer_count", 0}, {"state", "off"}}));
    EXPECT_EQ(fx_.state().ble_peer_interface_id.load(), 0u);
    std::lock_guard lock(fx_.state().ble_peers.mutex);
    EXPECT_TRUE(fx_.state().ble_peers.value.empty());
  }

  // One blocking thread: a job queued after the expiry task's check ends after it.
  void settle() {
    fx_.run(db::run_db_task(fx_.blocking(), [] { return 0; }));
    // Lets the expiry task take up the result of its check, so that a teardown it decides on has
    // begun before the test looks.
    fx_.run_ready();
  }

  // settle() depends on the single thread: with two, its marker job could end while the expiry
  // check was still running.
  harness::RuntimeFixture fx_{{.blocking_threads = 1}};
  // Shared with the stop function, which holds its own reference and so can outlive this member
  // during destruction.
  std::shared_ptr<int> stops_ = std::make_shared<int>(0);
};

TEST_F(BlePeerTest, TeardownRemovesTheInterfaceItStartedOrFallsBackToItsName) {
  struct Case {
    const char* what;
    uint64_t started_id;
    std::vector<InterfaceStatRpcEntry> rows;
    std::vector<uint64_t> want_removed;
    const char* log;
  };
  // In the first case a search by name would take 3, so removing 7 shows that the recorded id
  // wins. In the second, 0 stands for no id: interface 2 is passed over and 5 is found by name.
  const Case cases[] = {
      {"the started id, though a user's interface has the name first", 7,
       {{.id = 3, .name = "Bluetooth Peer"}, {.id = 7, .name = "BLE Mesh"}}, {7},
       "disable_ble_peer_inner: tearing down Bluetooth Peer interface"},
      {"no id recorded: the first of either name", 0, {{.id = 2, .name = "TCP"}, {.id = 5, .name = "BLE Mesh"}}, {5},
       "disable_ble_peer_inner: tearing down Bluetooth Peer interface"},
      {"nothing of that name", 0, {{.id = 2, .name = "TCP"}}, {},
       "disable_ble_peer_inner: no live interface, forcing stop_ble_peer_interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case, so the removals of an earlier case are not counted again.
    testing::FakeTransport transport(fx_.state());
    switch_on(1234);
    fx_.state().ble_peer_interface_id = c.started_id;
    // The counter runs on across the cases, so each one compares the difference.
    const int stops_before = *stops_;
    base::log::Capture logs;
    tear_down(transport, c.rows);
    EXPECT_EQ(deregistered(transport), c.want_removed);
    EXPECT_EQ(logs.count(c.log), 1u);
    EXPECT_EQ(logs.count("disable_ble_peer_inner: done"), 1u);
    EXPECT_EQ(*stops_, stops_before + 1) << "the Bluetooth side stops in every case";
    expect_off();
  }
}

TEST_F(BlePeerTest, TeardownWithoutANodeStillStopsAndTellsTheInterface) {
  switch_on(1234);
  base::log::Capture logs;
  // With no fake transport there is no request to serve, so the coroutine can simply be run to its
  // end.
  fx_.run(disable_ble_peer_inner(fx_.state_ptr()));
  EXPECT_EQ(logs.count("disable_ble_peer_inner: no RNS runtime, clearing BLE state"), 1u);
  EXPECT_EQ(*stops_, 1);
  expect_off();
}

TEST_F(BlePeerTest, ExpiryTearsDownOnlyTheSwitchOnThatArmedIt) {
  testing::FakeTransport transport(fx_.state());
  const auto serve = [&] { transport.serve([](const auto&) { return response::InterfaceStats{}; }); };

  switch_on(1060);
  schedule_ble_peer_expiry(fx_.state_ptr(), 60, 1060);
  schedule_ble_peer_expiry(fx_.state_ptr(), 0, 1000);  // no limit: nothing armed
  // The timer is for 60 seconds: at 59 nothing may have been emitted, and the one second that
  // follows makes it due.
  fx_.advance(std::chrono::seconds(59));
  EXPECT_EQ(fx_.emitter().count("ble_peer_status_update"), 0u);
  fx_.advance(std::chrono::seconds(1));
  fx_.drive_until([&] {
    serve();
    return fx_.emitter().count("ble_peer_status_changed") == 1;
  });
  expect_off();

  // Switched on again for 600 s before the first limit: the first task finds another expiry.
  switch_on(2000);
  schedule_ble_peer_expiry(fx_.state_ptr(), 60, 2000);
  // The stored end is now 2600 while the armed task still carries 2000, so its check fails. No
  // timer is armed for 2600 yet, so a teardown here could only come from the old task.
  switch_on(2600);
  fx_.advance(std::chrono::seconds(61));
  // An unchanged count means something only once the task's database check has run, so that is
  // waited for first.
  settle();
  serve();
  EXPECT_EQ(fx_.emitter().count("ble_peer_status_changed"), 1u);
  EXPECT_EQ(setting("ble_peer_enabled"), "1");

  // Switched off by hand: the task finds it off.
  schedule_ble_peer_expiry(fx_.state_ptr(), 60, 2600);
  (void)db::set_setting(fx_.db(), "ble_peer_enabled", "0");
  // The stored end is still 2600 and equals the task's own, so it is the enabled setting alone
  // that keeps the count at 1.
  fx_.advance(std::chrono::seconds(61));
  settle();
  serve();
  EXPECT_EQ(fx_.emitter().count("ble_peer_status_changed"), 1u);
}

// Both tasks carry the end that is stored, so comparing ends cannot hold back the second; it has
// to notice that the first has already switched everything off.
TEST_F(BlePeerTest, TwoTimersOfOneEndTearDownOnce) {
  // A restart restores the request with a timer of its own while the first one still runs.
  testing::FakeTransport transport(fx_.state());
  const auto serve = [&] { transport.serve([](const auto&) { return response::InterfaceStats{}; }); };
  switch_on(1060);
  schedule_ble_peer_expiry(fx_.state_ptr(), 60, 1060);
  schedule_ble_peer_expiry(fx_.state_ptr(), 60, 1060);
  fx_.advance(std::chrono::seconds(60));
  // Waits for one or more, so that two teardowns in one round end the loop too and are caught by
  // the exact counts below.
  fx_.drive_until([&] {
    serve();
    return fx_.emitter().count("ble_peer_status_changed") >= 1;
  });
  // Several rounds give the second task time for its check and for any transport request a second
  // teardown would make.
  for (int i = 0; i < 3; ++i) {
    settle();
    serve();
  }
  EXPECT_EQ(fx_.emitter().count("ble_peer_status_update"), 1u);
  EXPECT_EQ(fx_.emitter().count("ble_peer_status_changed"), 1u);
  expect_off();
}

}  // namespace
}  // namespace corvanta::commands
