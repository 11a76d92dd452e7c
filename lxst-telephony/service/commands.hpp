#pragma once
// What the voice service, the voice thread and the audio streams ask of the telephony service.
// No command is answered: its outcome comes back as events.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "lxst-core/profile.hpp"
#include "lxst-telephony/engine/call_engine.hpp"

namespace lxst::telephony {

namespace command {

struct Announce {};
struct Call {
  std::chrono::nanoseconds discovery_timeout{};
  Hash16 destination{};  // the callee's identity hash
  uint32_t profile = 0;
};
struct Answer {};
struct Hangup {
  bool silent = false;
  // With neither a call nor a dial there is nothing left to end: the hang-up is done, not
  // "no active call". For hang-ups that may cross the call's end, as a person's click does.
  bool ended_is_done = false;
};
struct SendRaw {
  std::vector<AudioFrame> frames;
  uint8_t sample_depth = 0;  // the Raw format code
};
struct SendAudio {
  std::vector<AudioFrame> frames;
  uint32_t profile = 0;
};
struct AttachAudioInput {
  base::Receiver<AudioFrame> frames;
  uint32_t profile = 0;
  // While it reads true, frames are taken from the microphone and dropped, not sent; null: never.
  const std::atomic<bool>* muted = nullptr;
};
struct DetachAudioInput {};
struct AttachAudioOutput {
  base::Sender<AudioFrame> frames;
};
struct DetachAudioOutput {};
struct SwitchProfile {
  uint32_t profile = 0;
};
struct SetBusy {
  bool busy = false;
};
struct SetCallerPolicy {
  std::vector<Hash16> blocked;
  CallerPolicy policy;
};
struct Stop {};

}  // namespace command

using TelephonyCommand =
    std::variant<command::Announce, command::Call, command::Answer, command::Hangup, command::SendRaw,
                 command::SendAudio, command::AttachAudioInput, command::DetachAudioInput,
                 command::AttachAudioOutput, command::DetachAudioOutput, command::SwitchProfile, command::SetBusy,
                 command::SetCallerPolicy, command::Stop>;

inline constexpr size_t kCommandCapacity = 32;

}  // namespace lxst::telephony
