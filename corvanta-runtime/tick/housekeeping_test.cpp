/*
 * Runs the tick's clean-up steps against the fixture's state, database and clock, and checks what
 * each one leaves behind. The tests fill the tracking maps or tables directly with times counted
 * back from the fixture clock, run a step, then read the maps, rows, emitted events and captured
 * log lines. Many entries sit exactly on a limit or just beside it, so the tests pin which side of
 * the limit counts as expired.
 */
#include "corvanta-runtime/tick/housekeeping.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/fixture_testing.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/store.hpp"

namespace corvanta::runtime::tick_testing {
namespace {

using nlohmann::json;

class HousekeepingTest : public TickStateTest {
 protected:
  RuntimeState& state() { return fx_.state(); }
  double now() const { return fx_.clock().now_timestamp(); }
};

TEST_F(HousekeepingTest, SendsWithoutProofFailAfter180Seconds) {
  add_outbound("late", "sent", "opportunistic");
  add_outbound("done", "delivered", "direct");
  // The limit itself is still in time: 180.001 seconds is over it, exactly 180 is not, so
  // "on-time" keeps waiting. "done" is over it too, but its row is already delivered.
  state().sent_awaiting_proof.value = {{"late", now() - 180.001}, {"done", now() - 500}, {"on-time", now() - 180}};
  state().client_msg_ids.value = {{"late", "c-1"}, {"on-time", "c-2"}};
  enable_network_log(state(), true);
  base::log::ScopedLevel level("corvanta_runtime", base::log::Level::debug);
  base::log::Capture logs;
  fx_.run(fail_timed_out_deliveries(fx_.state_ptr()));

  auto steps = payloads("lxmf_step");
  // The waiting sends are held in an unordered map, so the events are sorted by id before they are
  // compared.
  std::sort(steps.begin(), steps.end(), [](const json& a, const json& b) { return a["msg_id"] < b["msg_id"]; });
  EXPECT_EQ(steps, (std::vector<json>{
                       {{"client_msg_id", nullptr}, {"method", "direct"}, {"msg_id", "done"}, {"reason", "timeout"}, {"step", "failed"}},
                       {{"client_msg_id", "c-1"}, {"method", "opportunistic"}, {"msg_id", "late"}, {"reason", "timeout"}, {"step", "failed"}}}));
  EXPECT_EQ(row("late"), "failed/opportunistic");
  // The timeout step is reported for "done" as well, yet its terminal row keeps its state.
  EXPECT_EQ(row("done"), "delivered/direct");
  EXPECT_EQ(state().sent_awaiting_proof.value.size(), 1u);
  // The client id goes with the message that timed out; the one still waiting keeps its own.
  EXPECT_EQ(state().client_msg_ids.value, (std::unordered_map<std::string, std::string>{{"on-time", "c-2"}}));
  EXPECT_EQ(logs.count("Message timed out after 180s"), 2u);
  const auto lines = payloads("network_event");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"], "Message delivery timed out after 180s");
  EXPECT_EQ(lines[0]["type"], "error");
  EXPECT_EQ(lines[0]["level"], "essential");
}

TEST_F(HousekeepingTest, TrackingMapsStayBounded) {
  struct Case {
    size_t client_ids;
    size_t sent;
    size_t clients_after;
    size_t sent_after;
  };
  // Half of the send times are an hour old; they go only beyond 200 entries.
  for (const Case& c : std::vector<Case>{{1000, 200, 1000, 200}, {1001, 202, 0, 101}}) {
    auto& clients = state().client_msg_ids.value;
    auto& sent = state().sent_awaiting_proof.value;
    clients.clear();
    sent.clear();
    // The client ids carry no time, so nothing tells old from new: 1000 entries stay, and with
    // 1001 the whole map is emptied.
    for (size_t i = 0; i < c.client_ids; ++i) clients["m" + std::to_string(i)] = "c";
    // Odd entries are exactly 3600 seconds old, even ones 3599. Of 202 entries the 101 odd ones
    // go; of 200 none goes, although 100 are just as old.
    for (size_t i = 0; i < c.sent; ++i) sent["s" + std::to_string(i)] = i % 2 ? now() - 3600 : now() - 3599;
    prune_delivery_tracking(state(), now());
    EXPECT_EQ(clients.size(), c.clients_after);
    EXPECT_EQ(sent.size(), c.sent_after);
  }
  auto& games = state().pending_game_actions.value;
  // No size threshold applies here, three entries are enough. The limit itself counts as expired:
  // 3600 seconds goes, 3599 stays, unlike the proof wait above.
  games["old"] = PendingGameAction{.session_id = "s", .queued_at = now() - 3601};
  games["hour"] = PendingGameAction{.session_id = "s", .queued_at = now() - 3600};
  games["young"] = PendingGameAction{.session_id = "s", .queued_at = now() - 3599};
  prune_delivery_tracking(state(), now());
  EXPECT_EQ(games.size(), 1u);
  EXPECT_EQ(games.count("young"), 1u);
}

TEST_F(HousekeepingTest, StaleChallengesAreMarkedUndeliveredOnce) {
  // One second more than 30 days (30 * 86,400 = 2,592,000).
  const std::string created = std::to_string(now() - 2'592'001);
  fx_.exec("INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash, initiator, status, created_at) "
           "VALUES ('old', 'me', 'chess', 'peer', 'me', 'pending', " + created + ")");
  base::log::Capture logs;
  fx_.run(expire_stale_game_challenges(fx_.state_ptr()));
  // The second run must find nothing left to mark, so the log line and the event both stay at one.
  fx_.run(expire_stale_game_challenges(fx_.state_ptr()));
  EXPECT_EQ(logs.count("KIBU session timed out without delivery proof — marked undelivered"), 1u);
  EXPECT_EQ(fx_.emitter().count("all_game_sessions"), 1u);
}

TEST_F(HousekeepingTest, MaintenanceForgetsOfferTimesPastTheThrottle) {
  lxmf::SharedPropagationNode hosted;
  hosted.node = lxmf::new_in_memory_propagation_node({}, base::Hash16{});
  hosted.node.clock = fx_.state().clock;
  hosted.node.offer_throttle_pruned_at = now();  // the offer path's own pruning just ran
  // An offer time exactly as old as the throttle is dropped; one a second younger stays.
  hosted.node.offer_throttle[base::Hash16{1}] = now() - lxmf::kOfferThrottleSeconds;
  hosted.node.offer_throttle[base::Hash16{2}] = now() - lxmf::kOfferThrottleSeconds + 1;
  // The pruning must take place although the node's stamp says that one has just been done.
  prune_hosted_propagation_node(hosted);
  EXPECT_EQ(hosted.node.offer_throttle.size(), 1u);
  EXPECT_EQ(hosted.node.offer_throttle.count(base::Hash16{2}), 1u);
}

}  // namespace
}  // namespace corvanta::runtime::tick_testing
