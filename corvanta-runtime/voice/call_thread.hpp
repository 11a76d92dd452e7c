#pragma once
// The messenger's side of every call: one task per run of the voice service that follows the
// telephony service's events, lets only permitted callers ring, keeps the call's audio in step
// with the call, adapts its profile and reports each change to the interface.
//
//   base::spawn(executor, run_voice_thread(std::move(inputs)), "voice thread");

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/sync/channel.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/native_audio_port.hpp"
#include "lxst-telephony/service/events.hpp"

namespace corvanta::runtime::voice {

inline constexpr auto kVoiceTickPeriod = std::chrono::milliseconds(1500);
// How long a thread with no call sleeps when no event comes.
inline constexpr auto kVoiceIdleWait = std::chrono::hours(1);
inline constexpr size_t kAudioControlCapacity = 8;

struct VoiceThreadInputs {
  std::shared_ptr<RuntimeState> state;
  TelephonySender commands;
  base::Receiver<lxst::telephony::TelephonyEvent> events;
  base::Receiver<bool> audio_controls;  // speakerphone requests
  std::shared_ptr<NativeAudioPort> audio;  // null: calls run without local audio
};

// Ends on ServiceStopped or when the event stream ends; reports everything as events.
asio::awaitable<void> run_voice_thread(VoiceThreadInputs inputs);

// The numeric id of a ringing call's notification, from its link id text.
uint32_t call_notification_id(std::string_view link_hex);

}  // namespace corvanta::runtime::voice
