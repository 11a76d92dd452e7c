/*
 * Carries audio frames from a channel to the device's playback callback. A feeder coroutine
 * resamples, remixes, fades in and limits each frame, then appends it to a ring from which the
 * callback fills its blocks. The ring's mutex is where the two sides meet; it pads with silence
 * when short and drops old audio when the queue grows too deep, so delay stays bounded.
 * build_speaker_stream() wires this up and hands over the channel's sending end last, once the
 * stream and feeder exist.
 */
#include "corvanta-runtime/voice/audio/playback.hpp"

#include "base/log.hpp"
#include "corvanta-runtime/voice/audio/config_choice.hpp"
#include "corvanta-runtime/voice/audio/fade_in.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvanta::runtime::audio {

namespace {

constexpr std::string_view kPlaybackLogTarget = "corvanta_runtime::voice::audio";

// 120 ms counted in interleaved samples, not frames: 5760 for mono at 48000 Hz, 11520 for stereo.
// The product is taken in 64 bits so it cannot wrap.
size_t playback_pre_roll(uint16_t channels, uint32_t rate) {
  return static_cast<size_t>(static_cast<uint64_t>(channels) * rate * 120 / 1000);
}

}  // namespace

// Lengths are in samples over all channels, so maximum_length_ is one second of audio. The floor
// of 1 keeps both limits nonzero if the device reports no channels or a zero rate.
PlaybackRing::PlaybackRing(uint16_t device_channels, uint32_t device_rate)
    : pre_roll_remaining_(playback_pre_roll(device_channels, device_rate)),
      maximum_length_(std::max<size_t>(static_cast<size_t>(device_channels) * device_rate, 1)),
      steady_length_(std::max<size_t>(playback_pre_roll(device_channels, device_rate), 1)) {}

// Never blocks for space: the oldest samples give way to the newest. For mono at 48000 Hz, with
// 47000 queued and a chunk of 2000, room is 46000, so 1000 old samples go and the queue ends at
// 48000.
void PlaybackRing::append(std::span<const float> chunk) {
  std::lock_guard lock(mutex_);
  // A chunk that fills the ring by itself replaces the queue with its own tail; this also keeps
  // the subtraction below from wrapping.
  if (chunk.size() >= maximum_length_) {
    samples_.assign(chunk.end() - static_cast<std::ptrdiff_t>(maximum_length_), chunk.end());
    return;
  }
  const size_t room = maximum_length_ - chunk.size();
  if (samples_.size() > room) samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - room));
  samples_.insert(samples_.end(), chunk.begin(), chunk.end());
}

void PlaybackRing::fill(std::span<float> out) {
  std::lock_guard lock(mutex_);
  // Audio held up on the way (a stalled connection delivering at once) would otherwise stay a
  // lasting delay: far behind, the speaker skips to the newest audio at the usual depth.
  if (samples_.size() > maximum_length_ / 2 && samples_.size() > steady_length_) {
    // For mono at 48000 Hz this triggers above 24000 queued samples and keeps the newest 5760. The
    // window restarts so the next second is measured from the new depth.
    samples_.erase(samples_.begin(), samples_.end() - static_cast<std::ptrdiff_t>(steady_length_));
    window_ = {};
  }
  size_t i = 0;
  // Pre-roll plays silence without taking from the queue, which lets arriving audio build a
  // cushion against jitter. It may end inside a block, and the rest of that block then comes from
  // the queue.
  const size_t silent = std::min(pre_roll_remaining_, out.size());
  std::fill_n(out.begin(), silent, 0.0f);
  pre_roll_remaining_ -= silent;
  i = silent;
  const size_t from_queue = std::min(samples_.size(), out.size() - i);
  std::copy_n(samples_.begin(), from_queue, out.begin() + static_cast<std::ptrdiff_t>(i));
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(from_queue));
  i += from_queue;
  // On underrun the remainder is silence, and the pre-roll is not started again.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.end(), 0.0f);
  drop_standing_delay(out.size());
}

