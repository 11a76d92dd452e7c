#pragma once
// Where the call engine meets the links: one step takes at most one link event (of a caller's
// link or of this node's own call links), runs the engine rule for it and carries out the link
// effects; commands' effects go through apply_call_effects, which also publishes them.

#include <expected>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "lxst-telephony/engine/call_activity.hpp"
#include "lxst-telephony/engine/call_engine.hpp"
#include "lxst-telephony/service/state.hpp"

namespace lxst::telephony {

// A failed step: the error, and the effects the engine had already decided (the call may have
// changed even though carrying them out failed).
struct StepFailure {
  TelephonyError error;
  Effects effects;
};

// Hands one waiting message of the telephony destination to its link manager; false when none waited.
bool poll_link_destination(TelephonyService& service);

// One engine step; nothing when no input was waiting. Never waits.
std::expected<std::optional<CallActivity>, StepFailure> poll_call_engine(TelephonyService& service);

// Carries out the link effects in order; the first failure stops the run.
std::expected<std::vector<LinkOutcome>, TelephonyError> run_link_effects(TelephonyService& service,
                                                                         const Effects& effects);

// Carries out a command's effects and publishes the activity, the call events, the detach events
// and the call's new state. When a link effect fails, the error is returned and the call events,
// detach events and state are still published: the call may have ended all the same.
asio::awaitable<std::expected<void, TelephonyError>> apply_call_effects(TelephonyService& service, Effects effects);

// The IncomingCall and CallEnded events of an effect list, in effect order.
std::vector<TelephonyEvent> effects_to_events(const Effects& effects);

}  // namespace lxst::telephony
