#include "corvanta-commands/commands/propagation/sync.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "corvanta-commands/commands/propagation/fixture_testing.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"
#include "corvanta-runtime/propagation/testing.hpp"
#include "lxmf-core/propagation/client.hpp"

namespace corvanta::commands::sync_command_test {
namespace {

using namespace propagation_testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace pt = runtime::propagation_testing;

json result(bool ok, bool started, const std::string& message) {
  json out = {{"ok", ok}, {"success", ok}, {"started", started}, {"downloaded", 0}, {"message", message}};
  if (!ok) out["error"] = message;
  return out;
}

class SyncCommandTest : public PropagationCommandTest {
 protected:
  // A client for `node` whose last transfer is in `step`, started now.
  void put_client(lxmf::DownloadStep step, uint8_t node = 0x41) {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    auto client = lxmf::new_propagation_client(pt::node(node), std::nullopt, std::nullopt, fx_.state().clock);
    client.download_step = step;
    client.started_at = fx_.clock().now_mono();
    manager().propagation_client = std::move(client);
  }
  // The names of the events since the last clear, in order.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : fx_.emitter().events()) out.push_back(e.name);
    return out;
  }
  uint32_t failures_counted(uint8_t node) {
    std::lock_guard lock(fx_.state().relay_failure_windows.mutex);
    auto it = fx_.state().relay_failure_windows.value.find(pt::node(node));
    return it == fx_.state().relay_failure_windows.value.end() ? 0 : it->second.count;
  }
};

TEST_F(SyncCommandTest, OffModeAnswersOffAndSendsOnlyTheResult) {
  ok("set_propagation_mode", {{"mode", "off"}});
  put_client(lxmf::DownloadStep::Failed);
  fx_.emitter().clear();
  const json answer = ok("sync_propagation");
  EXPECT_EQ(answer, result(false, false, "Offline Inbox is off"));
  EXPECT_EQ(event_names(), std::vector<std::string>{"propagation_sync_result"});
  EXPECT_EQ(fx_.emitter().named("propagation_sync_result").front().payload, answer);
}

TEST_F(SyncCommandTest, TheAnswerFollowsTheClientAndTheNodesReadiness) {
  struct Case {
    std::optional<lxmf::DownloadStep> step;  // nothing: no client
    json want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, result(false, false, "No Offline Inbox node configured")},
      {lxmf::DownloadStep::LinkEstablishing, result(true, false, "Offline Inbox check already in progress: LinkEstablishing")},
      {lxmf::DownloadStep::LinkEstablished, result(true, false, "Offline Inbox check already in progress: LinkEstablished")},
      {lxmf::DownloadStep::ListRequested, result(true, false, "Offline Inbox check already in progress: ListRequested")},
      {lxmf::DownloadStep::GetRequested, result(true, false, "Offline Inbox check already in progress: GetRequested")},
      {lxmf::DownloadStep::PurgeRequested, result(true, false, "Offline Inbox check already in progress: PurgeRequested")},
      // Without a transport no node is ready: its path is asked for.
      {lxmf::DownloadStep::Idle, result(true, false, "Offline Inbox path requested")},
      {lxmf::DownloadStep::Complete, result(true, false, "Offline Inbox path requested")},
      {lxmf::DownloadStep::Failed, result(true, false, "Offline Inbox path requested")},
  };
  for (const char* mode : {"auto", "manual"}) {
    ok("set_propagation_mode", {{"mode", mode}});
    for (const auto& c : cases) {
      {
        std::lock_guard lock(fx_.state().lxmf.mutex);
        manager().propagation_client.reset();
      }
      if (c.step) put_client(*c.step);
      fx_.emitter().clear();
      const json answer = ok("sync_propagation");
      EXPECT_EQ(answer, c.want) << mode << " " << c.want.dump();
      EXPECT_EQ(event_names(), (std::vector<std::string>{"propagation_sync_result", "propagation_update"}));
      EXPECT_EQ(fx_.emitter().named("propagation_sync_result").front().payload, answer);
    }
  }
}

class SyncWithoutManagerTest : public PropagationCommandTest {
 protected:
  SyncWithoutManagerTest() : PropagationCommandTest(false) {}
};

