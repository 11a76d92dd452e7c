/*
 * Runs one loop that waits for a telephony event, a speakerphone request or a timer tick and
 * finishes handling it before it waits again, so the handlers share the current call, its audio
 * and the refused links without locks. An incoming call is either rung or refused, and a refused
 * link is remembered so that its snapshots and its end are not reported. Snapshots drive the
 * audio: each one for a call that was not refused adapts the profile, then syncs the native
 * streams or takes them down. Teardown runs once more when the loop ends.
 */
#include "corvanta-runtime/voice/call_thread.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/sync/select.hpp"
#include "corvanta-runtime/display_names.hpp"
#include "corvanta-runtime/voice/adaptation.hpp"
#include "corvanta-runtime/voice/call_gate.hpp"
#include "corvanta-runtime/voice/contacts_notice.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "lxst-core/packet.hpp"

namespace corvanta::runtime::voice {
namespace {

namespace tel = lxst::telephony;
constexpr int32_t kEstablished = static_cast<int32_t>(lxst::CallStatus::Established);
constexpr uint32_t kMediumProfile = 0x40;

// A handler may keep a reference into a field across a co_await, as restart_audio_in_place does
// with audio_, because run() awaits each handler to its end. Spawning a handler beside the loop
// would break that.
class VoiceThread {
 public:
  explicit VoiceThread(VoiceThreadInputs inputs)
      : state_(std::move(inputs.state)),
        commands_(std::move(inputs.commands)),
        events_(std::move(inputs.events)),
        controls_(std::move(inputs.audio_controls)),
        port_(std::move(inputs.audio)) {}

  asio::awaitable<void> run();

 private:
  // False once the loop must end.
  asio::awaitable<bool> on_event(tel::TelephonyEvent event);
  asio::awaitable<void> on_incoming(const tel::event::IncomingCall& incoming);
  asio::awaitable<void> ring(const tel::event::IncomingCall& incoming);
  asio::awaitable<void> refuse(const tel::event::IncomingCall& incoming, const IncomingCallDecision& decision);
  asio::awaitable<void> on_call_ended(const tel::event::CallEnded& ended);
  asio::awaitable<void> on_snapshot(tel::CallSnapshot snapshot);
  asio::awaitable<void> on_speakerphone(bool speakerphone);
  asio::awaitable<void> restart_audio_in_place(bool speakerphone);
  asio::awaitable<void> adapt();
  asio::awaitable<void> sync_audio();
  asio::awaitable<void> teardown();
  void emit_snapshot() const;

  std::shared_ptr<RuntimeState> state_;
  TelephonySender commands_;
  base::Receiver<tel::TelephonyEvent> events_;
  base::Receiver<bool> controls_;
  std::shared_ptr<NativeAudioPort> port_;

