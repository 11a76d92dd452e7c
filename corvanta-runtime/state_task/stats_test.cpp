/*
 * Checks the statistics document at two levels: the StatsPayload tests call the pure converters
 * with hand-made rows, and the StatsPass tests run the coroutines against a fake transport inside
 * a runtime fixture. The row builders give each path a distinct hash and a timestamp that exposes
 * sorting, so the expected order can be worked out from the index alone. The pass tests then
 * compare the emitted event with the stored snapshot, including the cases where queries fail or no
 * instance exists.
 */
#include "corvanta-runtime/state_task/stats.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/state_task/transport_testing.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::stats_test {
using namespace corvanta::runtime;
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
namespace rt = rns::transport;

// Writes n big-endian into the last four of the sixteen bytes, so different indices give different
// hashes: 7 ends in 00000007 and 500 in 000001f4.
base::Hash16 hash_of(uint32_t n) {
  base::Hash16 hash{};
  for (size_t i = 0; i < 4; ++i) hash[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  return hash;
}

std::vector<rt::PathTableRpcEntry> paths(size_t count) {
  std::vector<rt::PathTableRpcEntry> rows;
  // For 501 rows, row 0 has timestamp 1000, row 499 has 1499 and row 500 has 1. With a count of
  // one the only row is also the last, so it gets 1 and expires at 61, the values in the golden
  // document.
  for (size_t i = 0; i < count; ++i) {
    // Timestamps rise with the index except for the last entry, which is the oldest.
    const double timestamp = i + 1 == count ? 1.0 : 1000.0 + static_cast<double>(i);
    rows.push_back({.hash = hash_of(static_cast<uint32_t>(i)), .timestamp = timestamp, .hops = 1,
                    .expires = timestamp + 60, .interface = "tcp"});
  }
  return rows;
}

// Mixes the cases the converter has to tell apart: infinity and NaN must come out as null, and so
// must the unset announce_queue and announce_rate_penalty, while an unset plain number such as
// outgoing_pr_frequency comes out as 0.0.
rt::InterfaceStatRpcEntry tcp_interface() {
  return {.id = 3,
          .name = "TCP Client",
          .rx_bytes = 100,
          .tx_bytes = 200,
          .online = true,
          .bitrate = 10'000'000,
          .mtu = 262144,
          .mode = "full",
          .role = "normal",
          .held_announces = 2,
          .incoming_announce_frequency = std::numeric_limits<double>::infinity(),
          .outgoing_announce_frequency = 0.5,
          .incoming_pr_frequency = std::numeric_limits<double>::quiet_NaN(),
          .burst_active = true,
          .burst_activated = 12.5,
          .announce_rate_target = 3600.0,
          .announce_rate_grace = 2,
          .announce_cap = 0.02,
          .ifac_size = 16,
          .tx_drops = 1};
}

TEST(StatsPayload, DocumentHasTheTenKeysAndTwentyFourPerInterface) {
  auto interfaces = std::vector<rt::InterfaceStatRpcEntry>{tcp_interface()};
  auto table = paths(1);
  table[0].via = hash_of(7);
  const nlohmann::json doc = build_stats_update_payload(interface_stats_to_json(&interfaces),
                                                        path_table_to_json(table), 4, true, false, 1700000000.25);
  // Parsed before the comparison, so the layout and key order of this text do not matter; names,
  // values and nulls do.
  const auto golden = nlohmann::json::parse(R"({
    "connected": true,
    "interface_stats": {"interfaces": [{
      "announce_cap": 0.02, "announce_queue": null, "announce_rate_grace": 2, "announce_rate_penalty": null,
      "announce_rate_target": 3600.0, "bitrate": 10000000, "burst_active": true, "burst_activated": 12.5,
      "held_announces": 2, "ifac_size": 16, "incoming_announce_frequency": null, "incoming_pr_frequency": null,
      "mode": "full", "mtu": 262144, "name": "TCP Client", "online": true, "outgoing_announce_frequency": 0.5,
      "outgoing_pr_frequency": 0.0, "pr_burst_active": false, "pr_burst_activated": 0.0, "role": "normal",
      "rxb": 100, "tx_drops": 1, "txb": 200}]},
    "link_count": 4,
    "path_index": {"00000000000000000000000000000000": {
      "expires": 61.0, "hops": 1, "interface": "tcp", "timestamp": 1.0, "via": "00000000000000000000000000000007"}},
    "path_table": [{"expires": 61.0, "hash": "00000000000000000000000000000000", "hops": 1, "interface": "tcp",
                    "timestamp": 1.0, "via": "00000000000000000000000000000007"}],
    "path_table_total": 1,
    "path_table_truncated": false,
    "rate_table": [],
    "shared_instance_client": false,
    "timestamp": 1700000000.25
  })");
  EXPECT_EQ(doc, golden);
  EXPECT_EQ(doc.size(), 10u);
  EXPECT_EQ(doc["interface_stats"]["interfaces"][0].size(), 24u);
  // Keys go out sorted.
  EXPECT_EQ(doc.dump().substr(0, 20), R"({"connected":true,"i)");
}

