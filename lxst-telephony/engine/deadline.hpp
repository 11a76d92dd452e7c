#pragma once
// The call deadline: how long an incoming call may ring and an outgoing call may take to be
// established. It is keyed by the call's link and direction, so status changes keep it and a
// new call arms a fresh one.

#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "lxst-telephony/engine/call_engine.hpp"
#include "lxst-telephony/engine/media_reconciliation.hpp"
#include "lxst-telephony/service/events.hpp"

namespace lxst::telephony {

struct CallTimeouts {
  std::optional<base::MonoDuration> ring = std::chrono::seconds(60);
  std::optional<base::MonoDuration> dial = std::chrono::seconds(70);
};

struct CallDeadline {
  base::MonoInstant at{};
  Hash16 link_id{};
  bool outgoing = false;
  friend bool operator==(const CallDeadline&, const CallDeadline&) = default;
};

// Reconciles the media with the call, then arms, keeps or clears the deadline from `now`.
// Returns the detach events of the reconciliation.
std::vector<TelephonyEvent> update_call_deadline(const CallEngine& engine, std::optional<CallDeadline>& deadline,
                                                 TelephonyMedia& codecs, MediaAttachments& attachments,
                                                 const CallTimeouts& timeouts, base::MonoInstant now);

}  // namespace lxst::telephony