// Called by fill() with the mutex held. `played` counts the whole block, silence included, so a
// window closes after a second of output. For mono at 48000 Hz, a least depth of 15000 exceeds
// 11520, so 9240 samples go and that low point would have been 5760.
void PlaybackRing::drop_standing_delay(size_t played) {
  // The least queued over a second is delay no jitter explains; bunched frames after a gap
  // leave such a step behind. Well above the usual depth, it goes.
  window_.least = std::min(window_.least, samples_.size());
  window_.played += played;
  if (window_.played < maximum_length_) return;
  if (window_.least > 2 * steady_length_)
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(window_.least - steady_length_));
  window_ = {};
}

size_t PlaybackRing::queued() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

bool PlaybackRing::pre_roll_done() const {
  std::lock_guard lock(mutex_);
  return pre_roll_remaining_ == 0;
}

// Lifts quiet samples by nearly 1.85 and bends louder ones: 0.5 gives 0.925 / 1.324, about 0.70,
// while 1.0 would give about 1.12 and is held at 0.98. NaN and infinities become silence.
float soft_limit(float x) {
  if (!std::isfinite(x)) return 0.0f;
  float y = 1.85f * x;
  y = y / (1.0f + 0.35f * std::abs(y));
  return std::clamp(y, -0.98f, 0.98f);
}

// The fade covers 20 ms in interleaved samples, 2 * 960 = 1920 for stereo at 48000 Hz. Members are
// initialised in declaration order, so device_rate_ must be declared before fade_remaining_, and
// that before fade_length_.
PlaybackShaper::PlaybackShaper(uint16_t device_channels, uint32_t device_rate, uint32_t source_rate)
    : device_channels_(device_channels),
      device_rate_(std::max<uint32_t>(device_rate, 1)),
      source_rate_(std::max<uint32_t>(source_rate, 1)),
      fade_remaining_(std::max<size_t>(device_channels, 1) * (device_rate_ / 50)),
      fade_length_(fade_remaining_) {}

// Resamples by linear interpolation, each frame on its own. From 24000 to 48000 Hz, 480 source
// frames become 960 and step is 0.5, so output frame 3 lies at 1.5, halfway between source frames
// 1 and 2.
std::vector<float> PlaybackShaper::shape(const lxst::AudioFrame& frame) {
  const std::vector<float>& x = frame.samples();
  const size_t c = frame.channels();
  const size_t l = std::max<size_t>(c, 1);
  const size_t n = device_channels_;
  // Ensures at least one whole source frame, without which m - 1 below would wrap. The caller
  // skips the empty result.
  if (n == 0 || x.size() < l) return {};
  const size_t m = x.size() / l;
  const double ratio = static_cast<double>(device_rate_) / source_rate_;
  const size_t out_frames = std::max<size_t>(static_cast<size_t>(std::llround(static_cast<double>(m) * ratio)), 1);
  const double step = static_cast<double>(source_rate_) / device_rate_;

  std::vector<float> chunk;
  chunk.reserve(out_frames * n);
  for (size_t k = 0; k < out_frames; ++k) {
    const double p = static_cast<double>(k) * step;
    const size_t i0 = std::min(static_cast<size_t>(p), m - 1);
    // Past the last source frame both indices are m - 1, so the final value is held instead of
    // reading beyond the buffer.
    const size_t i1 = std::min(i0 + 1, m - 1);
    const float f = static_cast<float>(p - static_cast<double>(i0));
    // Several source channels into a mono device are averaged, so no channel is lost and the level
    // cannot exceed the inputs.
    if (n == 1 && l > 1) {
      float a = 0.0f;
      float b = 0.0f;
      for (size_t ch = 0; ch < l; ++ch) {
        a += x[i0 * l + ch];
        b += x[i1 * l + ch];
      }
      a /= static_cast<float>(l);
      b /= static_cast<float>(l);
      chunk.push_back(std::clamp(a + (b - a) * f, -1.0f, 1.0f));
      continue;
    }
    if (l == 1) {  // a mono frame: every device channel takes the same value
      chunk.insert(chunk.end(), n, std::clamp(x[i0] + (x[i1] - x[i0]) * f, -1.0f, 1.0f));
      continue;
    }
    for (size_t j = 0; j < n; ++j) {
      // Channels map one to one: surplus device channels stay silent, and surplus source channels
      // are not played.
      if (j >= l) {
        chunk.push_back(0.0f);
        continue;
      }
      const float a = x[i0 * l + j];
      const float b = x[i1 * l + j];
      chunk.push_back(std::clamp(a + (b - a) * f, -1.0f, 1.0f));
    }
  }

  // Once, at the start of the task.
  apply_fade_in(chunk, fade_remaining_, fade_length_);
  // Also catches NaN, which passes through std::clamp unchanged.
  for (float& s : chunk) s = soft_limit(s);
  return chunk;
}

