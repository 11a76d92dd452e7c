#pragma once
// The microphone of a call: the capture stream and the chain every block of device samples goes
// through (downmix, resampling, band filters, noise gate, automatic gain, fade-in) before it
// leaves as one media frame of the call's profile.

#include "base/sync/channel.hpp"
#include "corvanta-runtime/voice/audio/device.hpp"
#include "lxst-core/profile.hpp"
#include "lxst-telephony/service/commands.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace corvanta::runtime::audio {

using TelephonyCommandSender = base::Sender<lxst::telephony::TelephonyCommand>;

// Frames the telephony service has not read yet; the newest are dropped beyond this.
inline constexpr size_t kMicrophoneFrameCapacity = 8;

struct CaptureParams {
  uint16_t target_channels = 1;  // 2 for the stereo profile
  size_t frame_samples = 0;      // samples per channel of one media frame
  uint32_t target_rate = 0;
  uint32_t profile = 0;
};

struct HighPassState {
  float a = 0;
  float previous_input = 0;
  float previous_output = 0;
};

struct LowPassState {
  float b = 0;
  float state = 0;
};

struct FilterCoefficients {
  float high_pass_a = 0;
  float low_pass_b = 0;
  double high_corner_hz = 0;
  double low_corner_hz = 0;
};

// The band of the voice filters at `target_rate`: 250 Hz to 8,500 Hz at the profiles' rates.
FilterCoefficients capture_filter_coefficients(uint32_t target_rate);

// The state one capture stream carries from block to block.
struct CaptureState {
  CaptureState(const StreamConfig& device, const CaptureParams& params);

  // Runs one block of device samples (already converted to [-1, 1]) through the chain and appends
  // every finished media frame to `out`.
  void process(std::span<const float> block, bool muted, std::vector<lxst::AudioFrame>& out);
  // The per-packet steps, in order; `packet` holds packet samples.
  void filter(std::span<float> packet);
  void gate_and_gain(std::span<float> packet);
  void fade_in(std::span<float> packet);

  std::vector<float> input;      // downmixed, interleaved in target channels
  std::vector<float> resampled;  // waiting to fill a media frame
  std::vector<HighPassState> high_pass;
  std::vector<LowPassState> low_pass;
  size_t channels;
  size_t hold_remaining = 0;
  size_t hold_length;
  float agc_gain = 1.0f;
  float noise_floor = 0.003f;
  float gate_gain = 1.0f;
  size_t device_channels;
  size_t target_channels;
  size_t packet_samples;
  double resample_position = 0.0;
  size_t fade_remaining;
  size_t fade_length;
  uint32_t device_rate;
  uint32_t target_rate;

 private:
  void append_downmixed(std::span<const float> block);
  void resample();
};

// What the capture callback shares with the device thread: the state behind its lock, the frame
// sender and the mute flag.
class CaptureSink {
 public:
  CaptureSink(const StreamConfig& device, const CaptureParams& params, base::Sender<lxst::AudioFrame> frames,
              const std::atomic<bool>& muted);
  // The device's data callback: never waits; a block that finds the state busy is dropped.
  void on_block(const CapturedBlock& block);
  // For tests: the state, under the lock.
  template <typename Fn>
  auto inspect(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }

 private:
  std::mutex mutex_;
  CaptureState state_;  // guarded by mutex_
  std::vector<float> converted_;  // guarded by mutex_
  std::vector<lxst::AudioFrame> finished_;  // guarded by mutex_
  base::Sender<lxst::AudioFrame> frames_;
  const std::atomic<bool>& muted_;
};

// A running microphone; dropping it stops the device's callbacks.
class MicrophoneStream {
 public:
  // No stream (what an awaited result starts as).
  MicrophoneStream() = default;
  MicrophoneStream(std::unique_ptr<AudioStream> stream, std::shared_ptr<CaptureSink> sink, StreamConfig config)
      : sink_(std::move(sink)), stream_(std::move(stream)), config_(config) {}
  const StreamConfig& device_config() const { return config_; }
  CaptureSink& sink() { return *sink_; }
  bool running() const { return stream_ != nullptr; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::unique_ptr<AudioStream> stream_;  // dropped first: its thread ends before the sink goes
  StreamConfig config_;
};

// Opens the default microphone, starts its stream and attaches its frames to the telephony service.
// `muted` must outlive the stream.
asio::awaitable<std::expected<MicrophoneStream, std::string>> build_microphone_stream(
    std::shared_ptr<AudioHost> host, CaptureParams params, TelephonyCommandSender commands,
    const std::atomic<bool>* muted);

}  // namespace corvanta::runtime::audio
