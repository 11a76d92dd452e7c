#include "corvanta-runtime/announce/online_watch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/sync/shutdown.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/state_task/task.hpp"
#include "corvanta-runtime/state_task/transport_testing.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::online_watch_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
namespace rt = rns::transport;

struct Rig {
  harness::RuntimeFixture fx;
  std::shared_ptr<FakeTransport> transport = FakeTransport::install(fx.state(), fx.context());
  bool hub_online = false;

  Rig() {
    transport->script = [this](const rt::RpcRequest& request) -> std::optional<rt::RpcResponse> {
      if (!std::holds_alternative<rt::request::GetInterfaceStats>(request)) return std::nullopt;
      return rt::response::InterfaceStats{{rt::InterfaceStatRpcEntry{.name = "Hub", .online = hub_online},
                                           rt::InterfaceStatRpcEntry{.name = "Local", .online = true}}};
    };
  }
  void snapshot(bool hub) {
    store_interface_stats_snapshot(
        fx.state(), nlohmann::json{{"interface_stats",
                                    {{"interfaces",
                                      nlohmann::json::array({{{"name", "Hub"}, {"online", hub}},
                                                             {{"name", "Local"}, {"online", true}}})}}}});
  }
  size_t connected_entries() {
    size_t n = 0;
    for (const auto& event : fx.emitter().named("network_event")) n += event.payload["message"] == "Hub connected";
    return n;
  }
};

TEST(OnlineWatch, WakesTheStateTaskOnlyForAnInterfaceThatCameOnline) {
  struct Case {
    const char* name;
    bool seen_online;  // in the last published pass
    bool now_online;   // as the transport tells it
    bool woken;
    size_t queries;
  };
  const Case cases[] = {
      {"came online", false, true, true, 1},
      {"still offline", false, false, false, 1},
      {"online all along: nothing asked", true, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.snapshot(c.seen_online);
    rig.hub_online = c.now_online;
    (void)rig.fx.state().state_task_wake.try_notified();
    EXPECT_EQ(rig.fx.run(check_interfaces_came_online(rig.fx.state_ptr())), c.woken);
    EXPECT_EQ(rig.fx.state().state_task_wake.try_notified(), c.woken);
    EXPECT_EQ(rig.transport->queries, c.queries);
  }
}

// The hub comes back 0.3 s after a pass that saw it offline: the pass that reports it connected
// runs once the wake-up spacing allows, not at the next periodic pass 2.5 s later.
TEST(OnlineWatch, AReturnedInterfaceIsReportedWithinASecond) {
  Rig rig;
  enable_network_log(rig.fx.state(), true);
  base::ShutdownSignal shutdown;
  auto state_task = rig.fx.start(run_state_task(rig.fx.state_ptr(), shutdown));
  auto watch = rig.fx.start(run_online_watch(rig.fx.state_ptr(), shutdown));
  rig.fx.run_ready();
  ASSERT_EQ(rig.fx.emitter().count("stats_update"), 1u);
  EXPECT_EQ(offline_in_snapshot(rig.fx.state()).size(), 1u);
  rig.fx.advance(300ms);
  rig.hub_online = true;
  for (int i = 0; i < 4 && rig.connected_entries() == 0; ++i) rig.fx.advance(kOnlineWatchPeriod);
  EXPECT_EQ(rig.connected_entries(), 1u) << "within 0.3 s + 1 s of the pass that saw it offline";
  EXPECT_TRUE(offline_in_snapshot(rig.fx.state()).empty());
  const size_t queries = rig.transport->queries;
  rig.fx.advance(kOnlineWatchPeriod * 2);
  EXPECT_EQ(rig.transport->queries, queries) << "nothing offline: the watch asks nothing";
  shutdown.trigger();
  rig.fx.run_until([&] { return state_task.ready() && watch.ready(); }, 5s);
}

// The watch's looks fall 0.1 s after the passes' schedule (0.35 s, 0.6 s, 0.85 s after the pass
// that saw the hub offline) and the hub is back at 0.3 s: the first two wakes come too soon after
// that pass, and the one that is let through comes when the spacing ends, not at the 0.85 s look.
TEST(OnlineWatch, AWakeTooSoonAfterAPassIsRepeatedWhenTheSpacingEnds) {
  Rig rig;
  enable_network_log(rig.fx.state(), true);
  base::ShutdownSignal shutdown;
  auto state_task = rig.fx.start(run_state_task(rig.fx.state_ptr(), shutdown));
  rig.fx.run_ready();
  ASSERT_EQ(rig.fx.emitter().count("stats_update"), 1u);
  rig.fx.advance(100ms);
  auto watch = rig.fx.start(run_online_watch(rig.fx.state_ptr(), shutdown));
  rig.fx.run_ready();
  rig.fx.advance(200ms);
  rig.hub_online = true;
  rig.fx.advance(kStateWakeSpacing - 350ms);
  EXPECT_EQ(rig.connected_entries(), 0u) << "not before the spacing ends";
  rig.fx.advance(kOnlineWakeRetry * 2);
  EXPECT_EQ(rig.connected_entries(), 1u) << "within one retry of the spacing's end";
  const size_t passes = rig.fx.emitter().count("stats_update");
  const size_t queries = rig.transport->queries;
  rig.fx.advance(1500ms);
  EXPECT_EQ(rig.fx.emitter().count("stats_update"), passes) << "no more wakes once a pass saw it";
  EXPECT_EQ(rig.transport->queries, queries);
  shutdown.trigger();
  rig.fx.run_until([&] { return state_task.ready() && watch.ready(); }, 5s);
}

}  // namespace
}  // namespace corvanta::runtime::online_watch_test
