#include "corvanta-runtime/voice/audio/alsa_device.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace corvanta::runtime::audio {

namespace {

// Without these flags a plug device offers every format, rate and channel count it can convert
// to; with them it shows what the device under it takes.
constexpr int kAlsaNativeFlags = SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_FORMAT;
// Larger channel counts are offered as ranges up to this many.
constexpr unsigned kAlsaMaxListedChannels = 8;
// A stream's period and buffer, asked of the device: the 10 ms blocks the call path is timed
// with, four of them buffered.
constexpr unsigned kAlsaPeriodUs = 10'000;
constexpr unsigned kAlsaBufferUs = 40'000;
// How long a stream thread waits for the device before it looks at its stop flag again.
constexpr int kAlsaWaitMs = 100;

struct AlsaFormat {
  snd_pcm_format_t alsa;
  SampleFormat format;
};

// In the order a default configuration prefers them.
constexpr std::array<AlsaFormat, 8> kAlsaFormats{{
    {SND_PCM_FORMAT_S16_LE, SampleFormat::I16},
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32},
    {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::I32},
    {SND_PCM_FORMAT_U32_LE, SampleFormat::U32},
    {SND_PCM_FORMAT_FLOAT64_LE, SampleFormat::F64},
    {SND_PCM_FORMAT_S8, SampleFormat::I8},
    {SND_PCM_FORMAT_U8, SampleFormat::U8},
}};

