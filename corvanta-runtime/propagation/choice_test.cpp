/*
 * Exercises the relay choice, the pruning and the change of relay against a real runtime state
 * whose clock the tests move. Most tests write JSON records straight into the discovered node map,
 * call one function and compare the returned hash or the records left. The last two install an
 * LXMF manager, because applying a relay and detecting a pending send both work on it. Nodes are
 * named by one fill byte: node() gives the hash form and hex() the map key for the same byte.
 */
#include "corvanta-runtime/propagation/choice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-runtime/propagation/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/message.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime {
namespace {

using namespace propagation_testing;
using nlohmann::json;

constexpr uint8_t kHub = 0x50;     // static, priority 0
constexpr uint8_t kPublic = 0x60;  // static, priority 100

// statics_ is declared before fx_, so the static node list is set up before the runtime state and
// outlives it.
class ChoiceTest : public ::testing::Test {
 public:
  ChoiceTest() : statics_({static_node(kHub, 0, "Hub"), static_node(kPublic, 100, "Public")}) {}
  // Hands out the map without its mutex; the tests use it between calls into the runtime and not
  // during one.
  std::map<std::string, json>& nodes() { return fx_.state().discovered_propagation_nodes.value; }
  double now() const { return fx_.clock().now_timestamp(); }
  json static_record(uint8_t fill, int hops) {
    auto r = eligible_record(fill, now(), hops);
    r["static"] = true;
    return r;
  }

