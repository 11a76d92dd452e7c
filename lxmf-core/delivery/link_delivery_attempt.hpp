#pragma once
// What the messenger does for a Direct message on a router tick: send over a ready link,
// wait, open a link, look for a path, or give up. Also which failure texts are link-level
// ones that deserve a retry over a rediscovered path.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "lxmf-core/message.hpp"

namespace lxmf {

// How usable the destination's cached delivery link is; other values count as Unusable.
enum class LinkReadiness : uint8_t {
  Unusable = 0,
  NoSession = 2,
  Busy = 3,
  Ready = 4,
};

struct DirectAttemptContext {
  std::optional<ByteVec> path;  // the known path to the destination
  uint8_t hops = 0;
  bool identity_known = false;
  LinkReadiness readiness = LinkReadiness::Unusable;
};

enum class DirectAttemptAction : uint8_t {
  SendNow = 0,
  WaitForLink = 1,
  OpenLink = 2,       // value: the hop count, at least 1
  WaitForPath = 3,    // value: 1 when the unusable cached link is to be dropped
  BudgetReached = 4,  // no value
  GiveUp = 5,         // no value
};

struct DirectAttemptResult {
  DirectAttemptAction action = DirectAttemptAction::WaitForLink;
  std::optional<uint8_t> value;
  friend bool operator==(const DirectAttemptResult&, const DirectAttemptResult&) = default;
};

// More attempts than this fail the message.
inline constexpr uint32_t kMaxDirectAttempts = 5;
// Attempts after which no further link is opened.
inline constexpr uint32_t kDirectLinkAttemptBudget = 3;

// Counts the attempt, schedules the next one and raises the progress floors; `now` is seconds
// since the epoch.
DirectAttemptResult process_delivery_attempt(LxmfMessage& message, DirectAttemptContext context, double now);

// Whether `text` is exactly one of the link-level failure texts.
bool classify_link_error(std::string_view text);

}  // namespace lxmf