  // Links that refuse() turned down. An entry stays until CallEnded arrives for its link.
  std::unordered_set<base::Hash16, base::ArrayHash> rejected_links_;
  // The latest snapshot, empty until the first one arrives and again after a reported call ends.
  // It decides whether the loop ticks or idles.
  std::optional<tel::CallSnapshot> call_;
  std::optional<NativeAudio> audio_;
  // Carried from one sync_audio call to the next. It is cleared when a reported call ends, when a
  // profile switch takes the streams down and when a speakerphone request starts missing audio, so
  // that those begin afresh.
  std::optional<FailedAudioAttempt> last_failed_;
  ProfileAdaptationState adaptation_;
};

asio::awaitable<void> VoiceThread::run() {
  auto& timers = state_->timers;
  // Makes the first tick due at once when a call appears. After an idle stretch this value lies in
  // the past, with the same result.
  base::MonoInstant next_tick = timers.now();
  bool controls_open = true;
  for (;;) {
    // Index 0 is an event, 1 a speakerphone request, 2 the timer. An empty optional in 0 or 1
    // means that the channel has closed.
    std::variant<std::optional<tel::TelephonyEvent>, std::optional<bool>, std::monostate> next;
    // The tick only keeps a call's audio in step: without a call the thread sleeps until an event.
    const base::MonoInstant wake = call_ ? next_tick : timers.now() + kVoiceIdleWait;
    if (controls_open) {
      auto chosen = base::select(base::recv_from(events_), base::recv_from(controls_), base::at_deadline(timers, wake));
      next = co_await std::move(chosen);
    } else {
      // A closed control channel has to leave the select, because it would be ready at once each
      // time and the loop would spin. The deadline is then alternative 1 here, so it is moved to
      // index 2 to match the three-way case.
      auto chosen = base::select(base::recv_from(events_), base::at_deadline(timers, wake));
      auto picked = co_await std::move(chosen);
      if (picked.index() == 0)
        next.emplace<0>(std::move(std::get<0>(picked)));
      else
        next.emplace<2>();
    }
    if (next.index() == 0) {
      auto& event = std::get<0>(next);
      if (!event) break;
      if (!co_await on_event(std::move(*event))) break;
    } else if (next.index() == 1) {
      const auto& request = std::get<1>(next);
      if (!request) {
        controls_open = false;  // nobody restarts the speaker any more; the calls go on
        continue;
      }
      co_await on_speakerphone(*request);
    } else {
      // Ticks missed while the loop was busy are skipped, not caught up.
      next_tick += kVoiceTickPeriod;
      // With a tick due at 3000 ms and the loop getting here at 5200, the line above gives 4500,
      // which has passed, so the next tick becomes 6700.
      if (const auto now = timers.now(); next_tick <= now) next_tick = now + kVoiceTickPeriod;
      if (call_) co_await sync_audio();
    }
  }
  // Covers an event stream that ends without ServiceStopped. After ServiceStopped, on_event has
  // already torn the audio down and this is a second call.
  co_await teardown();
}

asio::awaitable<bool> VoiceThread::on_event(tel::TelephonyEvent event) {
  if (auto* dial = std::get_if<tel::event::DialStarted>(&event)) {
    emit_call_update(*state_, outgoing_pending_payload(dial->destination));
    emit_voice_log(*state_, "Resolving LXST call path", call_ids_text(dial->destination));
  } else if (auto* requested = std::get_if<tel::event::DialLinkRequested>(&event)) {
    emit_call_update(*state_, outgoing_payload(requested->link_id, requested->destination));
    emit_voice_log(*state_, "LXST call link requested", call_ids_text(requested->destination, requested->link_id));
  } else if (auto* failed = std::get_if<tel::event::DialFailed>(&event)) {
    emit_call_update(*state_, outgoing_failed_payload(failed->destination, failed->reason));
    emit_voice_log(*state_, "LXST call failed", call_ids_text(failed->destination) + " " + failed->reason);
  } else if (auto* incoming = std::get_if<tel::event::IncomingCall>(&event)) {
    co_await on_incoming(*incoming);
  } else if (auto* ended = std::get_if<tel::event::CallEnded>(&event)) {
    co_await on_call_ended(*ended);
  } else if (std::holds_alternative<tel::event::AudioSent>(event)) {
    if (call_) co_await adapt();
  } else if (auto* input = std::get_if<tel::event::AudioInputAttached>(&event)) {
    emit_call_update(*state_, audio_slot_payload("mic_started", input->link_id, input->profile, std::nullopt));
  } else if (auto* input_gone = std::get_if<tel::event::AudioInputDetached>(&event)) {
    emit_call_update(*state_, audio_slot_payload("mic_stopped", input_gone->link_id, input_gone->profile,
                                                 detach_reason_text(input_gone->reason, false)));
  } else if (auto* output = std::get_if<tel::event::AudioOutputAttached>(&event)) {
    emit_call_update(*state_, audio_slot_payload("speaker_started", output->link_id, output->profile, std::nullopt));
  } else if (auto* output_gone = std::get_if<tel::event::AudioOutputDetached>(&event)) {
    emit_call_update(*state_, audio_slot_payload("speaker_stopped", output_gone->link_id, output_gone->profile,
                                                 detach_reason_text(output_gone->reason, true)));
  } else if (auto* stats = std::get_if<tel::event::AudioOutputStats>(&event)) {
    // The drops are counted before adapt() so that its decision includes this report.
    adaptation_.heard(stats->link_id);
    adaptation_.add_dropped(stats->link_id, stats->dropped);
    if (call_) co_await adapt();
    emit_call_update(*state_, speaker_frames_payload(*stats));
  } else if (auto* changed = std::get_if<tel::event::CallStateChanged>(&event)) {
    co_await on_snapshot(changed->snapshot);
  } else if (auto* error = std::get_if<lxst::ServiceError>(&event)) {
    emit_call_update(*state_, error_payload(error->message));
    emit_voice_log(*state_, "LXST voice error", error->message);
  } else if (std::holds_alternative<tel::event::ServiceStopped>(event)) {
    co_await teardown();
    emit_call_update(*state_, service_payload(false));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> VoiceThread::on_incoming(const tel::event::IncomingCall& incoming) {
  // No other event is taken while the decision is pending, so if the caller gives up meanwhile,
  // CallEnded is handled after the ring or the refusal, not before it.
  auto decision = co_await decide_incoming_call(state_, incoming.caller);
  if (decision.allowed)
    co_await ring(incoming);
  else
    co_await refuse(incoming, decision);
}

asio::awaitable<void> VoiceThread::ring(const tel::event::IncomingCall& incoming) {
  auto payload = incoming_payload(incoming.link_id, incoming.caller);
  if (!state_->app_foreground->load() && state_->notifications_enabled.load()) {
    const std::string lxmf_hex = base::to_hex(lxmf_hash_of(incoming.caller));
    const std::string link_hex = base::to_hex(incoming.link_id);
    auto ids = co_await active_identity_hashes_async(state_);
    // The hex address stays as the name when there is no active identity to resolve names with.
    std::string name = lxmf_hex;
    if (ids && !ids->identity_hash.empty()) {
      auto resolving = resolve_display_name_async(state_, lxmf_hex, ids->identity_hash);
      name = co_await std::move(resolving);
    }
    // Tag and id both come from the link id, so the same link gives the same pair again.
    state_->notifier->show(DesktopNotification{.title = "Incoming call from " + name,
                                               .body = "Tap to open Corvanta",
                                               .tag = "lxst:" + link_hex,
                                               .id = call_notification_id(link_hex),
                                               .kind = kCallNotificationKind});
  }
  state_->emitter->emit("voice_incoming_call", payload);
  emit_call_update(*state_, std::move(payload));
  emit_voice_log(*state_, "Incoming LXST call", call_ids_text(incoming.caller, incoming.link_id));
}

asio::awaitable<void> VoiceThread::refuse(const tel::event::IncomingCall& incoming,
                                          const IncomingCallDecision& decision) {
  // on_snapshot and on_call_ended recognise the refused call by this entry alone, so it must be in
  // place before the loop takes another event.
  rejected_links_.insert(incoming.link_id);
  BASE_LOG(info, kVoiceLogTarget, "silently rejecting LXST incoming call", {"link_id", base::to_hex(incoming.link_id)},
           {"remote_identity", base::to_hex(incoming.caller)}, {"reason", decision.reason},
           {"rejected_attempts", decision.rejected_attempts});
  if (decision.counted) {
    std::optional<rns::identity::PublicKey> key;
    if (decision.announce_found) key = decision.public_key;
    // Posted as a separate job because the notice takes the LXMF mutex and builds a message, which
    // would delay the hang-up. The lambda owns its copies and a shared pointer to the state, so it
    // can outlive this object.
    asio::post(state_->executor, [lxmf = decision.caller_lxmf_hex, state = state_, caller = incoming.caller, key] {
      send_contacts_only_notice(lxmf, state, caller, key);
    });
  }
  // The caller may have given up already: then there is nothing to end, and nothing to report.
  tel::TelephonyCommand hangup = tel::command::Hangup{.silent = false, .ended_is_done = true};
  auto sent = co_await commands_.send(std::move(hangup));
  if (!sent) {
    BASE_LOG(warn, kVoiceLogTarget, "failed to hang up rejected LXST incoming call",
             {"error", "LXST voice service is not accepting commands"});
  }
  if (decision.spam) {
    auto blackholing = blackhole_caller(state_, incoming.caller, rns::transport::BlackholeReason::RateLimit,
                                        "LXST call spam guard");
    // The entry for this identity is dropped only if blackhole_caller reports success.
    if (co_await std::move(blackholing)) drop_hash_text_entry(*state_, incoming.caller);
  }
}

asio::awaitable<void> VoiceThread::on_call_ended(const tel::event::CallEnded& ended) {
  // Erasing both tests for the link and forgets it, so a refused call ends here without touching
  // the audio or the interface.
  if (rejected_links_.erase(ended.link_id) > 0) co_return;
  co_await teardown();
  adaptation_.reset();
  call_.reset();
  last_failed_.reset();
  emit_call_update(*state_, terminated_payload(ended.link_id, ended.reason));
  emit_voice_log(*state_, "LXST call ended", call_ended_details(ended.link_id, ended.reason));
}

asio::awaitable<void> VoiceThread::on_snapshot(tel::CallSnapshot snapshot) {
  call_ = snapshot;
  if (snapshot.status >= 0 && rejected_links_.contains(snapshot.link_id)) co_return;
  // Runs before the check below, which reads the pending profile that adapting may have changed.
  co_await adapt();
  // An unknown profile id counts as 0x40, so a pending switch to 0x40 is then taken as finished.
  const uint32_t shown = lxst::profile_from_id(snapshot.profile) ? snapshot.profile : kMediumProfile;
  // Holds while an established call on the tracked link still shows a profile other than the
  // pending one. Once a snapshot shows the pending profile, the last test fails and sync_audio
  // takes over again.
  if (snapshot.status == kEstablished && adaptation_.tracking && adaptation_.link_id == snapshot.link_id &&
      adaptation_.pending != kNoVoiceProfile && adaptation_.pending != shown) {
    // The switch is on its way: the audio starts again once the call runs on the new profile.
    co_await teardown();
    last_failed_.reset();
  } else {
    co_await sync_audio();
  }
  emit_snapshot();
}

asio::awaitable<void> VoiceThread::on_speakerphone(bool speakerphone) {
  // A request outside an established call is dropped, not kept for later.
  if (!call_ || call_->status != kEstablished) co_return;
  if (!audio_) {
    last_failed_.reset();
    co_await sync_audio();
  } else {
    co_await restart_audio_in_place(speakerphone);
  }
  emit_snapshot();
}

asio::awaitable<void> VoiceThread::restart_audio_in_place(bool speakerphone) {
  auto& audio = *audio_;
  const bool microphone_was = audio.microphone_running;
  const bool speaker_was = audio.speaker_running;
  // The service is told to detach each running stream before the stream itself is destroyed. The
  // send results are ignored, since the local streams must come down even if the service takes no
  // more commands.
  if (microphone_was) {
    tel::TelephonyCommand detach = tel::command::DetachAudioInput{};
    (void)co_await commands_.send(std::move(detach));
  }
  if (speaker_was) {
    tel::TelephonyCommand detach = tel::command::DetachAudioOutput{};
    (void)co_await commands_.send(std::move(detach));
  }
  // The feeder task is taken out and awaited before the speaker stream is reset, so that it gets
  // to finish while the stream still exists.
  auto feeder = std::exchange(audio.speaker.feeder, base::TaskHandle{});
  co_await await_voice_shutdown(state_->timers, std::move(feeder));
  audio.speaker.stream.reset();
  audio.microphone.reset();
  audio.microphone_running = false;
  audio.speaker_running = false;

  std::vector<std::string> errors;
  const auto shape = stream_shape(audio.link_id, audio.profile);
  // Without a port or a shape nothing is built and errors stays empty; a stream that ran before is
  // then reported as failed, without details.
  if (port_ && shape) {
    auto microphone = co_await port_->build_microphone_stream(*shape, commands_);
    if (microphone) {
      audio.microphone = std::move(*microphone);
      audio.microphone_running = true;
      audio.microphone_failures = 0;
    } else {
      errors.push_back(microphone.error());
      // One failed stream does not keep the other from being built; it is scheduled for a later
      // try.
      schedule_stream_retry(audio, AudioStreamKind::Microphone, state_->clock->now_mono());
    }
    auto speaker = co_await port_->build_speaker_stream(*shape, speakerphone, commands_);
    if (speaker) {
      audio.speaker = std::move(*speaker);
      audio.speaker_running = true;
      audio.speaker_failures = 0;
    } else {
      errors.push_back(speaker.error());
      schedule_stream_retry(audio, AudioStreamKind::Speaker, state_->clock->now_mono());
    }
  }
  audio.warnings.insert(audio.warnings.end(), errors.begin(), errors.end());
  // Only a stream that ran before and does not run now makes this a failure. If the microphone was
  // already down and fails again while the speaker comes back, the state is "restarted" and the
  // error appears among the warnings.
  if ((microphone_was && !audio.microphone_running) || (speaker_was && !audio.speaker_running)) {
    std::string joined;
    for (const auto& error : errors) joined += (joined.empty() ? "" : "; ") + error;
    const std::string message =
        joined.empty() ? "Failed to restart LXST audio route" : "Failed to restart LXST audio route: " + joined;
    emit_call_update(*state_, audio_state_payload("speaker_restart_failed", audio, {message}, speakerphone));
  } else {
    emit_call_update(*state_, audio_state_payload("restarted", audio, audio.warnings, speakerphone));
  }
}

asio::awaitable<void> VoiceThread::adapt() {
  if (!call_) co_return;
  co_await adapt_voice_profile(*state_, commands_, *call_, adaptation_);
}

asio::awaitable<void> VoiceThread::sync_audio() {
  if (!port_ || !call_) co_return;
  co_await port_->sync_native_audio(*call_, audio_, last_failed_, commands_);
}

asio::awaitable<void> VoiceThread::teardown() {
  if (port_) {
    co_await port_->teardown_native_audio(audio_, commands_);
  } else {
    // With no port to do it, the audio state is cleared here, and the shared mute flag goes back
    // to off so that it does not carry over to the next call.
    audio_.reset();
    microphone_muted.store(false, std::memory_order_relaxed);
  }
}

void VoiceThread::emit_snapshot() const {
  // Shows the audio as it stands, so handlers call this after they have changed the streams.
  if (call_) emit_call_update(*state_, snapshot_payload(*call_, audio_));
}

}  // namespace

uint32_t call_notification_id(std::string_view link_hex) {
  // A 32-bit FNV-1a hash of the text, folded into the range 3000000 to 3999999. A hash of
  // 2166136261 is halved to 1083068130, leaves 68130 after the modulo and gives 3068130. Two links
  // can share an id, as there are only a million.
  uint32_t hash = 2166136261u;
  for (unsigned char c : link_hex) {
    hash ^= c;
    hash *= 16777619u;
  }
  return 3'000'000u + (hash >> 1) % 1'000'000u;
}

asio::awaitable<void> run_voice_thread(VoiceThreadInputs inputs) {
  // The object lives in this coroutine's frame and so outlasts run(), whose coroutines reach it
  // through their this pointer.
  VoiceThread thread(std::move(inputs));
  co_await thread.run();
}

}  // namespace corvanta::runtime::voice
