#pragma once
// Where the voice thread meets the microphone and the speaker. The thread owns the record of a
// call's running audio (`NativeAudio`); a port builds the streams and keeps that record in step
// with the call. The live port drives the sound devices; the recording port
// (voice/recording_audio_port.hpp) stands in for them where there are none.
//
//   co_await port.sync_native_audio(snapshot, audio, last_failed, commands);
//   co_await port.teardown_native_audio(audio, commands);

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "base/timers.hpp"
#include "lxst-telephony/engine/call_engine.hpp"
#include "lxst-telephony/service/commands.hpp"

namespace corvanta::runtime::voice {

using TelephonySender = base::Sender<lxst::telephony::TelephonyCommand>;

// A running capture or playback stream; destroying it stops and closes it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

// A playback stream and the task that feeds it decoded frames.
struct SpeakerOutput {
  std::unique_ptr<AudioStream> stream;
  base::TaskHandle feeder;
};

// What one call's streams are built for.
struct StreamShape {
  base::Hash16 link_id{};
  uint32_t profile = 0;
  uint32_t rate = 0;  // Hz
  uint32_t frame_ms = 0;
  uint8_t channels = 1;
  uint32_t frame_samples = 0;  // per channel
};
// The shape of a call on `profile` (an LXST profile id 0x10 to 0x80); nothing for other ids.
std::optional<StreamShape> stream_shape(const base::Hash16& link_id, uint32_t profile);

// The running audio of one call.
struct NativeAudio {
  std::vector<std::string> warnings;  // failures since the last full start
  std::optional<base::MonoInstant> microphone_retry_at;
  std::optional<base::MonoInstant> speaker_retry_at;
  base::Hash16 link_id{};
  std::unique_ptr<AudioStream> microphone;
  SpeakerOutput speaker;
  uint32_t profile = 0;
  uint32_t microphone_failures = 0;  // saturating
  uint32_t speaker_failures = 0;     // saturating
  bool microphone_running = false;
  bool speaker_running = false;

  bool running() const { return microphone_running || speaker_running; }
};

// A start on this link and profile in which no stream came up.
struct FailedAudioAttempt {
  base::Hash16 link_id{};
  uint32_t profile = 0;
  friend bool operator==(const FailedAudioAttempt&, const FailedAudioAttempt&) = default;
};

enum class AudioStreamKind : uint8_t { Microphone, Speaker };

// Counts one more failure of the stream and sets when it is tried again: 0.75 s doubled per
// earlier failure, at most 10 s.
void schedule_stream_retry(NativeAudio& audio, AudioStreamKind kind, base::MonoInstant now);

// Drops the record: the feeder aborted, the warnings dropped, the microphone closed, then the
// speaker.
void drop_native_audio(NativeAudio audio);

// Waits at most 2 s of `timers` time for the task to end, then aborts it and goes on.
asio::awaitable<void> await_voice_shutdown(base::TimerSource& timers, base::TaskHandle task);

// The process-wide microphone switch: false at start, cleared by every stop of the service
// and every start or teardown of a call's audio; the capture path reads it for every block.
extern std::atomic<bool> microphone_muted;

class NativeAudioPort {
 public:
  virtual ~NativeAudioPort() = default;

  // Brings the audio in line with the call: starts it once the call is established, replaces
  // it on a new link or profile, retries failed streams when due, tears it down when the call
  // is over.
  virtual asio::awaitable<void> sync_native_audio(lxst::telephony::CallSnapshot snapshot,
                                                  std::optional<NativeAudio>& audio,
                                                  std::optional<FailedAudioAttempt>& last_failed,
                                                  TelephonySender commands) = 0;
  // Detaches the running streams from the telephony service and drops them; with no audio only
  // the microphone switch is cleared.
  virtual asio::awaitable<void> teardown_native_audio(std::optional<NativeAudio>& audio, TelephonySender commands);

  // The streams of a call, attached to the telephony service through `commands`; the error text
  // says why a stream could not be built.
  virtual asio::awaitable<std::expected<std::unique_ptr<AudioStream>, std::string>> build_microphone_stream(
      StreamShape shape, TelephonySender commands) = 0;
  virtual asio::awaitable<std::expected<SpeakerOutput, std::string>> build_speaker_stream(StreamShape shape,
                                                                                         bool speakerphone,
                                                                                         TelephonySender commands) = 0;
};

}  // namespace corvanta::runtime::voice
