/*
 * Feeds batches of steps and progress records through the tick's reporting code, and checks the
 * emitted events, the stored rows and the tracking entries against each other. The fixture
 * supplies state, emitter, clock and database. Where a write has to fail, or something has to
 * happen between a write and its report, the test passes its own persist function. The repeat
 * filter remembers steps from one batch to the next, so the order of the `apply` calls within a
 * test matters.
 */
#include "corvanta-runtime/tick/steps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/fixture_testing.hpp"
#include "corvanta-runtime/tick/persist.hpp"

namespace corvanta::runtime::tick_testing {
namespace {

using nlohmann::json;

class StepsTest : public TickStateTest {
 protected:
  // One call stands for the steps of one tick; two calls show what is remembered between ticks.
  void apply(StepRecords steps) { fx_.run(apply_state_changes(fx_.state_ptr(), std::move(steps))); }
  std::vector<json> network_events() { return payloads("network_event"); }
  RuntimeState& state() { return fx_.state(); }
};

TEST_F(StepsTest, AStateChangeIsStoredReportedAndTracked) {
  add_outbound("m1", "sending", "opportunistic");
  add_outbound("m2", "sending", "direct");
  add_outbound("m3", "delivered", "direct");
  state().client_msg_ids.value["m1"] = "c-1";
  enable_network_log(state(), true);
  // Three kinds of step in one batch: "sent" brings no method and keeps the row's own,
  // "propagating" replaces "direct" with "propagated", and "failed" meets a row that is already
  // terminal.
  apply({{"m1", "sent"}, {"m2", "propagating"}, {"m3", "failed"}});

  EXPECT_EQ(payloads("lxmf_step"),
            (std::vector<json>{{{"client_msg_id", "c-1"}, {"method", "opportunistic"}, {"msg_id", "m1"}, {"step", "sent"}},
                               {{"client_msg_id", nullptr}, {"method", "propagated"}, {"msg_id", "m2"}, {"step", "propagating"}},
                               // The row stays delivered; the step is still reported.
                               {{"client_msg_id", nullptr}, {"method", "direct"}, {"msg_id", "m3"}, {"step", "failed"}}}));
  EXPECT_EQ(row("m2"), "propagating/propagated");
  EXPECT_EQ(row("m3"), "delivered/direct");
  EXPECT_EQ(state().client_msg_ids.value.count("m1"), 1u) << "the client id stays for later steps";
  // Only "m1" waits for a proof: "propagating" starts no wait and "failed" would end one. The
  // stored time is that of the fixture clock.
  EXPECT_EQ(state().sent_awaiting_proof.value, (std::unordered_map<std::string, double>{{"m1", fx_.clock().now_timestamp()}}));
  const auto events = network_events();
  ASSERT_EQ(events.size(), 3u);
  // The text is "Message " followed by the step. Type and level depend only on whether the step is
  // "failed", as the third line shows.
  EXPECT_EQ(events[0]["message"], "Message sent");
  EXPECT_EQ(events[0]["type"], "message");
  EXPECT_EQ(events[0]["details"], "m1");
  EXPECT_EQ(events[2]["message"], "Message failed");
  EXPECT_EQ(events[2]["type"], "error");
  EXPECT_EQ(events[2]["level"], "essential");

  // A later "failed" ends the proof wait.
  apply({{"m1", "failed"}});
  EXPECT_TRUE(state().sent_awaiting_proof.value.empty());
}

TEST_F(StepsTest, AProofThatOvertookItsSentStepStartsNoProofWait) {
  add_outbound("fast", "delivered", "opportunistic");
  // The row is terminal when "sent" is written, so the step is still reported but starts no wait.
  // With a wait, the timeout would later report a delivered message as failed.
  apply({{"fast", "sent"}});
  EXPECT_EQ(payloads("lxmf_step").size(), 1u);
  EXPECT_EQ(row("fast"), "delivered/opportunistic");
  EXPECT_TRUE(state().sent_awaiting_proof.value.empty());
}

TEST_F(StepsTest, StepsTakenBeforeTheUserCancelledAreNotReported) {
  add_outbound("withdrawn", "cancelled", "direct");
  add_outbound("other", "sending", "direct");
  // The job sees the cancelled row after each write and drops both steps of "withdrawn", the final
  // one too. "other" shares the batch and is not affected.
  apply({{"withdrawn", "link_establishing"}, {"withdrawn", "failed"}, {"other", "sent"}});
  const auto steps = payloads("lxmf_step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["msg_id"], "other");
  EXPECT_EQ(row("withdrawn"), "cancelled/direct");
  EXPECT_EQ(state().sent_awaiting_proof.value.count("withdrawn"), 0u);
}

TEST_F(StepsTest, ACancelBetweenAStepsWriteAndItsReportEndsTheSteps) {
  add_outbound("late", "sending", "direct");
  add_outbound("other", "sending", "direct");
  // The cancel comes while the tick writes the next step: "late" was still under way when its
  // own step was written.
  PersistStepFn cancel_during_other = [this](db::DbPool& pool, std::string_view id, std::string_view identity,
                                             std::string_view new_state, const std::optional<std::string>& method) {
    if (id == "other") report_cancelled_step(state(), "late", json{{"step", "cancelled"}, {"msg_id", "late"}});
    return persist_delivery_step(pool, id, identity, new_state, method);
  };
  fx_.run(apply_state_changes(fx_.state_ptr(), {{"late", "link_establishing"}, {"other", "sent"}},
                              cancel_during_other));
  std::vector<std::string> seen;
  for (const auto& step : payloads("lxmf_step")) {
    seen.push_back(step["msg_id"].get<std::string>() + ":" + step["step"].get<std::string>());
  }
  // The cancel event goes out during the write job, before any step of the batch is reported, so
  // it comes first.
  EXPECT_EQ(seen, (std::vector<std::string>{"late:cancelled", "other:sent"}));
}

// A message waiting on a busy link gets the same step on every tick: only a change is stored and
// reported, but "sent" (a new proof wait) and whatever follows a final step.
TEST_F(StepsTest, OnlyAStepThatChangesTheMessagesStateIsReported) {
  add_outbound("m1", "sending", "direct");
  add_outbound("m2", "sending", "opportunistic");
  // Clears the emitter after reading, so each expectation covers only the batches applied since
  // the last call.
  const auto reported = [this] {
    std::vector<std::string> seen;
    for (const auto& step : payloads("lxmf_step")) {
      seen.push_back(step["msg_id"].get<std::string>() + ":" + step["step"].get<std::string>());
    }
    fx_.emitter().clear();
    return seen;
  };
  // The repeat is within one batch, so it is dropped by comparison with the step accepted just
  // before it.
  apply({{"m1", "sending_via_link"}, {"m1", "sending_via_link"}, {"m2", "sent"}});
  EXPECT_EQ(reported(), (std::vector<std::string>{"m1:sending_via_link", "m2:sent"}));
  // Now the repeat comes from an earlier batch and is found in `reported_steps`. "sent" repeats as
  // well but passes.
  apply({{"m1", "sending_via_link"}, {"m2", "sent"}});
  EXPECT_EQ(reported(), (std::vector<std::string>{"m2:sent"}));
  // "sending_via_link" was the last step reported, yet it is a change again because
  // "link_establishing" comes before it in this batch.
  apply({{"m1", "link_establishing"}, {"m1", "sending_via_link"}});
  EXPECT_EQ(reported(), (std::vector<std::string>{"m1:link_establishing", "m1:sending_via_link"}));
  EXPECT_EQ(row("m1"), "sending_via_link/direct");
  // Final steps are not compared with anything, so both go out.
  apply({{"m1", "failed"}, {"m1", "failed"}});
  EXPECT_EQ(reported(), (std::vector<std::string>{"m1:failed", "m1:failed"}));
  EXPECT_FALSE(state().reported_steps.value.contains("m1")) << "a final step forgets the message";

  // A step whose write failed is not taken as reported.
  add_outbound("m3", "sending", "direct");
  PersistStepFn failing = [](db::DbPool&, std::string_view, std::string_view, std::string_view,
                             const std::optional<std::string>&) -> std::optional<std::string> {
    throw std::runtime_error("disk gone");
  };
  // The exception becomes an error entry for this step, which is neither noted nor reported. The
  // same "routing" in the next batch therefore still counts as new.
  fx_.run(apply_state_changes(fx_.state_ptr(), {{"m3", "routing"}}, failing));
  apply({{"m3", "routing"}});
  EXPECT_EQ(reported(), (std::vector<std::string>{"m3:routing"}));
  // A final state reached outside the tick forgets the message too.
  report_cancelled_step(state(), "m3", json{{"step", "cancelled"}, {"msg_id", "m3"}});
  EXPECT_FALSE(state().reported_steps.value.contains("m3"));
}

TEST(RecentIds, KeepsTheNewestAndForgetsTheOldest) {
  RecentIds ids;
  // The loop runs up to and including `kKept`, so it adds one id more than are kept and "m0" is
  // pushed out.
  for (size_t i = 0; i <= RecentIds::kKept; ++i) ids.add("m" + std::to_string(i));
  ids.add("m1");  // already there: the order stays
  EXPECT_FALSE(ids.contains("m0"));
  EXPECT_TRUE(ids.contains("m1"));
  EXPECT_TRUE(ids.contains("m" + std::to_string(RecentIds::kKept)));
  // Adding "m1" a second time did not renew it, so it is still the oldest and makes room for
  // "fresh".
  ids.add("fresh");
  EXPECT_FALSE(ids.contains("m1"));
}

TEST_F(StepsTest, AWriteJobThatFailsIsLoggedAndNotReported) {
  add_outbound("m1", "sending", "direct");
  add_outbound("m2", "sending", "direct");
  base::log::Capture logs;
  // Throws for one message only, to show that the job carries on: "m2" is written after the
  // failure and reported as usual.
  PersistStepFn failing_for_m1 = [](db::DbPool& pool, std::string_view id, std::string_view identity,
                                    std::string_view new_state, const std::optional<std::string>& method) {
    if (id == "m1") throw std::runtime_error("disk gone");
    return persist_delivery_step(pool, id, identity, new_state, method);
  };
  fx_.run(apply_state_changes(fx_.state_ptr(), {{"m1", "sent"}, {"m2", "sent"}}, failing_for_m1));
  EXPECT_EQ(logs.count("lxmf_tick: persist failed; skipping emit"), 1u);
  const auto steps = payloads("lxmf_step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["msg_id"], "m2");
  // A step that was not stored must not start a proof wait, or the message could time out without
  // ever having been shown as sent.
  EXPECT_EQ(state().sent_awaiting_proof.value.count("m1"), 0u);
}

TEST_F(StepsTest, AGameActionsStepMovesItsSessionUntilAFinalState) {
  add_outbound("g1", "sending", "direct");
  fx_.exec("INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash, initiator, status, metadata) "
           "VALUES ('s1', 'me', 'chess', 'peer', 'me', 'pending', '{\"board\":\"b\"}')");
  // Ties the message "g1" to the session "s1", so steps of the message can be carried over to the
  // game.
  state().pending_game_actions.value["g1"] = PendingGameAction{"s1", "me", "peer"};
  // A step under way updates the session but keeps the pending action, since more steps are to
  // come. "delivered" then removes it.
  apply({{"g1", "link_establishing"}});
  EXPECT_EQ(state().pending_game_actions.value.count("g1"), 1u);
  apply({{"g1", "delivered"}});
  EXPECT_EQ(state().pending_game_actions.value.count("g1"), 0u);
  std::vector<std::string> names;
  for (const auto& e : fx_.emitter().events()) names.push_back(e.name);
  // In both passes the message's own step comes before the game events, because
  // `report_state_change` leaves the game report until last.
  EXPECT_EQ(names, (std::vector<std::string>{"lxmf_step", "active_games", "all_game_sessions", "lxmf_step",
                                             "active_games", "all_game_sessions"}));
  // The delivery state is added beside the game's own metadata; "board" has to survive it.
  EXPECT_EQ(fx_.emitter().named("all_game_sessions").back().payload["sessions"][0]["metadata"],
            (json{{"board", "b"}, {"delivery_state", "delivered"}}));
}

// Builds the same 64-character message id whatever the arguments (16 + 48), so one client id entry
// serves all cases, and cutting it to eight characters shows in the network line.
DeliveryProgressRecord record(double progress, std::string stage, std::optional<std::string> detail = std::nullopt) {
  return DeliveryProgressRecord{.flag = 0,
                                .progress = progress,
                                .message_id = "0123456789abcdef" + std::string(48, 'a'),
                                .destination = std::string(kPeer),
                                .link_id = "aabbccddeeff00112233445566778899",
                                .detail = std::move(detail),
                                .stage = std::move(stage),
                                .method = "direct",
                                .representation = "resource",
                                .queued = 2,
                                .in_flight = 1,
                                .attempts = 3};
}

TEST_F(StepsTest, ProgressRecordsBecomeEventsAndNetworkLines) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double progress;
    std::string stage;
    std::optional<std::string> network;  // message - detail
  };
  // The values cover both ends and the rounding: 0.004 rounds to 0 and is lifted to 1, while 1.0
  // is lowered to 99. 0.125 is exact in binary, so 12.5 is a true half and goes up to 13.
  const std::vector<Case> cases{
      {0.004, "link_establishing", "Direct link establishing: 1% - 01234567 - link aabbccdd"},
      {1.0, "resource_waiting_for_proof", "Resource transfer waiting for proof: 99% - 01234567 - link aabbccdd"},
      {0.125, "resource_transferring", "Resource transfer sending chunks: 13% - 01234567 - link aabbccdd"},
      {0.5, "resource_link_ready", "Resource link ready: 50% - 01234567 - link aabbccdd"},
      {0.3, "resource_advertised", "Resource transfer advertised: 30% - 01234567 - link aabbccdd"},
      {nan, "link_establishing", "Direct link establishing: 01234567 - link aabbccdd"},
      {0.5, "sending_via_link", std::nullopt},
  };
  enable_network_log(state(), true);
  // Progress lines are emitted at level "detailed", so the log is set to that level for them.
  set_network_log_level(state(), "detailed");
  state().client_msg_ids.value[record(0, "").message_id] = "c-9";
  for (const auto& c : cases) {
    fx_.emitter().clear();
    report_delivery_progress(state(), {record(c.progress, c.stage)});
    const auto events = payloads("lxmf_delivery_progress");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["step"], c.stage);
    EXPECT_EQ(events[0]["progress"].is_null(), std::isnan(c.progress));
    const auto lines = network_events();
    // A stage without a network text still sends its progress event, checked above, but no line.
    if (!c.network) {
      EXPECT_TRUE(lines.empty()) << c.stage;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.stage;
    EXPECT_EQ(lines[0]["message"].get<std::string>() + ": " + lines[0]["details"].get<std::string>(), *c.network);
    EXPECT_EQ(lines[0]["level"], "detailed");
  }
  fx_.emitter().clear();
  report_delivery_progress(state(), {record(0.25, "resource_transferring", "slow link")});
  // Compares the whole payload, as several keys differ from the record's fields: `stage` goes out
  // as "step", `destination` as "dest_hash" and `detail` as "reason". `flag` is not sent.
  EXPECT_EQ(payloads("lxmf_delivery_progress").at(0),
            (json{{"attempts", 3}, {"client_msg_id", "c-9"}, {"dest_hash", kPeer},
                  {"in_flight_deliveries", 1}, {"link_id", "aabbccddeeff00112233445566778899"}, {"method", "direct"},
                  {"msg_id", record(0, "").message_id}, {"progress", 0.25}, {"queued_deliveries", 2},
                  {"reason", "slow link"}, {"representation", "resource"}, {"step", "resource_transferring"}}));
}

}  // namespace
}  // namespace corvanta::runtime::tick_testing
