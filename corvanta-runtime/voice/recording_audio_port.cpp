/*
 * Runs the audio side of a call with placeholder streams and a log of requests. A sync compares
 * the call with the current record, tears down what no longer fits and builds a microphone and a
 * speaker, keeping the result if at least one came up. The requests and the preset errors are
 * shared under one mutex, while open placeholders are counted in a shared atomic.
 */
#include "corvanta-runtime/voice/recording_audio_port.hpp"

#include <cstdio>
#include <utility>

#include "lxst-core/packet.hpp"
#include "lxst-core/profile.hpp"

namespace corvanta::runtime::voice {
namespace {

// Counts itself in on construction and out on destruction. The counter is held by shared_ptr, so a
// stream may outlive the port that built it.
class PlaceholderStream final : public AudioStream {
 public:
  explicit PlaceholderStream(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) { ++*open_; }
  ~PlaceholderStream() override { --*open_; }

 private:
  std::shared_ptr<std::atomic<int>> open_;
};

std::string profile_hex(uint32_t profile) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02x", profile);
  return text;
}

}  // namespace

// Leaves early in three cases: the call is not established, the audio already matches, or this
// very attempt has failed before. The log entry comes before the last two checks, so a sync that
// changes nothing still shows in calls().
asio::awaitable<void> RecordingAudioPort::sync_native_audio(lxst::telephony::CallSnapshot snapshot,
                                                            std::optional<NativeAudio>& audio,
                                                            std::optional<FailedAudioAttempt>& last_failed,
                                                            TelephonySender commands) {
  if (snapshot.status != static_cast<int32_t>(lxst::CallStatus::Established)) {
    record("sync idle");
    co_await teardown_native_audio(audio, commands);
    // Forgetting the failure lets the next established call try its streams afresh.
    last_failed.reset();
    co_return;
  }
  // An unknown profile id falls back to 0x40, for example 15 becomes 0x40, and the comparisons
  // below use the replaced value.
  const uint32_t profile = lxst::profile_from_id(snapshot.profile) ? snapshot.profile : 0x40;
  record("sync established " + profile_hex(profile));
  if (audio && audio->link_id == snapshot.link_id && audio->profile == profile) co_return;
  const FailedAudioAttempt attempt{snapshot.link_id, profile};
  // Without this check each sync would build the failing streams again. A new link or another
  // profile makes a different attempt and goes through.
  if (last_failed == attempt) co_return;
  co_await teardown_native_audio(audio, commands);
  const auto shape = stream_shape(snapshot.link_id, profile);
  if (!shape) co_return;
  NativeAudio started;
  started.link_id = snapshot.link_id;
  started.profile = profile;
  // A failed microphone does not end the start: its error becomes a warning and the speaker is
  // still tried.
  if (auto microphone = co_await build_microphone_stream(*shape, commands)) {
    started.microphone = std::move(*microphone);
    started.microphone_running = true;
  } else {
    started.warnings.push_back(microphone.error());
  }
  if (auto speaker = co_await build_speaker_stream(*shape, false, commands)) {
    started.speaker = std::move(*speaker);
    started.speaker_running = true;
  } else {
    started.warnings.push_back(speaker.error());
  }
  if (started.running()) {
    microphone_muted.store(false, std::memory_order_relaxed);
    audio = std::move(started);
    last_failed.reset();
  } else {
    // Nothing came up, so the new record and its warnings are dropped and only the link and
    // profile are remembered.
    last_failed = attempt;
  }
}

// Logs only when there is audio to drop; the base version runs either way, because it also clears
// the microphone switch.
asio::awaitable<void> RecordingAudioPort::teardown_native_audio(std::optional<NativeAudio>& audio,
                                                                TelephonySender commands) {
  if (audio) record("teardown");
  co_await NativeAudioPort::teardown_native_audio(audio, std::move(commands));
}

asio::awaitable<std::expected<std::unique_ptr<AudioStream>, std::string>> RecordingAudioPort::build_microphone_stream(
    StreamShape shape, TelephonySender) {
  record("microphone " + profile_hex(shape.profile));
  // The error is copied out so that the mutex is released before the coroutine returns. A set
  // error stays in force for later builds until it is replaced or cleared.
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    error = microphone_error_;
  }
  if (error) co_return std::unexpected(*error);
  co_return std::make_unique<PlaceholderStream>(open_);
}

asio::awaitable<std::expected<SpeakerOutput, std::string>> RecordingAudioPort::build_speaker_stream(
    StreamShape shape, bool speakerphone, TelephonySender) {
  record("speaker " + profile_hex(shape.profile) + (speakerphone ? " speakerphone" : " handset"));
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    error = speaker_error_;
  }
  if (error) co_return std::unexpected(*error);
  // No task feeds a placeholder, so the feeder is a default-made handle.
  co_return SpeakerOutput{std::make_unique<PlaceholderStream>(open_), base::TaskHandle{}};
}

void RecordingAudioPort::fail_microphone(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  microphone_error_ = std::move(error);
}

void RecordingAudioPort::fail_speaker(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  speaker_error_ = std::move(error);
}

// Returns a copy, which the caller can inspect while further requests are being recorded.
std::vector<std::string> RecordingAudioPort::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingAudioPort::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

}  // namespace corvanta::runtime::voice
