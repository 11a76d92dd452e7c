#pragma once
// The speaker of a call: a feeder task turns each decoded frame into device samples and appends
// them to the playback ring; the device's callback drains the ring and plays silence when it is
// empty.

#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/voice/audio/device.hpp"
#include "lxst-core/profile.hpp"
#include "lxst-telephony/service/commands.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace corvanta::runtime::audio {

// Decoded frames the feeder has not taken yet.
inline constexpr size_t kSpeakerFrameCapacity = 32;

// Samples waiting for the device, at most one second of them, behind one lock.
class PlaybackRing {
 public:
  PlaybackRing(uint16_t device_channels, uint32_t device_rate);

  // Appends a chunk; the oldest samples make room, so at most one second stays queued.
  void append(std::span<const float> chunk);
  // Fills `out` with the next samples: silence while the pre-roll lasts or the queue is empty.
  // More than half a second queued is first cut back to the newest 120 ms, and so is a queue
  // that held more than 240 ms all through the last second.
  void fill(std::span<float> out);

  size_t queued() const;
  // Whether the stream has played its opening silence.
  bool pre_roll_done() const;
  size_t maximum_length() const { return maximum_length_; }

 private:
  mutable std::mutex mutex_;
  std::deque<float> samples_;   // guarded by mutex_
  size_t pre_roll_remaining_;   // guarded by mutex_
  // Called under mutex_ after each fill.
  void drop_standing_delay(size_t played);

  const size_t maximum_length_;
  const size_t steady_length_;  // the pre-roll's length: the depth playback settles at
  struct Window {
    size_t least = SIZE_MAX;  // samples queued after a fill, the fewest
    size_t played = 0;        // samples filled since the window began
  };
  Window window_;  // guarded by mutex_
};

// The feeder's conversion of decoded frames to device samples: rate, channels, fade-in, limiter.
class PlaybackShaper {
 public:
  PlaybackShaper(uint16_t device_channels, uint32_t device_rate, uint32_t source_rate);
  // The device samples for one frame; empty when there is nothing to play.
  std::vector<float> shape(const lxst::AudioFrame& frame);

 private:
  size_t device_channels_;
  uint32_t device_rate_;
  uint32_t source_rate_;
  size_t fade_remaining_;
  size_t fade_length_;
};

// The level shaping of every played sample: a soft curve that keeps peaks below 0.98.
float soft_limit(float x);

// Hands frames from the telephony service to the ring until the channel closes.
asio::awaitable<void> run_speaker_feeder(base::Receiver<lxst::AudioFrame> frames, std::shared_ptr<PlaybackRing> ring,
                                         uint16_t device_channels, uint32_t device_rate, uint32_t source_rate);

// The device's playback callback: ring samples in the device's format.
void fill_playback_block(PlaybackRing& ring, std::vector<float>& scratch, const PlaybackBlock& block);

// A running speaker; dropping it stops playback and the feeder.
class SpeakerStream {
 public:
  // No stream (what an awaited result starts as).
  SpeakerStream() = default;
  SpeakerStream(std::unique_ptr<AudioStream> stream, std::shared_ptr<PlaybackRing> ring, base::TaskHandle feeder,
                StreamConfig config)
      : ring_(std::move(ring)), feeder_(std::move(feeder)), stream_(std::move(stream)), config_(config) {}
  SpeakerStream(SpeakerStream&&) = default;
  SpeakerStream& operator=(SpeakerStream&&) = default;
  ~SpeakerStream() { feeder_.abort(); }

  const StreamConfig& device_config() const { return config_; }
  const std::shared_ptr<PlaybackRing>& ring() const { return ring_; }
  const base::TaskHandle& feeder() const { return feeder_; }

 private:
  std::shared_ptr<PlaybackRing> ring_;
  base::TaskHandle feeder_;
  std::unique_ptr<AudioStream> stream_;  // dropped first: its thread ends before the ring goes
  StreamConfig config_;
};

// Opens the default speaker at the device configuration nearest to `source_rate`, starts the feeder
// on `executor` and the stream, and attaches the frame sender to the telephony service.
asio::awaitable<std::expected<SpeakerStream, std::string>> build_speaker_stream(
    std::shared_ptr<AudioHost> host, uint32_t source_rate, base::Sender<lxst::telephony::TelephonyCommand> commands,
    asio::any_io_executor executor);

}  // namespace corvanta::runtime::audio
