#pragma once
// Moves an established call between the three Opus quality profiles by the speaker frames the
// telephony service had to drop: one step down when drops pile up, back up from medium to
// high once the line stays clean, with time gates against flapping.
//
//   state.dropped += stats.dropped;   // for the tracked link
//   co_await adapt_voice_profile(runtime, commands, call, state);

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/native_audio_port.hpp"
#include "lxst-telephony/engine/call_engine.hpp"

namespace corvanta::runtime::voice {

inline constexpr uint32_t kNoVoiceProfile = 15;

struct ProfileAdaptationState {
  bool tracking = false;
  base::Hash16 link_id{};
  std::optional<base::MonoInstant> last_switch;
  std::optional<base::MonoInstant> upgrade_hold_until;
  uint64_t dropped = 0;  // saturating
  uint32_t current = kNoVoiceProfile;
  uint32_t pending = kNoVoiceProfile;
  // Whether the far end is known to run `current`. A callee may answer on the default profile
  // before the caller's choice arrives; a switch it asked for then would cross that choice on
  // the wire and leave each end on the other's profile. The caller chose its profile itself;
  // the callee knows once the caller's audio decodes, which the caller sends only after its
  // choice, on the same link.
  bool agreed = false;

  void reset() { *this = ProfileAdaptationState{}; }
  // Counts dropped frames reported for `link`, when that is the tracked link.
  void add_dropped(const base::Hash16& link, uint64_t frames);
  // Notes that audio of the tracked `link` was decoded and handed to the speaker.
  void heard(const base::Hash16& link);
};

// One check up to the send: the profile to switch to, or nothing.
std::optional<uint32_t> plan_profile_switch(ProfileAdaptationState& state, const lxst::telephony::CallSnapshot& call,
                                            base::MonoInstant now);
// What a sent switch changes.
void note_profile_switch(ProfileAdaptationState& state, uint32_t target, base::MonoInstant now);

// One whole check: the switch sent (waiting for room), logged and reported. Never fails outward.
asio::awaitable<void> adapt_voice_profile(RuntimeState& runtime, TelephonySender commands,
                                          lxst::telephony::CallSnapshot call, ProfileAdaptationState& state);

}  // namespace corvanta::runtime::voice
