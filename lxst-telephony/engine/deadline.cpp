/*
 * Derives the time limit from the call's direction and status, then compares link and direction
 * with the stored deadline to decide whether it stands.
 */
#include "lxst-telephony/engine/deadline.hpp"

namespace lxst::telephony {

namespace {

// An empty result means no limit, either because this state has none or because the configured
// timeout is unset.
std::optional<base::MonoDuration> timeout_for(const ActiveCall& call, const CallTimeouts& timeouts) {
  if (call.outgoing) {
    if (call.status == static_cast<int32_t>(CallStatus::Established)) return std::nullopt;
    return timeouts.dial;
  }
  if (call.status == static_cast<int32_t>(CallStatus::Ringing)) return timeouts.ring;
  return std::nullopt;
}

}  // namespace

std::vector<TelephonyEvent> update_call_deadline(const CallEngine& engine, std::optional<CallDeadline>& deadline,
                                                 TelephonyMedia& codecs, MediaAttachments& attachments,
                                                 const CallTimeouts& timeouts, base::MonoInstant now) {
  // Runs ahead of the early returns, so media is reconciled even when the deadline stays as it is.
  std::vector<TelephonyEvent> events = reconcile_media(engine.call, codecs, attachments);
  const std::optional<base::MonoDuration> timeout = engine.call ? timeout_for(*engine.call, timeouts) : std::nullopt;
  if (!timeout) {
    deadline.reset();
    return events;
  }
  const ActiveCall& call = *engine.call;
  if (deadline && deadline->link_id == call.link_id && deadline->outgoing == call.outgoing) return events;
  deadline = CallDeadline{now + *timeout, call.link_id, call.outgoing};
  return events;
}

}  // namespace lxst::telephony
