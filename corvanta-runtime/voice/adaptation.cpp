/*
 * Each check runs in three stages: planning brings the state in line with the call snapshot and
 * picks a target, the coroutine sends the command, and only a sent command is noted in the state.
 * Until a snapshot shows the noted profile, later checks do nothing on that link while it stays on
 * a quality profile. Between checks, reports of dropped frames and decoded audio feed the same
 * state.
 */
#include "corvanta-runtime/voice/adaptation.hpp"

#include <chrono>
#include <limits>
#include <string>

#include "base/log.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "lxst-core/packet.hpp"
#include "lxst-core/profile.hpp"

namespace corvanta::runtime::voice {
namespace {

constexpr uint32_t kMedium = static_cast<uint32_t>(lxst::LxstProfile::QualityMedium);
constexpr uint32_t kHigh = static_cast<uint32_t>(lxst::LxstProfile::QualityHigh);
constexpr uint32_t kMax = static_cast<uint32_t>(lxst::LxstProfile::QualityMax);
constexpr auto kDownGate = std::chrono::seconds(20);
constexpr auto kUpGate = std::chrono::seconds(12);
constexpr auto kUpgradeHold = std::chrono::seconds(60);

bool is_quality_profile(uint32_t profile) { return profile == kMedium || profile == kHigh || profile == kMax; }

// Whether less than `gate` passed since `since`; an instant ahead of now counts as no time.
bool within(const std::optional<base::MonoInstant>& since, base::MonoInstant now, base::MonoDuration gate) {
  // An elapsed time equal to the gate counts as passed, and without an earlier instant nothing is
  // held back.
  return since && (now < *since || now - *since < gate);
}

// Step 2 and 3: watching stops, except that the same link keeps its tracking and last switch.
void pause_tracking(ProfileAdaptationState& state, const base::Hash16& link) {
  if (!(state.tracking && state.link_id == link)) {
    state.tracking = false;
    state.last_switch.reset();
    state.agreed = false;
  }
  // With no current profile, the next established snapshot on this link differs from it and is
  // adopted with a drop count of zero.
  state.current = kNoVoiceProfile;
  state.pending = kNoVoiceProfile;
  state.upgrade_hold_until.reset();
  state.dropped = 0;
}

}  // namespace

void ProfileAdaptationState::heard(const base::Hash16& link) {
  if (tracking && link == link_id) agreed = true;
}

void ProfileAdaptationState::add_dropped(const base::Hash16& link, uint64_t frames) {
  if (!tracking || link != link_id) return;
  // Compares against the remaining room instead of adding first; a wrapped sum would turn a huge
  // count into a small one and look like a clean line.
  dropped = frames > std::numeric_limits<uint64_t>::max() - dropped ? std::numeric_limits<uint64_t>::max()
                                                                    : dropped + frames;
}

std::optional<uint32_t> plan_profile_switch(ProfileAdaptationState& state, const lxst::telephony::CallSnapshot& call,
                                            base::MonoInstant now) {
  if (call.status < 0) {
    // Clears the last switch too, so the time gates do not reach into the next call.
    state.reset();
    return std::nullopt;
  }
  const uint32_t profile = lxst::profile_from_id(call.profile) ? call.profile : kMedium;
  if (call.status != static_cast<int32_t>(lxst::CallStatus::Established) || !is_quality_profile(profile)) {
    pause_tracking(state, call.link_id);
    return std::nullopt;
  }
  // last_switch is left alone here, so moving straight from one tracked link to another does not
  // open the gates early.
  if (!state.tracking || state.link_id != call.link_id) {
    state.tracking = true;
    state.link_id = call.link_id;
    state.current = profile;
    state.pending = kNoVoiceProfile;
    state.upgrade_hold_until.reset();
    state.dropped = 0;
    state.agreed = call.outgoing != 0;
  } else {
    // The snapshot may still show the old profile after a switch was sent. Taking that for a
    // change would undo current, so the check waits for the requested one.
    if (state.pending != kNoVoiceProfile) {
      if (profile != state.pending) return std::nullopt;
      state.pending = kNoVoiceProfile;
    }
    if (profile != state.current) {
      state.current = profile;
      state.pending = kNoVoiceProfile;
      state.dropped = 0;
    }
  }
  // Drops stay counted while waiting, so a callee with four or more can step down on the first
  // check after hearing the caller.
  if (!state.agreed) return std::nullopt;
  // Too few drops to step down, but enough to block a step up. Time does not clear the count; a
  // profile change, a sent switch, a pause or a new link does.
  if (state.dropped >= 1 && state.dropped <= 3) return std::nullopt;
  if (state.dropped >= 4) {
    if (within(state.last_switch, now, kDownGate)) return std::nullopt;
    if (state.current == kMedium) return std::nullopt;
    // One step at a time: max goes to high, high to medium. Upward the only target is high, so max
    // is never chosen here.
    const uint32_t target = state.current == kMax ? kHigh : kMedium;
    state.upgrade_hold_until = now + kUpgradeHold;
    return target;
  }
  if (within(state.last_switch, now, kUpGate)) return std::nullopt;
  if (state.upgrade_hold_until && now < *state.upgrade_hold_until) return std::nullopt;
  if (state.current != kMedium) return std::nullopt;
  return kHigh;
}

void note_profile_switch(ProfileAdaptationState& state, uint32_t target, base::MonoInstant now) {
  state.current = target;
  state.pending = target;
  state.last_switch = now;
  state.dropped = 0;
}

// The state and the runtime are held by reference across the wait for room, so both must outlive
// the coroutine.
asio::awaitable<void> adapt_voice_profile(RuntimeState& runtime, TelephonySender commands,
                                          lxst::telephony::CallSnapshot call, ProfileAdaptationState& state) {
  // Read before the send, so the gates count from the decision and not from the end of a wait.
  const base::MonoInstant now = runtime.clock->now_mono();
  const auto target = plan_profile_switch(state, call, now);
  if (!target) co_return;
  const uint32_t from = state.current;
  lxst::telephony::TelephonyCommand command = lxst::telephony::command::SwitchProfile{*target};
  auto sent = co_await commands.send(std::move(command));
  // Nothing was noted yet, so a later check can plan the same switch again.
  if (!sent) co_return;
  const std::string link_hex = base::to_hex(call.link_id);
  BASE_LOG(info, kVoiceLogTarget, "switching LXST voice profile",
           {"link_id", link_hex}, {"from", profile_key(from).get<std::string>()},
           {"to", profile_key(*target).get<std::string>()});
  note_profile_switch(state, *target, now);
  emit_call_update(runtime, profile_adaptation_payload(call.link_id, from, *target));
}

}  // namespace corvanta::runtime::voice