TEST(StatsPayload, PathListKeepsTheNewestFiveHundredAndIndexesEveryEntry) {
  // One row over the limit, the smallest input that is sorted and cut.
  const auto long_table = path_table_to_json(paths(501));
  EXPECT_EQ(long_table.records.size(), 500u);
  EXPECT_EQ(long_table.total, 501u);
  EXPECT_TRUE(long_table.truncated);
  EXPECT_EQ(long_table.index.size(), 501u);
  // Row 499 has the highest timestamp, 1499, and row 0 the lowest of those kept, 1000. Row 500
  // with timestamp 1 is the one cut from the list.
  EXPECT_EQ(long_table.records[0]["hash"], base::to_hex(hash_of(499))) << "newest first";
  EXPECT_EQ(long_table.records[499]["hash"], base::to_hex(hash_of(0)));
  EXPECT_TRUE(long_table.index.contains(base::to_hex(hash_of(500)))) << "the dropped oldest stays indexed";

  // In a sorted list row 498, the newest here, would come first. Finding row 0 there shows that a
  // table at the limit is left alone.
  const auto exact = path_table_to_json(paths(500));
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.total, 500u);
  EXPECT_EQ(exact.records[0]["hash"], base::to_hex(hash_of(0))) << "given order";
  EXPECT_EQ(exact.records[499]["hash"], base::to_hex(hash_of(499)));

  // Two rows for one destination, told apart by their hop count: 1 in the first and 5 in the
  // second.
  auto doubled = paths(2);
  doubled[1].hash = doubled[0].hash;
  doubled[1].hops = 5;
  const auto twice = path_table_to_json(doubled);
  EXPECT_EQ(twice.records.size(), 2u);
  ASSERT_EQ(twice.index.size(), 1u);
  EXPECT_EQ(twice.index.begin()->at("hops"), 5) << "the later entry wins";

  const auto empty = path_table_to_json({});
  EXPECT_EQ(empty.records, nlohmann::json::array());
  EXPECT_EQ(empty.index, nlohmann::json::object());
  EXPECT_EQ(empty.total, 0u);
}

// The fixture is declared before the transport because the constructor body installs the fake into
// the fixture's state, and members are destroyed in reverse order, so the fixture outlives this
// pointer.
struct StatsRig {
  harness::RuntimeFixture fx;
  std::shared_ptr<FakeTransport> transport;

  explicit StatsRig(rns::runtime::InstanceMode mode) {
    transport = FakeTransport::install(fx.state(), fx.context(), mode);
  }
};

