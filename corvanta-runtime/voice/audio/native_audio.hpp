#pragma once
// The voice service's live audio: keeps the microphone and the speaker of the sound devices in
// step with the call. It starts them when a call is established, rebuilds them when its link or
// profile changes, retries a stream that failed with a growing delay, and tears them down when
// the call ends. The voice thread owns the record of the running audio and hands it in.
//
//   auto port = std::make_shared<NativeAudio>(std::make_shared<AlsaHost>(), executor, emitter, clock);
//   set_voice_service_settings(state, {.telephony = {}, .audio = port});

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "corvanta-runtime/events.hpp"
#include "corvanta-runtime/voice/audio/capture.hpp"
#include "corvanta-runtime/voice/audio/playback.hpp"
#include "corvanta-runtime/voice/native_audio_port.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::runtime::audio {

// The call status at which audio runs.
inline constexpr uint32_t kCallEstablished = 6;

// A running device stream as the voice thread holds it.
class LiveMicrophone final : public voice::AudioStream {
 public:
  explicit LiveMicrophone(MicrophoneStream stream) : stream_(std::move(stream)) {}
  const MicrophoneStream& stream() const { return stream_; }

 private:
  MicrophoneStream stream_;
};

class LiveSpeaker final : public voice::AudioStream {
 public:
  explicit LiveSpeaker(SpeakerStream stream) : stream_(std::move(stream)) {}
  const SpeakerStream& stream() const { return stream_; }

 private:
  SpeakerStream stream_;
};

class NativeAudio final : public voice::NativeAudioPort {
 public:
  // Streams come from `host`, the feeders run on `executor`, updates go to `emitter`, and
  // retries are timed by `clock`.
  NativeAudio(std::shared_ptr<AudioHost> host, asio::any_io_executor executor,
              std::shared_ptr<EventEmitter> emitter, std::shared_ptr<const base::Clock> clock);

  asio::awaitable<void> sync_native_audio(lxst::telephony::CallSnapshot snapshot,
                                          std::optional<voice::NativeAudio>& audio,
                                          std::optional<voice::FailedAudioAttempt>& last_failed,
                                          voice::TelephonySender commands) override;
  asio::awaitable<std::expected<std::unique_ptr<voice::AudioStream>, std::string>> build_microphone_stream(
      voice::StreamShape shape, voice::TelephonySender commands) override;
  // The default device is the only route: the speakerphone flag changes nothing here.
  asio::awaitable<std::expected<voice::SpeakerOutput, std::string>> build_speaker_stream(
      voice::StreamShape shape, bool speakerphone, voice::TelephonySender commands) override;

 private:
  asio::awaitable<void> start(voice::StreamShape shape, std::optional<voice::NativeAudio>& audio,
                              std::optional<voice::FailedAudioAttempt>& last_failed,
                              voice::TelephonySender commands);
  asio::awaitable<void> recover(voice::NativeAudio& audio, voice::TelephonySender commands);
  // Takes a rebuilt stream, or logs the failure and schedules the next try; whether it runs now.
  template <typename Stream>
  bool retried(voice::NativeAudio& audio, voice::AudioStreamKind kind, std::expected<Stream, std::string>& built,
               Stream& slot);
  void emit_state(const voice::NativeAudio& audio, std::string_view state);
  void emit_error(std::string message);

  std::shared_ptr<AudioHost> host_;
  asio::any_io_executor executor_;
  std::shared_ptr<EventEmitter> emitter_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace corvanta::runtime::audio
