#pragma once
// An audio facility without hardware, for tests and measurements: capture and playback clocked
// in blocks (10 ms by default) at the device rate, input taken from a signal, output handed to a
// sink with the instant it was played. It runs either on threads paced by a clock, or block by
// block when the owner calls step().

#include "base/clock.hpp"
#include "corvanta-runtime/voice/audio/device.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanta::runtime::audio {

struct PacedDeviceOptions {
  std::vector<ConfigRange> supported{{1, 8000, 48000, SampleFormat::F32}, {2, 8000, 48000, SampleFormat::F32}};
  // Failing reads give these texts.
  std::optional<std::string> enumerate_error;
  std::optional<std::string> default_error;
  StreamConfig default_config{1, 48000, SampleFormat::F32};
  // Frames per block; 0 is a tenth of the rate (10 ms).
  size_t block_frames = 0;
  // Capture input: the sample of one channel at a frame index (silence when unset).
  std::function<float(uint64_t frame, uint16_t channel)> signal;
  // Playback output, converted to [-1, 1] (recorded when unset; see PacedHost::played).
  std::function<void(base::MonoInstant at, std::span<const float> samples)> sink;
};

struct PlayedBlock {
  base::MonoInstant at;
  std::vector<float> samples;
};

class PacedHost final : public AudioHost {
 public:
  // `clock` paces the threads and stamps the output; `threaded` false leaves pacing to step().
  PacedHost(PacedDeviceOptions capture, PacedDeviceOptions playback, std::shared_ptr<const base::Clock> clock,
            bool threaded);
  ~PacedHost() override;

  std::expected<std::unique_ptr<AudioDevice>, std::string> open_default(Direction direction) override;

  // The next `count` opens of `direction` fail with `error`.
  void fail_opens(Direction direction, int count, std::string error);
  // Builds of `direction` fail with `error` until cleared with nullopt.
  void fail_builds(Direction direction, std::optional<std::string> error);
  // Runs one block of every playing stream on this thread (unthreaded hosts only).
  void step(size_t blocks = 1);
  // Reports a fault to every playing stream of `direction`.
  void report_error(Direction direction, const std::string& error);
  // Streams alive now.
  size_t live_streams(Direction direction) const;
  // Played blocks of streams without a sink, oldest first.
  std::vector<PlayedBlock> played() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvanta::runtime::audio
