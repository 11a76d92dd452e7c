/*
 * Turns the blocks a capture device delivers into media frames of a fixed size and queues them for
 * the telephony service. CaptureSink converts a block to floats under its lock and hands it to
 * CaptureState, which downmixes, resamples and cuts packets that pass filter, gate_and_gain and
 * fade_in in that order. Leftover input, the fractional read position and the filter, gate and
 * gain values carry over, so blocks must arrive in sequence. build_microphone_stream joins device,
 * sink and queue, and sends the receiving end to the service.
 */
#include "corvanta-runtime/voice/audio/capture.hpp"

#include "base/log.hpp"
#include "corvanta-runtime/voice/audio/config_choice.hpp"
#include "corvanta-runtime/voice/audio/fade_in.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace corvanta::runtime::audio {

namespace {

constexpr std::string_view kCaptureLogTarget = "corvanta_runtime::voice::audio";
// A closed gate settles at this gain, about -9 dB, so background sound is lowered and not cut to
// silence.
constexpr float kCaptureGateClosed = 0.35f;
// -17 dBFS, the level the automatic gain aims at.
constexpr float kCaptureAgcTarget = 0.14125375f;

float capture_rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// A sample that is not a number or is infinite would stay in the filters' state for the rest of
// the call: it is taken as silence.
float capture_finite(float x) { return std::isfinite(x) ? x : 0.0f; }

template <typename Sample, typename Convert>
void capture_convert(std::span<const Sample> in, std::vector<float>& out, Convert convert) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = convert(in[i]);
}

}  // namespace

// The corners are bounded by 0.45 of the rate. At 24,000 the bound is 10,800, which leaves 250 and
// 8,500 Hz, with a near 0.939 and b near 0.690. Rate 0 counts as 1; the bound then takes its floor
// of 40 and the corners become 32 and 40 Hz.
FilterCoefficients capture_filter_coefficients(uint32_t target_rate) {
  const double rate = std::max<double>(target_rate, 1);
  const double dt = 1.0 / rate;
  const double f = std::max(0.45 * rate, 40.0);
  const double fh = std::clamp(0.8 * f, 20.0, 250.0);
  const double fl = std::max(std::min(f, 8500.0), std::min(fh + 100.0, f));
  const double rc_high = 1.0 / (2.0 * std::numbers::pi * fh);
  const double rc_low = 1.0 / (2.0 * std::numbers::pi * fl);
  return {static_cast<float>(rc_high / (rc_high + dt)), static_cast<float>(dt / (rc_low + dt)), fh, fl};
}

// fade_length copies fade_remaining, so the class must keep declaring fade_remaining first. The
// hold counts frames, 0.42 s or 10,080 at 24,000; the fade counts interleaved samples, 20 ms or
// 480 for mono at 24,000 and 1,920 for stereo at 48,000.
CaptureState::CaptureState(const StreamConfig& device, const CaptureParams& params)
    : channels(params.target_channels),
      hold_length(std::max<size_t>(static_cast<size_t>(params.target_rate) * 105 / 250, 1)),
      device_channels(std::max<size_t>(device.channels, 1)),
      target_channels(params.target_channels),
      packet_samples(params.frame_samples * std::max<size_t>(params.target_channels, 1)),
      fade_remaining(static_cast<size_t>(params.target_channels) * (params.target_rate / 50)),
      fade_length(fade_remaining),
      device_rate(std::max<uint32_t>(device.sample_rate, 1)),
      target_rate(params.target_rate) {
  input.reserve(2 * packet_samples);
  resampled.reserve(packet_samples);
  const FilterCoefficients k = capture_filter_coefficients(params.target_rate);
  high_pass.assign(params.target_channels, HighPassState{k.high_pass_a, 0, 0});
  low_pass.assign(params.target_channels, LowPassState{k.low_pass_b, 0});
}

