#pragma once
// An audio port without sound devices: its streams are placeholders, and it records every
// request, so that calls run end to end where there is no microphone or speaker. A stream
// build fails with the text set for it.
//
//   auto port = std::make_shared<RecordingAudioPort>();
//   port->fail_microphone("no capture device");
//   ... port->calls()  // {"sync established 0x50", "microphone 0x50", "speaker 0x50 handset", ...}

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-runtime/voice/native_audio_port.hpp"

namespace corvanta::runtime::voice {

class RecordingAudioPort final : public NativeAudioPort {
 public:
  asio::awaitable<void> sync_native_audio(lxst::telephony::CallSnapshot snapshot, std::optional<NativeAudio>& audio,
                                          std::optional<FailedAudioAttempt>& last_failed,
                                          TelephonySender commands) override;
  asio::awaitable<void> teardown_native_audio(std::optional<NativeAudio>& audio, TelephonySender commands) override;
  asio::awaitable<std::expected<std::unique_ptr<AudioStream>, std::string>> build_microphone_stream(
      StreamShape shape, TelephonySender commands) override;
  asio::awaitable<std::expected<SpeakerOutput, std::string>> build_speaker_stream(StreamShape shape, bool speakerphone,
                                                                                 TelephonySender commands) override;

  // The error text the next builds of that stream fail with; nothing to let them succeed.
  void fail_microphone(std::optional<std::string> error);
  void fail_speaker(std::optional<std::string> error);

  std::vector<std::string> calls() const;
  // Placeholder streams built and not yet closed.
  int open_streams() const { return open_->load(); }

 private:
  void record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;                 // guarded by mutex_
  std::optional<std::string> microphone_error_;    // guarded by mutex_
  std::optional<std::string> speaker_error_;       // guarded by mutex_
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace corvanta::runtime::voice
