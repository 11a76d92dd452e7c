#include "corvanta-runtime/propagation/node_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "corvanta-runtime/propagation/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime {
namespace {

using namespace propagation_testing;
using nlohmann::json;

TEST(PropagationModeTest, IdentityColumnsGiveModeAndFavorStatic) {
  struct Case {
    json row;
    PropagationModeSetting want;
  };
  const std::vector<Case> cases = {
      {{{"propagation_mode", "off"}}, {PropagationMode::Off, true}},
      {{{"propagation_mode", "manual"}}, {PropagationMode::Manual, true}},
      {{{"propagation_mode", "Manual"}}, {PropagationMode::Auto, true}},
      {{{"propagation_mode", nullptr}}, {PropagationMode::Auto, true}},
      {{{"propagation_mode", 3}}, {PropagationMode::Auto, true}},
      {{{"propagation_auto_favor_static", 0}}, {PropagationMode::Auto, false}},
      {{{"propagation_auto_favor_static", 2}}, {PropagationMode::Auto, true}},
      {{{"propagation_auto_favor_static", -1}}, {PropagationMode::Auto, true}},
      {{{"propagation_auto_favor_static", 0.0}}, {PropagationMode::Auto, true}},
      {{{"propagation_auto_favor_static", UINT64_MAX}}, {PropagationMode::Auto, true}},
      {{{"propagation_auto_favor_static", "0"}}, {PropagationMode::Auto, true}},
      {json::array(), {PropagationMode::Auto, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(propagation_mode_of(c.row), c.want) << c.row.dump();
}

TEST(PropagationModeTest, SettingsComeFromTheActiveIdentityRow) {
  harness::RuntimeFixture fx;
  EXPECT_EQ(fx.run(load_propagation_settings(fx.state_ptr())).mode, PropagationModeSetting{});
  fx.activate_identity("11111111111111111111111111111111", "22222222222222222222222222222222");
  fx.exec("UPDATE identities SET propagation_mode = 'manual', propagation_auto_favor_static = 0, "
          "propagation_node = 'abababababababababababababababab'");
  const auto settings = fx.run(load_propagation_settings(fx.state_ptr()));
  EXPECT_EQ(settings.mode, (PropagationModeSetting{PropagationMode::Manual, false}));
  EXPECT_EQ(settings.manual_node, "abababababababababababababababab");
  fx.exec("UPDATE identities SET propagation_node = ''");
  EXPECT_FALSE(fx.run(load_propagation_settings(fx.state_ptr())).manual_node);
}

class NodeRecordTest : public ::testing::Test {
 protected:
  NodeRecordTest() : statics_({static_node(0x51, 0, "Hub")}) {
    seed_static_propagation_nodes(fx_.state());
    nodes()[hex(0xD1)] = eligible_record(0xD1, now());
  }
  std::map<std::string, json>& nodes() { return fx_.state().discovered_propagation_nodes.value; }
  json& record(uint8_t fill) { return nodes().at(hex(fill)); }
  double now() const { return fx_.clock().now_timestamp(); }

  ScopedStaticList statics_;
  harness::RuntimeFixture fx_;
};

TEST_F(NodeRecordTest, FailureBackoffDoublesUpToHalfAnHour) {
  const std::vector<double> offsets = {60, 120, 240, 480, 960, 1800, 1800};
  for (size_t i = 0; i < offsets.size(); ++i) {
    record_propagation_failure(fx_.state(), node(0x51), "deposit refused");
    const auto& r = record(0x51);
    EXPECT_DOUBLE_EQ(r["backoff_until"].get<double>() - now(), offsets[i]) << i;
    EXPECT_EQ(r["failure_count"], i + 1);
  }
  const auto& r = record(0x51);
  EXPECT_EQ(r["static_status"], "failed");
  EXPECT_EQ(r["path_status"], "failed");
  EXPECT_EQ(r["transaction_status"], "failed");
  EXPECT_EQ(r["last_failure_reason"], "deposit refused");
}

TEST_F(NodeRecordTest, WritersLeaveMissingAndMalformedRecordsAlone) {
  nodes()[hex(0xD2)] = "not an object";
  const auto before = nodes();
  record_propagation_failure(fx_.state(), node(0xEE), "x");
  record_propagation_success(fx_.state(), node(0xEE), "sync_ok");
  mark_propagation_node_reachable(fx_.state(), node(0xEE));
  record_propagation_failure(fx_.state(), node(0xD2), "x");
  mark_propagation_node_reachable(fx_.state(), node(0xD2));
  EXPECT_EQ(nodes(), before);
  // A failure count of the wrong type restarts at one.
  record(0xD1)["failure_count"] = "many";
  record_propagation_failure(fx_.state(), node(0xD1), "x");
  EXPECT_EQ(record(0xD1)["failure_count"], 1);
  EXPECT_FALSE(record(0xD1).contains("static_status"));
}

TEST_F(NodeRecordTest, SuccessClearsFailures) {
  for (int i = 0; i < 4; ++i) record_propagation_failure(fx_.state(), node(0xD1), "sync failed");
  record_propagation_success(fx_.state(), node(0xD1), "sync_ok");
  const auto& r = record(0xD1);
  EXPECT_EQ(r["failure_count"], 0);
  EXPECT_TRUE(r["backoff_until"].is_null());
  EXPECT_TRUE(r["last_failure_reason"].is_null());
  EXPECT_EQ(r["last_sync_success"], r["last_success"]);
  EXPECT_EQ(r["transaction_status"], "sync_ok");
  EXPECT_FALSE(r.contains("last_deposit_success"));
}

TEST_F(NodeRecordTest, FoundPathClearsOnlyPathFailures) {
  struct Case {
    std::string reason;
    bool cleared;
  };
  const std::vector<Case> cases = {{"active_relay_path_missing", true},
                                   {"path_probe_timeout", true},
                                   {"deposit rejected", false},
                                   {"sync_failure_threshold", false}};
  for (const auto& c : cases) {
    record_propagation_failure(fx_.state(), node(0xD1), c.reason);
    mark_propagation_node_reachable(fx_.state(), node(0xD1));
    const auto& r = record(0xD1);
    EXPECT_EQ(r["path_status"], "reachable") << c.reason;
    EXPECT_EQ(r["backoff_until"].is_null(), c.cleared) << c.reason;
    EXPECT_EQ(r["failure_count"] == 0, c.cleared) << c.reason;
    record_propagation_success(fx_.state(), node(0xD1), "deposit_ok");
  }
}

TEST_F(NodeRecordTest, ReachableStaticNodeBecomesKnownUnlessAnnounced) {
  mark_propagation_node_reachable(fx_.state(), node(0x51));
  EXPECT_EQ(record(0x51)["node_state"], "known");
  EXPECT_EQ(record(0x51)["static_status"], "reachable");
  record(0x51)["node_state"] = "disabled";
  record(0x51).erase("region");
  mark_propagation_node_reachable(fx_.state(), node(0x51));
  EXPECT_EQ(record(0x51)["node_state"], "disabled");
  EXPECT_EQ(record(0x51)["region"], "eu");
  EXPECT_EQ(record(0x51)["last_path_success"], now());
}

TEST_F(NodeRecordTest, SeedingAgainKeepsChangedRecords) {
  record(0x51)["hops"] = 3;
  seed_static_propagation_nodes(fx_.state());
  EXPECT_EQ(record(0x51)["hops"], 3);
  EXPECT_EQ(nodes().size(), 2u);
}

TEST_F(NodeRecordTest, ThreeSyncFailuresWithinHalfAnHourReachTheThreshold) {
  struct Case {
    std::vector<int> minutes;
    bool reached;
  };
  const std::vector<Case> cases = {{{0, 10, 20}, true}, {{0, 10, 41}, false}};
  uint8_t fill = 0x70;
  for (const auto& c : cases) {
    const auto n = node(++fill);
    bool reached = false;
    int at = 0;
    for (int minute : c.minutes) {
      fx_.clock().advance(std::chrono::minutes(minute - at));
      at = minute;
      reached = count_relay_sync_failure(fx_.state(), n);
    }
    EXPECT_EQ(reached, c.reached);
  }
}

TEST_F(NodeRecordTest, AFailedTransferCountsOnceHoweverOftenItIsSeen) {
  const auto n = node(0x7a);
  const auto first = fx_.clock().now_mono();
  // One failed transfer, looked at three times within minutes: one failure.
  for (int look = 0; look < 3; ++look) {
    EXPECT_FALSE(count_relay_sync_failure(fx_.state(), n, first));
    fx_.clock().advance(std::chrono::minutes(1));
  }
  const auto second = fx_.clock().now_mono();
  EXPECT_FALSE(count_relay_sync_failure(fx_.state(), n, second));
  EXPECT_FALSE(count_relay_sync_failure(fx_.state(), n, second));
  fx_.clock().advance(std::chrono::minutes(1));
  EXPECT_TRUE(count_relay_sync_failure(fx_.state(), n, fx_.clock().now_mono()));
  std::lock_guard lock(fx_.state().relay_failure_windows.mutex);
  EXPECT_EQ(fx_.state().relay_failure_windows.value.at(n).count, 3u);
}

}  // namespace
}  // namespace corvanta::runtime