TEST(StatsPass, EmitsOnceFromTheTransportsAnswersAndKeepsTheSnapshot) {
  // `answers` decides whether the fake gets a script at all, `online` is the state its one
  // interface reports, and `connected` is the value expected in the document.
  struct Case {
    const char* name;
    rns::runtime::InstanceMode mode;
    bool answers;
    bool online;
    bool connected;
  };
  const Case cases[] = {
      {"shared instance", rns::runtime::InstanceMode::Shared, true, true, true},
      {"client of a shared instance", rns::runtime::InstanceMode::Client, true, true, true},
      {"standalone", rns::runtime::InstanceMode::Standalone, true, true, false},
      {"every interface offline", rns::runtime::InstanceMode::Shared, true, false, false},
      {"every query fails", rns::runtime::InstanceMode::Shared, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatsRig rig(c.mode);
    if (c.answers) {
      // Captures the case by reference, which holds because the rig and its script do not outlive
      // this loop iteration. Requests other than the three queries get no answer.
      rig.transport->script = [&](const rt::RpcRequest& request) -> std::optional<rt::RpcResponse> {
        if (std::holds_alternative<rt::request::GetInterfaceStats>(request)) {
          auto entry = tcp_interface();
          entry.online = c.online;
          return rt::response::InterfaceStats{{entry}};
        }
        if (std::holds_alternative<rt::request::GetPathTable>(request)) return rt::response::PathTable{paths(2)};
        if (std::holds_alternative<rt::request::GetLinkCount>(request)) return rt::response::IntResult{3};
        return std::nullopt;
      };
    }
    // The limit of 10 s only bounds the run; the pass itself waits 200 ms first. The default
    // shutdown signal does not end that wait, as the single event below confirms.
    rig.fx.drive(run_initial_stats_pass(rig.fx.state_ptr(), base::ShutdownSignal()), 10s);
    ASSERT_EQ(rig.fx.emitter().count("stats_update"), 1u);
    const auto doc = rig.fx.emitter().named("stats_update")[0].payload;
    EXPECT_EQ(doc["connected"], c.connected);
    // The event and the snapshot must be the same document, whether or not the queries were
    // answered.
    EXPECT_EQ(*rig.fx.state().stats_snapshot.value, doc);
    if (c.answers) {
      EXPECT_EQ(doc["link_count"], 3);
      EXPECT_EQ(doc["path_table_total"], 2);
      // This is not the same as `connected`: the standalone case expects true here and false
      // there, since the instance mode plays no part in it.
      EXPECT_EQ(any_interface_online(rig.fx.state()), c.online);
    } else {
      // With every query failing, a complete document is still published, and each part has its
      // empty or zero default instead of null.
      EXPECT_EQ(doc["interface_stats"], (nlohmann::json{{"interfaces", nlohmann::json::array()}}));
      EXPECT_EQ(doc["path_table"], nlohmann::json::array());
      EXPECT_EQ(doc["path_index"], nlohmann::json::object());
      EXPECT_EQ(doc["path_table_total"], 0);
      EXPECT_EQ(doc["path_table_truncated"], false);
      EXPECT_EQ(doc["rate_table"], nlohmann::json::array());
      EXPECT_EQ(doc["link_count"], 0);
      EXPECT_EQ(any_interface_online(rig.fx.state()), false);
    }
  }
}

TEST(StatsPass, WithoutAnInstanceNothingIsEmitted) {
  harness::RuntimeFixture fx;
  // A recognisable snapshot is planted first, so the last check shows that the pass left it in
  // place and did not replace it with an empty document.
  store_interface_stats_snapshot(fx.state(), nlohmann::json{{"kept", true}});
  fx.run(emit_stats_update(fx.state_ptr()));
  EXPECT_EQ(fx.emitter().count("stats_update"), 0u);
  EXPECT_EQ(*fx.state().stats_snapshot.value, (nlohmann::json{{"kept", true}}));
}

}  // namespace
}  // namespace corvanta::runtime::stats_test
