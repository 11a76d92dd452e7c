/*
 * Brings the microphone and speaker streams in line with each call snapshot. sync_native_audio
 * decides between tearing down, refusing, recovering and starting; start builds both streams into
 * a fresh record, while recover rebuilds just a stream that is down and whose retry time has come.
 * The record and the last failed attempt belong to the caller and are held by reference across
 * suspensions, so they must stay alive until the awaited call ends. Outcomes are emitted as
 * voice_call_update events.
 */
#include "corvanta-runtime/voice/audio/native_audio.hpp"

#include "base/log.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "lxst-core/packet.hpp"
#include "lxst-core/profile.hpp"

#include <chrono>
#include <utility>
#include <vector>

namespace corvanta::runtime::audio {

namespace {

// Stands in for a profile id that profile_from_id does not recognise.
constexpr uint32_t kNativeAudioDefaultProfile = 0x40;

// The profiles that do not carry Opus.
bool native_audio_bandwidth_profile(uint32_t profile) { return profile == 0x10 || profile == 0x20 || profile == 0x30; }

std::string native_audio_join(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += "; ";
    out += t;
  }
  return out;
}

std::string native_audio_profile_name(uint32_t profile) { return voice::profile_key(profile).get<std::string>(); }

}  // namespace

NativeAudio::NativeAudio(std::shared_ptr<AudioHost> host, asio::any_io_executor executor,
                         std::shared_ptr<EventEmitter> emitter, std::shared_ptr<const base::Clock> clock)
    : host_(std::move(host)), executor_(std::move(executor)), emitter_(std::move(emitter)), clock_(std::move(clock)) {}

asio::awaitable<void> NativeAudio::sync_native_audio(lxst::telephony::CallSnapshot snapshot,
                                                     std::optional<voice::NativeAudio>& audio,
                                                     std::optional<voice::FailedAudioAttempt>& last_failed,
                                                     voice::TelephonySender commands) {
  // Any other status also forgets the failed attempt, so the same link and profile may be tried
  // again once the call is established.
  if (snapshot.status != static_cast<int32_t>(kCallEstablished)) {
    co_await teardown_native_audio(audio, commands);
    last_failed.reset();
    co_return;
  }
  // Settled before the comparisons below, so an unknown id and a plain 0x40 match the same record
  // and the same failed attempt.
  const uint32_t profile = lxst::profile_from_id(snapshot.profile) ? snapshot.profile : kNativeAudioDefaultProfile;
  if (native_audio_bandwidth_profile(profile)) {
    emit_error("Only Opus LXST voice profiles are supported by the live audio bridge");
    co_return;
  }
  // Nothing has changed for this call, so running streams are left alone and at most a failed one
  // is retried.
  if (audio && audio->link_id == snapshot.link_id && audio->profile == profile) {
    co_await recover(*audio, std::move(commands));
    co_return;
  }
  // An empty `last_failed` equals no attempt, so this stops just a repeat of the recorded link and
  // profile; a new link or another profile goes on to start.
  if (last_failed == voice::FailedAudioAttempt{snapshot.link_id, profile}) co_return;
  // The old streams go before new ones are built, so their detach commands are queued ahead of the
  // new attach commands.
  co_await teardown_native_audio(audio, commands);
  // The dereference relies on the checks above: the profile is a known one and not one of the
  // three refused.
  co_await start(*voice::stream_shape(snapshot.link_id, profile), audio, last_failed, std::move(commands));
}

asio::awaitable<std::expected<std::unique_ptr<voice::AudioStream>, std::string>> NativeAudio::build_microphone_stream(
    voice::StreamShape shape, voice::TelephonySender commands) {
  const CaptureParams params{shape.channels, shape.frame_samples, shape.rate, shape.profile};
  // Passes the address of the mute flag and not its value, so a later change can reach a stream
  // that is already built.
  auto built = co_await audio::build_microphone_stream(host_, params, std::move(commands), &voice::microphone_muted);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return std::make_unique<LiveMicrophone>(std::move(*built));
}

asio::awaitable<std::expected<voice::SpeakerOutput, std::string>> NativeAudio::build_speaker_stream(
    voice::StreamShape shape, bool, voice::TelephonySender commands) {
  auto built = co_await audio::build_speaker_stream(host_, shape.rate, std::move(commands), executor_);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Taken before the stream is moved into LiveSpeaker; afterwards `*built` is a moved-from object.
  base::TaskHandle feeder = built->feeder();
  co_return voice::SpeakerOutput{std::make_unique<LiveSpeaker>(std::move(*built)), std::move(feeder)};
}