// Mute discards the partial packet, so no buffered sample from before it is sent afterwards, and
// rearms the fade. Filter, noise floor, gate and gain state stay as they were.
void CaptureState::process(std::span<const float> block, bool muted, std::vector<lxst::AudioFrame>& out) {
  if (muted) {
    input.clear();
    resampled.clear();
    resample_position = 0.0;
    fade_remaining = fade_length;
    return;
  }
  // resample divides by target_channels, and with a packet size of 0 the loop below would not end.
  if (target_channels == 0 || packet_samples == 0) return;
  append_downmixed(block);
  resample();
  size_t taken = 0;
  while (resampled.size() - taken >= packet_samples) {
    std::vector<float> packet(resampled.begin() + static_cast<std::ptrdiff_t>(taken),
                              resampled.begin() + static_cast<std::ptrdiff_t>(taken + packet_samples));
    taken += packet_samples;
    filter(packet);
    gate_and_gain(packet);
    fade_in(packet);
    // The count has to fit the uint8_t cast. A packet that fails here or in create is dropped
    // after the filters and gains have already moved on.
    if (channels >= 1 && channels <= 64 && packet.size() % channels == 0) {
      auto frame = lxst::AudioFrame::create(std::move(packet), static_cast<uint8_t>(channels));
      if (frame) out.push_back(std::move(*frame));
    }
  }
  resampled.erase(resampled.begin(), resampled.begin() + static_cast<std::ptrdiff_t>(taken));
}

void CaptureState::append_downmixed(std::span<const float> block) {
  const size_t frames = block.size() / device_channels;
  input.reserve(input.size() + frames * target_channels);
  for (size_t f = 0; f < frames; ++f) {
    const float* x = block.data() + f * device_channels;
    if (device_channels == 1) {
      input.insert(input.end(), target_channels, x[0]);
    } else if (target_channels == 1) {
      float sum = 0.0f;
      for (size_t c = 0; c < device_channels; ++c) sum += x[c];
      input.push_back(sum / static_cast<float>(device_channels));
    } else {
      for (size_t c = 0; c < target_channels; ++c) input.push_back(c < device_channels ? x[c] : 0.0f);
    }
  }
}

void CaptureState::resample() {
  const size_t n = target_channels;
  const size_t frames = input.size() / n;
  const double step = static_cast<double>(device_rate) / std::max<uint32_t>(target_rate, 1);
  size_t j = 0;
  while (true) {
    j = static_cast<size_t>(resample_position);
    // Interpolation reads frame j + 1, so the newest frame can wait for the next block: at equal
    // rates four frames in give three out.
    if (j + 1 >= frames) break;
    const double t = resample_position - static_cast<double>(j);
    for (size_t c = 0; c < n; ++c) {
      const float x0 = input[j * n + c];
      const float x1 = input[(j + 1) * n + c];
      resampled.push_back(x0 + (x1 - x0) * static_cast<float>(t));
    }
    resample_position += step;
  }
  // When downsampling, the position can pass the end of the input. With a step of 3 and five
  // frames, outputs fall at 0 and 3 and the position reaches 6; all five frames go and 1 carries
  // over, which skips the next block's first frame.
  j = std::min(j, frames);
  input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(j * n));
  resample_position -= static_cast<double>(j);
}

// Samples are interleaved, so i % n selects the channel's own filter pair. The clamp applies to
// the output and leaves lp.state unclamped.
void CaptureState::filter(std::span<float> packet) {
  const size_t n = channels;
  for (size_t i = 0; i < packet.size(); ++i) {
    HighPassState& hp = high_pass[i % n];
    LowPassState& lp = low_pass[i % n];
    const float x = packet[i];
    const float y = hp.a * (hp.previous_output + x - hp.previous_input);
    hp.previous_input = x;
    hp.previous_output = y;
    lp.state = lp.state + lp.b * (y - lp.state);
    packet[i] = std::clamp(lp.state, -1.0f, 1.0f);
  }
}