asio::awaitable<void> run_speaker_feeder(base::Receiver<lxst::AudioFrame> frames, std::shared_ptr<PlaybackRing> ring,
                                         uint16_t device_channels, uint32_t device_rate, uint32_t source_rate) {
  // One shaper serves the whole run, because the progress of the fade has to carry over from frame
  // to frame.
  PlaybackShaper shaper(device_channels, device_rate, source_rate);
  while (auto frame = co_await frames.recv()) {
    std::vector<float> chunk = shaper.shape(*frame);
    if (!chunk.empty()) ring->append(chunk);
  }
}

void fill_playback_block(PlaybackRing& ring, std::vector<float>& scratch, const PlaybackBlock& block) {
  std::visit(
      [&](const auto& out) {
        using Sample = typename std::decay_t<decltype(out)>::value_type;
        if constexpr (std::is_same_v<Sample, float>) {
          ring.fill(out);
          for (float& x : out) x = std::clamp(x, -1.0f, 1.0f);
        } else {
          // The ring yields floats, so integer formats go through scratch, which is kept between
          // calls so that it need not allocate once it has grown to the block size.
          scratch.resize(out.size());
          ring.fill(scratch);
          for (size_t i = 0; i < out.size(); ++i) {
            const float x = std::clamp(scratch[i], -1.0f, 1.0f);
            if constexpr (std::is_same_v<Sample, int16_t>)
              out[i] = static_cast<int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
            else
              out[i] = static_cast<uint16_t>(std::clamp((x * 0.5f + 0.5f) * 65535.0f, 0.0f, 65535.0f));
          }
        }
      },
      block);
}

asio::awaitable<std::expected<SpeakerStream, std::string>> build_speaker_stream(
    std::shared_ptr<AudioHost> host, uint32_t source_rate, base::Sender<lxst::telephony::TelephonyCommand> commands,
    asio::any_io_executor executor) {
  auto device = host->open_default(Direction::Playback);
  if (!device) co_return std::unexpected(device.error());
  auto config = resolve_stream_config(**device, Role::Speaker, source_rate);
  if (!config) co_return std::unexpected(config.error());

  // The ring and scratch are shared pointers because the device callback captures them and may run
  // after this coroutine has returned.
  auto [frame_tx, frame_rx] = base::channel<lxst::AudioFrame>(kSpeakerFrameCapacity);
  auto ring = std::make_shared<PlaybackRing>(config->channels, config->sample_rate);
  auto scratch = std::make_shared<std::vector<float>>();
  auto stream = (*device)->build_playback_stream(
      *config, [ring, scratch](const PlaybackBlock& block) { fill_playback_block(*ring, *scratch, block); },
      [](const std::string& error) {
        BASE_LOG(warn, kPlaybackLogTarget, "LXST speaker stream error", {"error", error});
      });
  if (!stream)
    co_return std::unexpected("Failed to build " + std::string(sample_format_name(config->format)) +
                              " speaker stream: " + stream.error());
  base::TaskHandle feeder =
      base::spawn(executor, run_speaker_feeder(std::move(frame_rx), ring, config->channels, config->sample_rate, source_rate),
                  "speaker feeder");
  (void)(*stream)->play();

  lxst::telephony::TelephonyCommand attach = lxst::telephony::command::AttachAudioOutput{std::move(frame_tx)};
  auto sent = co_await commands.send(std::move(attach));
  if (!sent) {
    // Without a receiver for the sending end there is nothing to play, so the feeder is aborted;
    // the stream is released when its local goes out of scope.
    feeder.abort();
    co_return std::unexpected("Failed to start LXST speaker stream: " + sent.error().message());
  }
  co_return SpeakerStream(std::move(*stream), std::move(ring), std::move(feeder), *config);
}

}  // namespace corvanta::runtime::audio
