/*
 * Holds the parts of call audio that do not depend on a sound device: frame sizes, retry delays,
 * bounded waiting for a task, and an orderly teardown. Teardown empties the caller's record,
 * detaches the running streams through the telephony command channel and then drops them. The
 * microphone switch is shared by the whole process and is cleared at the end of a teardown.
 */
#include "corvanta-runtime/voice/native_audio_port.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "lxst-core/profile.hpp"

namespace corvanta::runtime::voice {

std::atomic<bool> microphone_muted{false};

// Multiplies before dividing, so no samples are lost to rounding the rate: 44100 Hz with 20 ms
// frames would give 882 samples per channel.
std::optional<StreamShape> stream_shape(const base::Hash16& link_id, uint32_t profile) {
  const auto known = lxst::profile_from_id(profile);
  if (!known) return std::nullopt;
  StreamShape shape;
  shape.link_id = link_id;
  shape.profile = profile;
  shape.rate = lxst::profile_audio_rate(*known);
  shape.frame_ms = lxst::profile_frame_ms(*known);
  shape.channels = lxst::profile_channels(*known);
  shape.frame_samples = shape.rate * shape.frame_ms / 1000;
  return shape;
}

void schedule_stream_retry(NativeAudio& audio, AudioStreamKind kind, base::MonoInstant now) {
  auto& failures = kind == AudioStreamKind::Microphone ? audio.microphone_failures : audio.speaker_failures;
  auto& retry_at = kind == AudioStreamKind::Microphone ? audio.microphone_retry_at : audio.speaker_retry_at;
  const uint32_t before = failures;
  if (failures < std::numeric_limits<uint32_t>::max()) ++failures;
  // Uses the count from before this failure: the first waits 0.75 s, then 1.5, 3 and 6 s; from the
  // fifth on, 750 ms * 16 = 12 s is cut to 10 s. Capping the shift at 4 keeps it valid however
  // high the count climbs.
  const auto delay = std::chrono::milliseconds(750) * (1 << std::min<uint32_t>(before, 4));
  retry_at = now + std::min<base::MonoDuration>(delay, std::chrono::seconds(10));
}

asio::awaitable<void> await_voice_shutdown(base::TimerSource& timers, base::TaskHandle task) {
  using namespace asio::experimental::awaitable_operators;
  auto joined = task.join();
  auto expiry = timers.sleep_for(std::chrono::seconds(2));
  auto first = std::move(joined) || std::move(expiry);
  auto outcome = co_await std::move(first);
  // Index 1 means the timer won the race; index 0 means the task ended by itself and needs no
  // abort.
  if (outcome.index() == 1) task.abort();
}

void drop_native_audio(NativeAudio audio) {
  audio.speaker.feeder.abort();
  audio.warnings.clear();
  audio.microphone.reset();
  audio.speaker.stream.reset();
}

asio::awaitable<void> NativeAudioPort::teardown_native_audio(std::optional<NativeAudio>& audio,
                                                             TelephonySender commands) {
  // The record is taken out before the first co_await, so whoever looks at it while the sends are
  // pending already finds no audio.
  std::optional<NativeAudio> taken = std::exchange(audio, std::nullopt);
  if (taken) {
    // A failed send only means the service is gone, and its attachments with it.
    if (taken->microphone_running) {
      lxst::telephony::TelephonyCommand detach = lxst::telephony::command::DetachAudioInput{};
      (void)co_await commands.send(std::move(detach));
    }
    if (taken->speaker_running) {
      lxst::telephony::TelephonyCommand detach = lxst::telephony::command::DetachAudioOutput{};
      (void)co_await commands.send(std::move(detach));
    }
    drop_native_audio(std::move(*taken));
  }
  microphone_muted.store(false, std::memory_order_relaxed);
}

}  // namespace corvanta::runtime::voice
