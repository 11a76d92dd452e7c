#pragma once
// The call's audio inside the service: microphone and speaker attachments, Opus and Raw sends,
// the microphone frames taken each tick, and the decoding of received Opus frames for the speaker.
// Everything works for the one active call, on its link only.

#include <vector>

#include <asio/awaitable.hpp>

#include "lxst-telephony/engine/call_activity.hpp"
#include "lxst-telephony/service/commands.hpp"
#include "lxst-telephony/service/state.hpp"

namespace lxst::telephony {

// Each handles its command and publishes what it did, errors included.
asio::awaitable<void> attach_audio_input(TelephonyService& service, command::AttachAudioInput command);
asio::awaitable<void> detach_audio_input(TelephonyService& service);
asio::awaitable<void> attach_audio_output(TelephonyService& service, command::AttachAudioOutput command);
asio::awaitable<void> detach_audio_output(TelephonyService& service);
asio::awaitable<void> send_raw_audio(TelephonyService& service, command::SendRaw command);
asio::awaitable<void> send_opus_audio(TelephonyService& service, command::SendAudio command);

// Takes up to the configured number of microphone frames without waiting and sends them.
asio::awaitable<void> take_audio_input(TelephonyService& service);

// What a received packet's media gave: errors to publish at once, events to publish after the
// activity that carried the packet.
struct InboundMediaOutcome {
  std::vector<TelephonyError> errors;
  std::vector<TelephonyEvent> events;
};
// Counts the packet's frames, decodes its Opus frames for the call and offers them to the
// speaker without waiting; a full speaker loses frames and counts them.
InboundMediaOutcome route_inbound_media(TelephonyService& service, const ReceivedMedia& media);

}  // namespace lxst::telephony
