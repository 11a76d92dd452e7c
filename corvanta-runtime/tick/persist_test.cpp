/*
 * Runs the delivery-step writes against the fixture's database and compares each row as
 * "state/method" text. One test walks through pairs of an earlier state and a new step, the other
 * fails a batch that mixes a waiting, a missing and a delivered message.
 */
#include "corvanta-runtime/tick/persist.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvanta-runtime/tick/fixture_testing.hpp"

namespace corvanta::runtime::tick_testing {
namespace {

using PersistTest = TickStateTest;

TEST_F(PersistTest, StepWritesKeepTerminalRowsAndStoreThePropagationMethod) {
  struct Case {
    std::string before_state, before_method, step;
    std::string after;  // state/method
  };
  const std::vector<Case> cases{
      {"sending", "direct", "propagating", "propagating/propagated"},
      {"propagating", "propagated", "propagated", "propagated/propagated"},
      {"sending", "opportunistic", "sent", "sent/opportunistic"},
      {"sent", "opportunistic", "delivered", "delivered/opportunistic"},
      // A terminal row keeps its state; a method that comes with the step is still stored.
      {"delivered", "direct", "failed", "delivered/direct"},
      {"delivered", "direct", "propagating", "delivered/propagated"},
      {"failed", "direct", "sent", "failed/direct"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case gets a row of its own, so no case depends on the one before it.
    const std::string id = "m" + std::to_string(i);
    add_outbound(id, c.before_state, c.before_method);
    const auto method = persist_delivery_step(fx_.db(), id, kIdentity, c.step, delivery_method_for_step(c.step));
    EXPECT_EQ(row(id), c.after) << c.before_state << " + " << c.step;
    // The expected row also holds the expected return value: the part after the slash,
    // "propagated" in "propagating/propagated".
    EXPECT_EQ(method, c.after.substr(c.after.find('/') + 1)) << c.step;
  }
  // Another identity's row is not touched and reads as no method.
  EXPECT_EQ(persist_delivery_step(fx_.db(), "m0", "other", "failed", "propagated"), std::nullopt);
  // "propagating" is not terminal, so only the identity condition keeps "failed" out of this row.
  EXPECT_EQ(row("m0"), "propagating/propagated");
}

TEST_F(PersistTest, TimedOutSendsFailAndReportOneMethodPerId) {
  add_outbound("a", "sent", "opportunistic");
  add_outbound("c", "delivered", "direct");
  // "missing" has no row but still takes its place in the result, which keeps the method of "c" at
  // index 2.
  const auto methods = mark_timed_out_sends_failed(fx_.db(), {"a", "missing", "c"}, kIdentity);
  EXPECT_EQ(methods, (std::vector<std::optional<std::string>>{"opportunistic", std::nullopt, "direct"}));
  EXPECT_EQ(row("a"), "failed/opportunistic");
  EXPECT_EQ(row("c"), "delivered/direct");
}

}  // namespace
}  // namespace corvanta::runtime::tick_testing
