#pragma once
// The platform's audio facility as the voice code sees it: the "default" device for capture and
// for playback, its supported and default configurations, and streams that call a data callback
// and an error callback on the device's own thread. A stream stops when it is dropped.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvanta::runtime::audio {

enum class Direction { Capture, Playback };

// Sample formats a device may offer; the voice streams use I16, U16 and F32 only.
enum class SampleFormat { I8, U8, I16, U16, I32, U32, F32, F64 };

// "i16", "u16", "f32", ...
std::string_view sample_format_name(SampleFormat format);
bool is_stream_format(SampleFormat format);

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// One supported configuration range: a channel count and format at any rate in [min, max].
struct ConfigRange {
  uint16_t channels = 0;
  uint32_t min_rate = 0;
  uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// A block of interleaved samples the device captured.
using CapturedBlock =
    std::variant<std::span<const int16_t>, std::span<const uint16_t>, std::span<const float>>;
// A block of interleaved samples the device asks to be filled.
using PlaybackBlock = std::variant<std::span<int16_t>, std::span<uint16_t>, std::span<float>>;

using CaptureCallback = std::function<void(const CapturedBlock&)>;
using PlaybackCallback = std::function<void(const PlaybackBlock&)>;
// A fault the device reports while the stream runs; the stream goes on.
using StreamErrorCallback = std::function<void(const std::string&)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Starts the callbacks.
  virtual std::expected<void, std::string> play() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual std::expected<std::vector<ConfigRange>, std::string> supported_configs() = 0;
  virtual std::expected<StreamConfig, std::string> default_config() = 0;
  // Builds a capture stream (a capture device) or a playback stream; `config`'s format is one
  // of the stream formats.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_capture_stream(
      const StreamConfig& config, CaptureCallback data, StreamErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_playback_stream(
      const StreamConfig& config, PlaybackCallback data, StreamErrorCallback error) = 0;
};

// The audio system: opens its "default" device for one direction.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::expected<std::unique_ptr<AudioDevice>, std::string> open_default(Direction direction) = 0;
};

}  // namespace corvanta::runtime::audio