TEST_F(SyncWithoutManagerTest, WithoutTheLxmfLayerTheAnswerSaysSo) {
  const json answer = ok("sync_propagation");
  EXPECT_EQ(answer, result(false, false, "LXMF not initialized"));
  EXPECT_EQ(fx_.emitter().count("propagation_sync_result"), 1u);
  EXPECT_EQ(fx_.emitter().count("propagation_update"), 1u);
}

// The relay X (one hop) and the runner-up Y (two hops), chosen automatically.
class SyncFailureRuleTest : public SyncCommandTest {
 protected:
  static constexpr uint8_t kX = 0x51;
  static constexpr uint8_t kY = 0x52;

  SyncFailureRuleTest() {
    add_candidate(kX, 1);
    add_candidate(kY, 2);
    ok("set_propagation_mode", {{"mode", "auto"}, {"favorStatic", false}});
  }
  // One failed transfer of the relay, then "Check Now", at each of `minutes`.
  void fail_at(const std::vector<int>& minutes) {
    int at = 0;
    for (int minute : minutes) {
      fx_.clock().advance(std::chrono::minutes(minute - at));
      at = minute;
      // The records stay fresh while the clock runs on.
      add_candidate(kY, 2);
      put_client(lxmf::DownloadStep::Failed, kX);
      ok("sync_propagation");
    }
  }
  base::log::ScopedLevel level_{runtime::kPropagationLogTarget, base::log::Level::info};
};

TEST_F(SyncFailureRuleTest, ThreeFailuresWithin30MinutesDropTheRelayAtTheThird) {
  ASSERT_EQ(relay(), pt::node(kX));
  base::log::Capture logs;
  fail_at({0, 10});
  EXPECT_EQ(relay(), pt::node(kX));
  EXPECT_EQ(logs.count(kSyncFailureThresholdText), 0u);
  fail_at({20});
  EXPECT_EQ(logs.count(kSyncFailureThresholdText), 1u);
  EXPECT_EQ(relay(), pt::node(kY));
  std::lock_guard lock(fx_.state().discovered_propagation_nodes.mutex);
  EXPECT_EQ(fx_.state().discovered_propagation_nodes.value.at(pt::hex(kX))["last_failure_reason"],
            "sync_failure_threshold");
}

TEST_F(SyncFailureRuleTest, AGapOfMoreThan30MinutesCountsOneAgain) {
  base::log::Capture logs;
  fail_at({0, 10, 41});
  EXPECT_EQ(failures_counted(kX), 1u);
  EXPECT_EQ(relay(), pt::node(kX));
  EXPECT_EQ(logs.count(kSyncFailureThresholdText), 0u);
}

TEST_F(SyncFailureRuleTest, OneFailedTransferCountsOnceHoweverOftenTheUserChecks) {
  base::log::Capture logs;
  put_client(lxmf::DownloadStep::Failed, kX);
  for (int press = 0; press < 3; ++press) {
    fx_.clock().advance(1min);
    add_candidate(kY, 2);
    EXPECT_EQ(ok("sync_propagation"), result(true, false, "Offline Inbox path requested"));
  }
  EXPECT_EQ(failures_counted(kX), 1u);
  EXPECT_EQ(relay(), pt::node(kX));
  EXPECT_EQ(logs.count(kSyncFailureThresholdText), 0u);
}

TEST_F(SyncFailureRuleTest, ManualModeCountsNothing) {
  ok("set_propagation_node", {{"hash", pt::hex(kX)}});
  ok("set_propagation_mode", {{"mode", "manual"}});
  fail_at({0, 1, 2, 3});
  EXPECT_EQ(failures_counted(kX), 0u);
}

TEST_F(SyncCommandTest, RefreshWithoutATransportIsOfflineAndOffModeSendsNothing) {
  EXPECT_EQ(ok("refresh_propagation_nodes"), (json{{"kind", "offline"}}));
  ok("set_propagation_mode", {{"mode", "off"}});
  EXPECT_EQ(ok("refresh_propagation_nodes"), (json{{"kind", "sent"}, {"count", 0}}));
}

}  // namespace
}  // namespace corvanta::commands::sync_command_test