snd_pcm_stream_t alsa_stream_of(Direction direction) {
  return direction == Direction::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

std::string alsa_error(const char* what, int err) { return std::string(what) + ": " + snd_strerror(err); }

struct AlsaPcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using AlsaPcm = std::unique_ptr<snd_pcm_t, AlsaPcmCloser>;

struct AlsaHwParamsFree {
  void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
using AlsaHwParams = std::unique_ptr<snd_pcm_hw_params_t, AlsaHwParamsFree>;

std::expected<AlsaPcm, std::string> alsa_open(const std::string& name, Direction direction, int flags) {
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, name.c_str(), alsa_stream_of(direction), flags | SND_PCM_NONBLOCK);
  if (err < 0) return std::unexpected(alsa_error(("cannot open audio device " + name).c_str(), err));
  return AlsaPcm(pcm);
}

// What a device takes, read from a freshly opened PCM.
struct AlsaSpace {
  std::vector<SampleFormat> formats;
  unsigned min_channels = 0;
  unsigned max_channels = 0;
  unsigned min_rate = 0;
  unsigned max_rate = 0;
};

std::expected<AlsaSpace, std::string> alsa_space(const std::string& name, Direction direction, int flags) {
  auto pcm = alsa_open(name, direction, flags);
  if (!pcm) return std::unexpected(pcm.error());
  snd_pcm_hw_params_t* raw = nullptr;
  if (int err = snd_pcm_hw_params_malloc(&raw); err < 0) return std::unexpected(alsa_error("hw params", err));
  AlsaHwParams params(raw);
  if (int err = snd_pcm_hw_params_any(pcm->get(), raw); err < 0)
    return std::unexpected(alsa_error("cannot read the device's configurations", err));
  AlsaSpace space;
  for (const AlsaFormat& f : kAlsaFormats)
    if (snd_pcm_hw_params_test_format(pcm->get(), raw, f.alsa) == 0) space.formats.push_back(f.format);
  int dir = 0;
  snd_pcm_hw_params_get_channels_min(raw, &space.min_channels);
  snd_pcm_hw_params_get_channels_max(raw, &space.max_channels);
  snd_pcm_hw_params_get_rate_min(raw, &space.min_rate, &dir);
  if (dir > 0) ++space.min_rate;  // an open lower bound
  snd_pcm_hw_params_get_rate_max(raw, &space.max_rate, &dir);
  if (dir < 0 && space.max_rate > 0) --space.max_rate;  // an open upper bound
  return space;
}

void alsa_append_ranges(const AlsaSpace& space, bool stream_formats_only, std::vector<ConfigRange>& out) {
  const unsigned last = std::max(space.min_channels, std::min(space.max_channels, kAlsaMaxListedChannels));
  for (SampleFormat format : space.formats) {
    if (stream_formats_only && !is_stream_format(format)) continue;
    for (unsigned c = space.min_channels; c <= last && c <= UINT16_MAX; ++c)
      out.push_back(ConfigRange{static_cast<uint16_t>(c), space.min_rate, space.max_rate, format});
  }
}

snd_pcm_format_t alsa_format_of(SampleFormat format) {
  for (const AlsaFormat& f : kAlsaFormats)
    if (f.format == format) return f.alsa;
  return SND_PCM_FORMAT_UNKNOWN;
}

// How long dropping a stream waits for its device to close; a device that takes longer closes
// on its own thread while the caller goes on.
constexpr auto kAlsaCloseWait = std::chrono::milliseconds(300);

// One running PCM and the thread that moves its periods. What the thread touches is shared with
// the thread that closes the device, so that a close that hangs holds neither the caller nor
// memory it still reads.
class AlsaStream final : public AudioStream {
 public:
  AlsaStream(AlsaPcm pcm, Direction direction, StreamConfig config, snd_pcm_uframes_t period, CaptureCallback capture,
             PlaybackCallback playback, StreamErrorCallback error)
      : core_(std::make_shared<Core>(std::move(pcm), direction, config, std::max<snd_pcm_uframes_t>(period, 1),
                                     std::move(capture), std::move(playback), std::move(error))) {}

  ~AlsaStream() override {
    core_->stop.store(true);
    // What the device still holds is dropped, never drained: an unclocked device may hold
    // minutes of audio, and a call that ended has nothing left to play.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    std::thread([core = core_, thread = std::move(thread_), closed]() mutable {
      if (thread.joinable()) thread.join();
      snd_pcm_drop(core->pcm.get());
      core->pcm.reset();
      closed->set_value();
    }).detach();
    (void)done.wait_for(kAlsaCloseWait);
  }

  std::expected<void, std::string> play() override {
    if (thread_.joinable()) return {};
    thread_ = std::thread([core = core_] { core->run(); });
    return {};
  }

 private:
  struct Core {
    Core(AlsaPcm pcm, Direction direction, StreamConfig config, snd_pcm_uframes_t period, CaptureCallback capture,
         PlaybackCallback playback, StreamErrorCallback error)
        : pcm(std::move(pcm)),
          direction(direction),
          config(config),
          period(period),
          capture(std::move(capture)),
          playback(std::move(playback)),
          error(std::move(error)) {}

    template <typename Sample>
    void run_with() {
      std::vector<Sample> buffer(period * config.channels);
      while (!stop.load()) {
        if (direction == Direction::Capture) {
          const auto n = settle(snd_pcm_readi(pcm.get(), buffer.data(), period));
          if (!n) return;
          if (*n > 0) capture(std::span<const Sample>(buffer.data(), *n * config.channels));
        } else {
          playback(std::span<Sample>(buffer));
          size_t done = 0;
          while (done < period && !stop.load()) {
            const auto n = settle(snd_pcm_writei(pcm.get(), buffer.data() + done * config.channels, period - done));
            if (!n) return;
            done += *n;
          }
        }
      }
    }

    // The frames a read or write moved: 0 after a wait or a recovered fault, nothing once the
    // device is lost.
    std::optional<size_t> settle(snd_pcm_sframes_t n) {
      if (n == -EAGAIN) {
        wait();
        return 0;
      }
      if (n < 0) {
        if (!recover(static_cast<int>(n))) return std::nullopt;
        return 0;
      }
      return static_cast<size_t>(n);
    }

    // Waits until the device can take or give a period, or a while has passed.
    void wait() {
      const int ready = snd_pcm_wait(pcm.get(), kAlsaWaitMs);
      if (ready < 0) (void)recover(ready);
    }

    // Reports an underrun, overrun or suspension and brings the PCM back; false when it cannot.
    bool recover(int err) {
      error(snd_strerror(err));
      const int again = snd_pcm_recover(pcm.get(), err, 1);
      if (again < 0) {
        error(alsa_error("audio stream stopped", again));
        return false;
      }
      return true;
    }

    void run() {
      // A capture PCM waits for a start; a playback PCM starts once its buffer is full.
      if (direction == Direction::Capture) {
        if (int err = snd_pcm_start(pcm.get()); err < 0 && !recover(err)) return;
      }
      switch (config.format) {
        case SampleFormat::I16: run_with<int16_t>(); break;
        case SampleFormat::U16: run_with<uint16_t>(); break;
        default: run_with<float>(); break;
      }
    }

    AlsaPcm pcm;
    const Direction direction;
    const StreamConfig config;
    const snd_pcm_uframes_t period;
    CaptureCallback capture;
    PlaybackCallback playback;
    StreamErrorCallback error;
    std::atomic<bool> stop{false};
  };

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

class AlsaDevice final : public AudioDevice {
 public:
  AlsaDevice(std::string name, Direction direction) : name_(std::move(name)), direction_(direction) {}