void CaptureState::gate_and_gain(std::span<float> packet) {
  const float w = capture_rms(packet);
  const float v = noise_floor;
  const float open_threshold = std::max(2.2f * v, 0.006f);
  const float close_threshold = std::max(1.25f * v, 0.003f);
  // The floor learns from packets below the opening level, so speech does not raise it. It falls
  // by 6% of the distance per packet but rises by 0.6%, and the cap of 0.006 limits the opening
  // threshold to 0.0132.
  if (w < open_threshold) {
    noise_floor += (w - v) * (v > w ? 0.06f : 0.006f);
    noise_floor = std::clamp(noise_floor, 0.0001f, 0.006f);
  }
  const size_t frames = packet.size() / std::max<size_t>(channels, 1);
  float target = 1.0f;
  if (w >= open_threshold) {
    hold_remaining = hold_length;
  } else {
    target = hold_remaining > 0 ? 1.0f : kCaptureGateClosed;
    // Between the two thresholds the hold is not used up, so a level that hovers there does not
    // make the gate flutter.
    if (w < close_threshold) hold_remaining = hold_remaining > frames ? hold_remaining - frames : 0;
  }
  gate_gain += (target - gate_gain) * (target > gate_gain ? 0.45f : 0.06f);
  gate_gain = std::clamp(gate_gain, kCaptureGateClosed, 1.0f);
  if (std::abs(gate_gain - 1.0f) >= 0x1p-23f)
    for (float& x : packet) x *= gate_gain;

  const float w2 = capture_rms(packet);
  const bool open = target == 1.0f;
  if (open && w2 > 0.0001f) {
    // The level is measured after the gate. An RMS of 0.05 asks for a gain of 2.83, while 0.02
    // would ask for 7.1 and is capped at 3. The gain drops quickly and climbs slowly.
    const float desired = std::clamp(kCaptureAgcTarget / w2, 0.35f, 3.0f);
    agc_gain += (desired - agc_gain) * (agc_gain > desired ? 0.2f : 0.04f);
  } else {
    agc_gain += (1.0f - agc_gain) * 0.04f;
  }
  for (float& x : packet) x = std::clamp(x * agc_gain, -0.98f, 0.98f);
}

// Runs after the automatic gain, which therefore does not measure the ramp and try to make up for
// it.
void CaptureState::fade_in(std::span<float> packet) { apply_fade_in(packet, fade_remaining, fade_length); }

CaptureSink::CaptureSink(const StreamConfig& device, const CaptureParams& params,
                         base::Sender<lxst::AudioFrame> frames, const std::atomic<bool>& muted)
    : state_(device, params), frames_(std::move(frames)), muted_(muted) {}

void CaptureSink::on_block(const CapturedBlock& block) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::visit(
      [this](const auto& samples) {
        using Sample = typename std::decay_t<decltype(samples)>::value_type;
        if constexpr (std::is_same_v<std::remove_const_t<Sample>, int16_t>)
          capture_convert(samples, converted_, [](int16_t x) { return static_cast<float>(x) / 32767.0f; });
        else if constexpr (std::is_same_v<std::remove_const_t<Sample>, uint16_t>)
          capture_convert(samples, converted_,
                          [](uint16_t x) { return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f; });
        else
          capture_convert(samples, converted_, capture_finite);
      },
      block);
  finished_.clear();
  state_.process(converted_, muted_.load(std::memory_order_relaxed), finished_);
  // A full queue refuses the frame and the result is ignored, so a slow reader cannot hold up the
  // device's callback.
  for (lxst::AudioFrame& frame : finished_) (void)frames_.try_send(std::move(frame));
}

// The callback shares ownership of the sink, so the sink lives as long as the callback does. The
// stream plays before the service is told of it, and frames wait in the queue meanwhile. If the
// send fails, the local stream is destroyed on return. muted is dereferenced and must not be null.
asio::awaitable<std::expected<MicrophoneStream, std::string>> build_microphone_stream(
    std::shared_ptr<AudioHost> host, CaptureParams params, TelephonyCommandSender commands,
    const std::atomic<bool>* muted) {
  auto device = host->open_default(Direction::Capture);
  if (!device) co_return std::unexpected(device.error());
  auto config = resolve_stream_config(**device, Role::Microphone, params.target_rate);
  if (!config) co_return std::unexpected(config.error());

  auto [frame_tx, frame_rx] = base::channel<lxst::AudioFrame>(kMicrophoneFrameCapacity);
  auto sink = std::make_shared<CaptureSink>(*config, params, std::move(frame_tx), *muted);
  auto stream = (*device)->build_capture_stream(
      *config, [sink](const CapturedBlock& block) { sink->on_block(block); },
      [](const std::string& error) {
        BASE_LOG(warn, kCaptureLogTarget, "LXST microphone stream error", {"error", error});
      });
  if (!stream)
    co_return std::unexpected("Failed to build " + std::string(sample_format_name(config->format)) +
                              " microphone stream: " + stream.error());
  (void)(*stream)->play();

  lxst::telephony::TelephonyCommand attach =
      lxst::telephony::command::AttachAudioInput{std::move(frame_rx), params.profile, muted};
  auto sent = co_await commands.send(std::move(attach));
  if (!sent) co_return std::unexpected("Failed to start LXST microphone stream: " + sent.error().message());
  co_return MicrophoneStream(std::move(*stream), std::move(sink), *config);
}

}  // namespace corvanta::runtime::audio
