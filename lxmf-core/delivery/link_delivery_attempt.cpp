/*
 * Picks the next step for one Direct message from its attempt count and the readiness of its link,
 * and writes schedule, progress and state into the message. The count is checked first, so it ends
 * a message even when a link is ready. Only the action is returned; sending or opening a link is
 * left to the caller.
 */
#include "lxmf-core/delivery/link_delivery_attempt.hpp"

#include <algorithm>
#include <array>

namespace lxmf {
namespace {

constexpr double kLinkAttemptPathRetrySecs = 7.0;
constexpr double kLinkAttemptOpenRetrySecs = 10.0;

// Progress never moves back here: a message at 0.4 keeps 0.4 against a floor of 0.05.
void link_attempt_raise_progress(LxmfMessage& message, double floor) {
  message.progress = std::max(message.progress, floor);
}

DirectAttemptResult link_attempt_wait_for_path(LxmfMessage& message, double now, bool drop_existing) {
  message.next_attempt_at = now + kLinkAttemptPathRetrySecs;
  message.waiting_for_path = true;
  link_attempt_raise_progress(message, 0.01);
  return {DirectAttemptAction::WaitForPath, static_cast<uint8_t>(drop_existing ? 1 : 0)};
}

// An attempt counts what was tried: a wait for a path or a key sends nothing and costs none.
DirectAttemptResult link_attempt_without_session(LxmfMessage& message, const DirectAttemptContext& context,
                                                 double now) {
  // Both are needed to open a link. As this wait leaves the count alone, it can repeat any number
  // of times without leading to GiveUp.
  if (!context.identity_known || !context.path) return link_attempt_wait_for_path(message, now, false);
  message.waiting_for_path = false;
  const uint32_t before = message.delivery_attempts;
  message.delivery_attempts += 1;
  message.last_attempt_at = now;
  message.next_attempt_at = now + kLinkAttemptOpenRetrySecs;
  // Tests the count before this attempt: with 3 the fourth link is still opened, with 4 or 5 the
  // budget is reached. The count rises even then, so it gets to 6 and the next call gives up.
  if (before > kDirectLinkAttemptBudget) return {DirectAttemptAction::BudgetReached, std::nullopt};
  link_attempt_raise_progress(message, 0.03);
  return {DirectAttemptAction::OpenLink, std::max<uint8_t>(context.hops, 1)};
}

}  // namespace

DirectAttemptResult process_delivery_attempt(LxmfMessage& message, DirectAttemptContext context, double now) {
  if (message.delivery_attempts > kMaxDirectAttempts) {
    message.state = kMessageStateFailed;
    // The state is set before the call, so the callback sees a failed message. The pointer may be
    // null or hold an empty function, and calling an empty std::function throws.
    if (message.failed_callback && *message.failed_callback) (*message.failed_callback)(message);
    return {DirectAttemptAction::GiveUp, std::nullopt};
  }
  switch (context.readiness) {
    case LinkReadiness::Ready:
      link_attempt_raise_progress(message, 0.05);
      message.state = kMessageStateSending;
      return {DirectAttemptAction::SendNow, 0};
    // Neither the schedule nor the count is touched, so waiting for a busy link costs nothing.
    case LinkReadiness::Busy:
      return {DirectAttemptAction::WaitForLink, 0};
    case LinkReadiness::NoSession:
      return link_attempt_without_session(message, context, now);
    // Takes Unusable and also values outside the enum, such as 1.
    default:
      return link_attempt_wait_for_path(message, now, true);
  }
}

bool classify_link_error(std::string_view text) {
  // The last three are a resource's far end gone silent: the link, not the message, failed.
  static constexpr std::array<std::string_view, 13> kLinkLevelErrors = {
      "link closed",
      "transport full",
      "transport closed",
      "link not found",
      "link is not active",
      "link session keys are unavailable",
      "transport channel is full or closed",
      "link establishment timeout",
      "backchannel send command closed",
      "backchannel send command timeout",
      "max retries exceeded",
      "advertisement not answered",
      "transfer timed out",
  };
  // Whole texts are compared, so a changed wording where a failure is raised, as in
  // bc_failure_text, has to be changed in this list too.
  return std::ranges::find(kLinkLevelErrors, text) != kLinkLevelErrors.end();
}

}  // namespace lxmf