  std::expected<std::vector<ConfigRange>, std::string> supported_configs() override {
    auto native = alsa_space(name_, direction_, kAlsaNativeFlags);
    if (!native) return std::unexpected(native.error());
    std::vector<ConfigRange> ranges;
    alsa_append_ranges(*native, false, ranges);
    if (std::none_of(native->formats.begin(), native->formats.end(), is_stream_format)) {
      // Hardware that takes none of the stream formats: offer what ALSA converts to.
      auto converted = alsa_space(name_, direction_, 0);
      if (converted) alsa_append_ranges(*converted, true, ranges);
    }
    return ranges;
  }

  std::expected<StreamConfig, std::string> default_config() override {
    auto space = alsa_space(name_, direction_, kAlsaNativeFlags);
    if (!space) return std::unexpected(space.error());
    if (space->formats.empty() || space->max_channels == 0)
      return std::unexpected("the device offers no configuration");
    const unsigned channels = std::clamp(2u, space->min_channels, std::max(space->min_channels, space->max_channels));
    const unsigned rate = std::clamp(48000u, space->min_rate, std::max(space->min_rate, space->max_rate));
    return StreamConfig{static_cast<uint16_t>(std::min<unsigned>(channels, UINT16_MAX)), rate, space->formats.front()};
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_capture_stream(const StreamConfig& config,
                                                                                CaptureCallback data,
                                                                                StreamErrorCallback error) override {
    return build(config, std::move(data), {}, std::move(error));
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_playback_stream(const StreamConfig& config,
                                                                                 PlaybackCallback data,
                                                                                 StreamErrorCallback error) override {
    return build(config, {}, std::move(data), std::move(error));
  }

 private:
  std::expected<std::unique_ptr<AudioStream>, std::string> build(const StreamConfig& config, CaptureCallback capture,
                                                                 PlaybackCallback playback,
                                                                 StreamErrorCallback error) {
    if (!is_stream_format(config.format))
      return std::unexpected("sample format " + std::string(sample_format_name(config.format)) + " is not supported");
    auto pcm = alsa_open(name_, direction_, 0);
    if (!pcm) return std::unexpected(pcm.error());
    snd_pcm_hw_params_t* raw = nullptr;
    if (int err = snd_pcm_hw_params_malloc(&raw); err < 0) return std::unexpected(alsa_error("hw params", err));
    AlsaHwParams params(raw);
    snd_pcm_t* p = pcm->get();
    if (int err = snd_pcm_hw_params_any(p, raw); err < 0) return std::unexpected(alsa_error("hw params", err));
    if (int err = snd_pcm_hw_params_set_access(p, raw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0)
      return std::unexpected(alsa_error("interleaved access is not supported", err));
    if (int err = snd_pcm_hw_params_set_format(p, raw, alsa_format_of(config.format)); err < 0)
      return std::unexpected(alsa_error("the sample format is not supported", err));
    if (int err = snd_pcm_hw_params_set_channels(p, raw, config.channels); err < 0)
      return std::unexpected(alsa_error("the channel count is not supported", err));
    if (int err = snd_pcm_hw_params_set_rate(p, raw, config.sample_rate, 0); err < 0)
      return std::unexpected(alsa_error("the sample rate is not supported", err));
    // A short buffer: whatever a device holds is heard that much later, and a device left to
    // pick its own may take seconds (an unclocked one hundreds of megabytes, written out only
    // when it fills).
    unsigned period_us = kAlsaPeriodUs;
    unsigned buffer_us = kAlsaBufferUs;
    int dir = 0;
    if (int err = snd_pcm_hw_params_set_period_time_near(p, raw, &period_us, &dir); err < 0)
      return std::unexpected(alsa_error("the period time is not supported", err));
    if (int err = snd_pcm_hw_params_set_buffer_time_near(p, raw, &buffer_us, &dir); err < 0)
      return std::unexpected(alsa_error("the buffer time is not supported", err));
    if (int err = snd_pcm_hw_params(p, raw); err < 0)
      return std::unexpected(alsa_error("cannot apply the configuration", err));
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_period_size(raw, &period, &dir);
    if (int err = snd_pcm_prepare(p); err < 0) return std::unexpected(alsa_error("cannot prepare the stream", err));
    return std::make_unique<AlsaStream>(std::move(*pcm), direction_, config, period, std::move(capture),
                                        std::move(playback), std::move(error));
  }

  std::string name_;
  Direction direction_;
};

}  // namespace

std::expected<std::unique_ptr<AudioDevice>, std::string> AlsaHost::open_default(Direction direction) {
  // The device must exist now; streams open it again when they are built.
  auto pcm = alsa_open(pcm_name_, direction, 0);
  if (!pcm) return std::unexpected(pcm.error());
  return std::make_unique<AlsaDevice>(pcm_name_, direction);
}

}  // namespace corvanta::runtime::audio