asio::awaitable<void> NativeAudio::start(voice::StreamShape shape, std::optional<voice::NativeAudio>& audio,
                                         std::optional<voice::FailedAudioAttempt>& last_failed,
                                         voice::TelephonySender commands) {
  // Clears a mute left from earlier audio before the new microphone exists. recover has no such
  // step, so retrying a stream does not unmute the user.
  voice::microphone_muted.store(false, std::memory_order_relaxed);
  voice::NativeAudio record;
  record.link_id = shape.link_id;
  record.profile = shape.profile;
  // Read once, ahead of the builds, so both retry times count from the start of the attempt
  // however long a build takes.
  const base::MonoInstant now = clock_->now_mono();
  auto microphone = co_await build_microphone_stream(shape, commands);
  if (microphone) {
    record.microphone = std::move(*microphone);
    record.microphone_running = true;
  } else {
    // A failed microphone does not end the start: the speaker is still tried, and the text is kept
    // for the event.
    record.warnings.push_back(microphone.error());
    record.microphone_failures = 1;
    record.microphone_retry_at = now + std::chrono::milliseconds(750);
  }
  auto speaker = co_await build_speaker_stream(shape, false, commands);
  if (speaker) {
    record.speaker = std::move(*speaker);
    record.speaker_running = true;
  } else {
    record.warnings.push_back(speaker.error());
    record.speaker_failures = 1;
    record.speaker_retry_at = now + std::chrono::milliseconds(750);
  }
  if (!record.running()) {
    last_failed = voice::FailedAudioAttempt{shape.link_id, shape.profile};
    // Joined before the record is moved away, because its warnings go with it.
    const std::string texts =
        record.warnings.empty() ? "no native audio streams could be started" : native_audio_join(record.warnings);
    voice::drop_native_audio(std::move(record));
    emit_error("Failed to start LXST audio: " + texts);
    co_return;
  }
  // From here on the values are read from `*audio`, since `record` has been moved from.
  audio = std::move(record);
  last_failed.reset();
  BASE_LOG(info, voice::kVoiceLogTarget, "started LXST native audio", {"link_id", base::to_hex(shape.link_id)},
           {"profile", native_audio_profile_name(shape.profile)}, {"microphone", audio->microphone_running},
           {"speaker", audio->speaker_running});
  emit_state(*audio, "started");
}

asio::awaitable<void> NativeAudio::recover(voice::NativeAudio& audio, voice::TelephonySender commands) {
  const base::MonoInstant now = clock_->now_mono();
  const auto shape = *voice::stream_shape(audio.link_id, audio.profile);
  bool rebuilt = false;
  // A stream without a retry time is not tried, and one whose time lies ahead waits for a later
  // sync; no timer is set here.
  if (!audio.microphone_running && audio.microphone_retry_at && now >= *audio.microphone_retry_at) {
    auto microphone = co_await build_microphone_stream(shape, commands);
    rebuilt |= retried(audio, voice::AudioStreamKind::Microphone, microphone, audio.microphone);
  }
  if (!audio.speaker_running && audio.speaker_retry_at && now >= *audio.speaker_retry_at) {
    // A rebuilt speaker replaces the old stream; its feeder ended when the service dropped its
    // frame sender.
    auto speaker = co_await build_speaker_stream(shape, false, commands);
    rebuilt |= retried(audio, voice::AudioStreamKind::Speaker, speaker, audio.speaker);
  }
  // Retries that fail are logged but emit no event.
  if (!rebuilt) co_return;
  // While one stream is still down the whole list stays, including the text of the stream that has
  // just come back.
  if (audio.microphone_running && audio.speaker_running) audio.warnings.clear();
  emit_state(audio, "recovered");
}

// `Stream` is a pointer to an AudioStream for the microphone and a SpeakerOutput for the speaker.
// Only recover uses the template, so it can be defined here and not in the header.
template <typename Stream>
bool NativeAudio::retried(voice::NativeAudio& audio, voice::AudioStreamKind kind,
                          std::expected<Stream, std::string>& built, Stream& slot) {
  const bool microphone = kind == voice::AudioStreamKind::Microphone;
  const std::string link_hex = base::to_hex(audio.link_id);
  const std::string profile = native_audio_profile_name(audio.profile);
  if (!built) {
    BASE_LOG(warn, voice::kVoiceLogTarget,
             microphone ? "LXST microphone recovery failed" : "LXST speaker recovery failed", {"link_id", link_hex},
             {"profile", profile}, {"error", built.error()});
    // Reads the clock afresh, so the next delay counts from the end of the failed build.
    voice::schedule_stream_retry(audio, kind, clock_->now_mono());
    return false;
  }
  // Replaces the dead stream. The failure count and retry time are cleared with it, so an old run
  // of failures does not weigh on the next one.
  slot = std::move(*built);
  (microphone ? audio.microphone_running : audio.speaker_running) = true;
  (microphone ? audio.microphone_failures : audio.speaker_failures) = 0;
  (microphone ? audio.microphone_retry_at : audio.speaker_retry_at).reset();
  BASE_LOG(info, voice::kVoiceLogTarget,
           microphone ? "recovered LXST microphone stream" : "recovered LXST speaker stream", {"link_id", link_hex},
           {"profile", profile});
  return true;
}

void NativeAudio::emit_state(const voice::NativeAudio& audio, std::string_view state) {
  emitter_->emit("voice_call_update", voice::audio_state_payload(state, audio, audio.warnings));
}

void NativeAudio::emit_error(std::string message) {
  emitter_->emit("voice_call_update", voice::error_payload(message));
}

}  // namespace corvanta::runtime::audio
