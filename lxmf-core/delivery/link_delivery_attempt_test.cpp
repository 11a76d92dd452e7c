/*
 * Runs the attempt decision over a table of readiness, path, identity and attempt counts, then
 * follows one message from a spent budget to its failure callback. The last test checks which
 * failure texts count as link-level. Each table row states the whole expected effect on the
 * message, so a side effect on a field that should stay the same fails as well.
 */
#include "lxmf-core/delivery/link_delivery_attempt.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace lxmf::link_delivery_attempt_test {
namespace {

// Seconds since the epoch; adding 7 or 10 at this size is still exact in a double.
constexpr double kNow = 1'700'000'000.0;
using A = DirectAttemptAction;
using R = LinkReadiness;

// The rows are filled by position, so a new field must go into each row at the same place. The
// fields up to hops are input, the rest is what is expected afterwards.
struct Case {
  const char* name;
  uint32_t attempts;
  double progress;
  R readiness;
  bool identity_known;
  bool with_path;
  uint8_t hops;
  DirectAttemptResult result;
  uint32_t attempts_after;
  double next_attempt_at;  // 0: unchanged
  double progress_after;
  // Raw state values: 1 is the outbound state each row starts in, 2 is sending and 0xFF is failed.
  uint8_t state_after;
};

TEST(ProcessDeliveryAttempt, ActsOnReadinessAndAttemptCount) {
  // The attempt counts sit on the edges: 3 still opens a link, 4 reaches the budget and 6 gives up
  // even with a ready link. With 5 and no path the message still waits, because the path is
  // checked before the budget.
  const Case cases[] = {
      {"ready sends and sets sending", 2, 0.0, R::Ready, true, true, 3, {A::SendNow, 0}, 2, 0, 0.05, 2},
      {"ready keeps a higher progress", 0, 0.4, R::Ready, true, true, 3, {A::SendNow, 0}, 0, 0, 0.4, 2},
      {"busy changes nothing", 1, 0.2, R::Busy, true, true, 3, {A::WaitForLink, 0}, 1, 0, 0.2, 1},
      {"unusable drops the link, no count", 0, 0.0, R::Unusable, true, true, 3, {A::WaitForPath, 1}, 0, kNow + 7,
       0.01, 1},
      {"unknown readiness is unusable", 4, 0.5, static_cast<R>(1), true, true, 3, {A::WaitForPath, 1}, 4, kNow + 7,
       0.5, 1},
      // A wait sends nothing: it is no attempt.
      {"no identity waits 7 s, no count", 4, 0.0, R::NoSession, false, true, 3, {A::WaitForPath, 0}, 4, kNow + 7,
       0.01, 1},
      {"no path waits 7 s, no count", 1, 0.0, R::NoSession, true, false, 3, {A::WaitForPath, 0}, 1, kNow + 7, 0.01,
       1},
      {"fourth attempt opens a link", 3, 0.0, R::NoSession, true, true, 2, {A::OpenLink, 2}, 4, kNow + 10, 0.03, 1},
      {"zero hops opens with 1", 0, 0.0, R::NoSession, true, true, 0, {A::OpenLink, 1}, 1, kNow + 10, 0.03, 1},
      {"budget after four", 4, 0.0, R::NoSession, true, true, 2, {A::BudgetReached, std::nullopt}, 5, kNow + 10, 0.0,
       1},
      {"past the budget, no path still waits", 5, 0.0, R::NoSession, true, false, 2, {A::WaitForPath, 0}, 5,
       kNow + 7, 0.01, 1},
      {"six attempts fail", 6, 0.3, R::Ready, true, true, 2, {A::GiveUp, std::nullopt}, 6, 0, 0.3, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LxmfMessage message;
    message.state = kMessageStateOutbound;
    message.delivery_attempts = c.attempts;
    message.progress = c.progress;
    // Only the presence of a path matters to the decision, so its bytes are arbitrary.
    DirectAttemptContext context{c.with_path ? std::optional<ByteVec>(ByteVec{1, 2, 3}) : std::nullopt, c.hops,
                                 c.identity_known, c.readiness};
    EXPECT_EQ(process_delivery_attempt(message, std::move(context), kNow), c.result);
    EXPECT_EQ(message.delivery_attempts, c.attempts_after);
    EXPECT_DOUBLE_EQ(message.next_attempt_at, c.next_attempt_at);
    // The time of the last attempt may move only together with the count; waits and sends over a
    // ready link leave it at 0.
    EXPECT_DOUBLE_EQ(message.last_attempt_at, c.attempts_after != c.attempts ? kNow : 0.0);
    EXPECT_DOUBLE_EQ(message.progress, c.progress_after);
    EXPECT_EQ(message.state, c.state_after);
    // The flag must be set for exactly the rows that wait for a path, since OpenLink and
    // BudgetReached clear it.
    EXPECT_EQ(message.waiting_for_path, c.result.action == A::WaitForPath);
  }
}

TEST(ProcessDeliveryAttempt, BudgetReachedThenTheNextCallFailsWithTheCallback) {
  LxmfMessage message;
  message.delivery_attempts = 5;
  int calls = 0;
  // Adds 1 when the message is already marked failed and 100 when it is not, so a total of 1
  // proves both a single call and the right order.
  message.failed_callback = std::make_shared<const std::function<void(const LxmfMessage&)>>(
      [&calls](const LxmfMessage& m) { calls += m.state == kMessageStateFailed ? 1 : 100; });
  const DirectAttemptContext context{ByteVec{9}, 1, true, R::NoSession};
  // Five attempts are not more than kMaxDirectAttempts, so the call gets as far as the budget
  // check and raises the count to 6 without failing the message.
  EXPECT_EQ(process_delivery_attempt(message, context, kNow).action, A::BudgetReached);
  EXPECT_EQ(calls, 0);
  // Six is over the limit; giving up does not count as another attempt, so the count stays at 6.
  EXPECT_EQ(process_delivery_attempt(message, context, kNow + 10).action, A::GiveUp);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(message.delivery_attempts, 6u);
}

TEST(ClassifyLinkError, OnlyTheExactLinkLevelTexts) {
  struct TextCase {
    const char* text;
    bool link_level;
  };
  // The near misses differ by one capital, a trailing space or a missing letter, which rules out
  // prefix or case-insensitive matching. The other refused texts are failures that are not put
  // down to the link.
  const TextCase cases[] = {
      {"link closed", true},
      {"transport full", true},
      {"transport closed", true},
      {"link not found", true},
      {"link is not active", true},
      {"link session keys are unavailable", true},
      {"transport channel is full or closed", true},
      {"link establishment timeout", true},
      {"backchannel send command closed", true},
      {"backchannel send command timeout", true},
      {"max retries exceeded", true},
      {"advertisement not answered", true},
      {"transfer timed out", true},
      {"transfer failed", false},
      {"Link closed", false},
      {"link closed ", false},
      {"link close", false},
      {"", false},
      {"delivery timeout", false},
      {"resource transfer build failed", false},
      {"resource transfer cancelled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_link_error(c.text), c.link_level);
  }
}

}  // namespace
}  // namespace lxmf::link_delivery_attempt_test