  ScopedStaticList statics_;
  harness::RuntimeFixture fx_;
};

// Each case fills an empty node map and names the fill byte of the expected winner, or nothing
// when no node may be chosen.
TEST_F(ChoiceTest, RankingAndEligibility) {
  struct Case {
    std::string name;
    std::function<void(ChoiceTest&)> setup;
    bool favor_static;
    std::optional<uint8_t> want;
  };
  const auto put = [](uint8_t fill, json record) {
    // The record is captured by value, since the setup runs long after the arguments of put are
    // gone.
    return [fill, record](ChoiceTest& t) { t.nodes()[hex(fill)] = record; };
  };
  const auto both = [](std::function<void(ChoiceTest&)> a, std::function<void(ChoiceTest&)> b) {
    // The comma runs `a` before `b`; both write to the same map.
    return [a, b](ChoiceTest& t) { a(t), b(t); };
  };
  // Read once, and the clock stands still during this test, so limits can be hit exactly: a
  // back-off until t0 has just ended, and one until t0 + 1 still holds.
  const double t0 = fx_.clock().now_timestamp();
  // Starts from an eligible record at 1 hop and changes a single field, so a refusal can be put
  // down to that field.
  const auto edit = [&](uint8_t fill, const char* key, json value) {
    auto r = eligible_record(fill, t0, 1);
    r[key] = value;
    return r;
  };
  // Some cases rest on a tie. Hops of 100000, "2" and [1] all rank as 255, so the lower hash 0x01
  // wins; hops of -1 also rank as 255 and lose to 200. Without favor-static, hub and public node
  // share one priority, so 1 hop beats 6. The reachable static node was heard 200000 seconds ago,
  // past the 172800 limit, and qualifies by its status alone. The unlisted node has no last_seen,
  // so its choice shows that the record's own flag makes it static.
  const std::vector<Case> cases = {
      {"fewer hops wins", both(put(0x01, eligible_record(0x01, t0, 2)), put(0x02, eligible_record(0x02, t0, 1))),
       true, 0x02},
      {"equal hops: lower hash", both(put(0x02, eligible_record(0x02, t0, 1)), put(0x01, eligible_record(0x01, t0, 1))),
       true, 0x01},
      {"favor-static: static with 5 hops beats discovered with 1",
       both(put(kPublic, static_record(kPublic, 5)), put(0x01, eligible_record(0x01, t0, 1))), true, kPublic},
      {"without favor-static the discovered node wins",
       both(put(kPublic, static_record(kPublic, 5)), put(0x01, eligible_record(0x01, t0, 1))), false, 0x01},
      {"priority 0 beats 100 despite more hops",
       both(put(kHub, static_record(kHub, 6)), put(kPublic, static_record(kPublic, 1))), true, kHub},
      {"without favor-static priorities do not count",
       both(put(kHub, static_record(kHub, 6)), put(kPublic, static_record(kPublic, 1))), false, kPublic},
      {"null stamp cost is never chosen", put(0x01, edit(0x01, "stamp_cost", nullptr)), true, std::nullopt},
      {"float stamp cost is never chosen", put(0x01, edit(0x01, "stamp_cost", 1.5)), true, std::nullopt},
      {"text stamp cost is never chosen", put(0x01, edit(0x01, "stamp_cost", "8")), true, std::nullopt},
      {"huge stamp cost is an integer", put(0x01, edit(0x01, "stamp_cost", UINT64_MAX)), true, 0x01},
      {"back-off a second ahead", put(0x01, edit(0x01, "backoff_until", t0 + 1)), true, std::nullopt},
      {"back-off just passed", put(0x01, edit(0x01, "backoff_until", t0)), true, 0x01},
      {"back-off of another type is ignored", put(0x01, edit(0x01, "backoff_until", json::array())), true, 0x01},
      {"path probing", put(0x01, edit(0x01, "path_status", "probing")), true, std::nullopt},
      {"path missing", put(0x01, edit(0x01, "path_status", "missing")), true, std::nullopt},
      {"path of another type reads unknown", put(0x01, edit(0x01, "path_status", 7)), true, 0x01},
      {"disabled node", put(0x01, edit(0x01, "node_state", "disabled")), true, std::nullopt},
      {"bootstrap node", put(0x01, edit(0x01, "node_state", "bootstrap")), true, std::nullopt},
      {"seen 48 hours ago", put(0x01, edit(0x01, "last_seen", t0 - 172800)), true, std::nullopt},
      {"seen just under 48 hours ago", put(0x01, edit(0x01, "last_seen", t0 - 172799)), true, 0x01},
      {"last_seen as text", put(0x01, edit(0x01, "last_seen", "yesterday")), true, std::nullopt},
      {"reachable static node heard long ago",
       put(kPublic, json{{"node_state", "known"}, {"stamp_cost", 0}, {"static_status", "reachable"},
                         {"last_seen", t0 - 200000}}),
       true, kPublic},
      {"record flagged static but not listed",
       put(0x03, json{{"node_state", "known"}, {"stamp_cost", 0}, {"static_status", "reachable"}, {"static", true}}),
       true, 0x03},
      {"hops beyond a byte, as text or an array rank last",
       both(put(0x01, edit(0x01, "hops", 100000)),
            both(put(0x02, edit(0x02, "hops", "2")), put(0x03, edit(0x03, "hops", json::array({1}))))),
       true, 0x01},
      {"negative hops rank last", both(put(0x01, edit(0x01, "hops", -1)), put(0x02, edit(0x02, "hops", 200))),
       true, 0x02},
      {"keys that are not 16 bytes of hex and values that are not objects",
       both(put(0x01, json("text")),
            [t0](ChoiceTest& t) {
              // The records under these keys are eligible in themselves, so the key alone must
              // rule them out: one is no hex, one is 17 bytes long, and one has the right length
              // but the wrong characters.
              t.nodes()["zz"] = eligible_record(0x09, t0);
              t.nodes()[hex(0x09) + "00"] = eligible_record(0x09, t0);
              t.nodes()["not hex at all, but 32 chars!!!!"] = eligible_record(0x09, t0);
            }),
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Records left from the previous case could win this one.
    nodes().clear();
    c.setup(*this);
    const auto chosen = choose_auto_propagation_node(fx_.state(), c.favor_static);
    EXPECT_EQ(chosen, c.want ? std::optional(node(*c.want)) : std::nullopt) << c.name;
  }
}

// Node 0x01 is nearer and would win at once, so the choice of 0x02 shows that the failures keep it
// out.
TEST_F(ChoiceTest, ThreeRecentSyncFailuresKeepANodeOutForHalfAnHour) {
  nodes()[hex(0x01)] = eligible_record(0x01, now(), 1);
  nodes()[hex(0x02)] = eligible_record(0x02, now(), 3);
  for (int i = 0; i < 3; ++i) (void)count_relay_sync_failure(fx_.state(), node(0x01));
  // 10 minutes after the third failure is inside the 30-minute window.
  fx_.clock().advance(std::chrono::minutes(10));
  EXPECT_EQ(choose_auto_propagation_node(fx_.state(), true), node(0x02));
  // Now 31 minutes have passed. The count is still 3, yet the window is over and the nearer node
  // wins again.
  fx_.clock().advance(std::chrono::minutes(21));
  nodes()[hex(0x01)]["last_seen"] = now();
  nodes()[hex(0x02)]["last_seen"] = now();
  EXPECT_EQ(choose_auto_propagation_node(fx_.state(), true), node(0x01));
}

TEST_F(ChoiceTest, ReachableChoiceConsidersOnlyTheGivenSet) {
  nodes()[hex(0x01)] = eligible_record(0x01, now(), 1);
  nodes()[hex(0x02)] = eligible_record(0x02, now(), 3);
  // Node 0x01 has fewer hops but is not in the set, so the farther node is chosen.
  EXPECT_EQ(choose_reachable_propagation_node(fx_.state(), true, NodeHashSet{node(0x02)}), node(0x02));
  // An empty set means that no node is reachable, not that the restriction is lifted.
  EXPECT_EQ(choose_reachable_propagation_node(fx_.state(), true, NodeHashSet{}), std::nullopt);
}

TEST_F(ChoiceTest, PruningDropsStaleDiscoveredNodesThenTheOldestAbove512) {
  // 20 static and 580 discovered records, all seen within 48 hours.
  for (int i = 0; i < 600; ++i) {
    // The index is spread over the first two bytes to give 600 different keys; 599, for example,
    // becomes 02 57.
    base::Hash16 h{};
    h[0] = static_cast<uint8_t>(i >> 8);
    h[1] = static_cast<uint8_t>(i);
    // A higher index means seen longer ago, from 1000 to 1599 seconds, so the order of removal is
    // known.
    json r = {{"last_seen", now() - 1000 - i}};
    if (i < 20) r["static"] = true;
    nodes()[base::to_hex(h)] = r;
  }
  // Exactly 48 hours is already too old. This record and the next three fall in the first pass, by
  // age or for lack of a usable time.
  nodes()["stale"] = {{"last_seen", now() - 172800}};
  nodes()["no time"] = json::object();
  nodes()["text time"] = {{"last_seen", "now"}};
  nodes()["not an object"] = 5;
  // The flag exempts it from the age pass, and in the count pass discovered records go before it
  // although its time is the oldest.
  nodes()["old static"] = {{"static", true}, {"last_seen", 0}};
  prune_stale_propagation_nodes(fx_.state());
  EXPECT_EQ(nodes().size(), 512u);
  EXPECT_TRUE(nodes().contains("old static"));
  // With the static record without a time kept, the 89 discovered records seen longest ago went.
  size_t statics = 0;
  // 601 records survive the age pass, 89 above the limit. Those are the indices 511 to 599, so the
  // oldest discovered record left is index 510, seen 1510 seconds ago.
  const double newest_removed_bound = now() - 1000 - 510;
  for (const auto& [key, r] : nodes()) {
    if (r.value("static", false)) {
      ++statics;
      continue;
    }
    EXPECT_GE(r["last_seen"].get<double>(), newest_removed_bound) << key;
  }
  // The 20 static records from the loop and "old static"; with 491 discovered ones they make up
  // the 512.
  EXPECT_EQ(statics, 21u);
}

TEST_F(ChoiceTest, ApplyingMovesTheManagerAndReports) {
  fx_.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
  {
    // The lock has to end with this block: applying the relay takes the same mutex on the blocking
    // pool, and holding it here would keep that job waiting forever.
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value->propagation_enabled = true;
  }
  base::log::Capture logs;
  fx_.run(apply_auto_propagation_selection(fx_.state_ptr(), node(0x01)));
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    const auto& manager = *fx_.state().lxmf.value;
    // The node is kept in two places, the manager and its router, and both must move together.
    EXPECT_EQ(manager.propagation_node, node(0x01));
    EXPECT_EQ(manager.router.outbound_propagation_node, node(0x01));
  }
  EXPECT_EQ(fx_.state().auto_active_node.value, node(0x01));
  const auto updates = fx_.emitter().named("propagation_update");
  ASSERT_EQ(updates.size(), 1u);
  // The event carries the hash as hex text, while the state holds its bytes.
  EXPECT_EQ(updates[0].payload["auto_active_node"], hex(0x01));
  EXPECT_EQ(logs.count("auto-selected propagation node"), 1u);

  fx_.run(clear_auto_propagation_relay(fx_.state_ptr()));
  EXPECT_FALSE(fx_.state().auto_active_node.value);
  // Taken after the run, for the job that clears the relay needs this mutex as well.
  std::lock_guard lock(fx_.state().lxmf.mutex);
  EXPECT_FALSE(fx_.state().lxmf.value->propagation_node);
  EXPECT_FALSE(fx_.state().lxmf.value->router.outbound_propagation_node);
}

TEST_F(ChoiceTest, ChangeWaitsOnlyForAPropagatedSendToTheCurrentRelay) {
  fx_.install_manager("11111111111111111111111111111111", "22222222222222222222222222222222");
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    // The message sits in the router's outbound queue with nothing being deposited yet, which is
    // enough to count as on its way.
    auto message = lxmf::new_lxmf_message(node(0x0A), node(0x0B), "", "hi", lxmf::DeliveryMethod::Propagated);
    fx_.state().lxmf.value->router.pending_outbound.push_back(std::move(message));
  }
  base::log::Capture logs;
  // No relay to protect.
  EXPECT_FALSE(auto_relay_change_deferred(fx_.state(), node(0x02)));
  // From here a relay is applied, so moving to another node or to none is held back, while naming
  // the same node again is no change.
  fx_.state().auto_active_node.value = node(0x01);
  EXPECT_FALSE(auto_relay_change_deferred(fx_.state(), node(0x01)));
  EXPECT_TRUE(auto_relay_change_deferred(fx_.state(), node(0x02)));
  EXPECT_TRUE(auto_relay_change_deferred(fx_.state(), std::nullopt));
  // One line for each of the two held-back changes; the calls that returned false log nothing.
  EXPECT_EQ(logs.count("deferred auto propagation relay change until pending propagated send finishes"), 2u);
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    // The message stays in the queue and just its method changes, so the next result shows that a
    // pending direct send does not hold a change back.
    fx_.state().lxmf.value->router.pending_outbound.front().method = lxmf::DeliveryMethod::Direct;
  }
  EXPECT_FALSE(auto_relay_change_deferred(fx_.state(), node(0x02)));
}

}  // namespace
}  // namespace corvanta::runtime
