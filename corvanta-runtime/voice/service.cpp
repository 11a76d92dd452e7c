/*
 * Starts, stops and addresses the one voice service of a runtime. A start takes the transport
 * inbox and a clone of the active identity, launches the telephony service and then the voice
 * thread that consumes its events, and publishes a handle in the runtime state. Commands and
 * speaker controls travel through channels in that handle, so a request reports whether it was
 * accepted, not what came of it. Starts and stops take turns on voice_service_lock, while the
 * handle slot has its own mutex for short reads and swaps.
 */
#include "corvanta-runtime/voice/service.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "corvanta-runtime/voice/call_thread.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "lxst-telephony/service/service.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::runtime::voice {
namespace {

namespace tel = lxst::telephony;
constexpr std::string_view kNotRunning = "LXST voice service is not running";

// Null when no service is stored and also when the stored sender is of another type, so callers
// need a single check.
std::shared_ptr<VoiceServiceHandle> running_handle(const RuntimeState& state) {
  return std::dynamic_pointer_cast<VoiceServiceHandle>(voice_service_handle(state));
}

// Falls back to default settings and so never returns null. The result is an immutable shared
// object: replacing the settings later does not change it under a start in progress.
std::shared_ptr<const VoiceServiceSettings> voice_settings_of(RuntimeState& state) {
  std::lock_guard lock(state.voice_settings.mutex);
  if (state.voice_settings.value) return state.voice_settings.value;
  return std::make_shared<const VoiceServiceSettings>();
}

// Expects the caller to hold voice_service_lock. A service that is already there counts as success
// and emits nothing. The preconditions are checked before anything is launched, so a missing inbox
// or identity leaves nothing to undo.
std::expected<void, std::string> start_locked(const std::shared_ptr<RuntimeState>& state) {
  if (voice_service_handle(*state)) return {};
  std::optional<rns::transport::TransportInbox> inbox = running_transport_inbox(*state);
  if (!inbox) return std::unexpected("RNS is not initialized");
  std::optional<rns::identity::Identity> identity;
  {
    std::lock_guard lock(state->lxmf.mutex);
    // Cloned under the LXMF mutex because the service takes ownership of its identity; the lock is
    // gone again before the service starts.
    if (state->lxmf.value) identity = rns::identity::clone_identity(state->lxmf.value->identity);
  }
  if (!identity) return std::unexpected("Active identity is unavailable");
  const auto settings = voice_settings_of(*state);
  auto telephony = tel::start_telephony_service(
      tel::TelephonyStart{std::move(*inbox), std::move(*identity), state->clock, &state->timers, state->executor,
                          settings->telephony});
  if (!telephony) return std::unexpected("Failed to register LXST telephony destination: " + telephony.error().message());
  auto [controls_tx, controls_rx] = base::channel<bool>(kAudioControlCapacity);
  // The command sender is copied here, since the handle takes the original by move further down.
  // The order of these two steps matters.
  VoiceThreadInputs inputs{state, telephony->commands, std::move(telephony->events), std::move(controls_rx),
                           settings->audio};
  auto thread = base::spawn(state->executor, run_voice_thread(std::move(inputs)), "voice thread");
  auto handle = std::make_shared<VoiceServiceHandle>(std::move(telephony->commands), std::move(controls_tx),
                                                     std::move(telephony->task), std::move(thread));
  {
    std::lock_guard lock(state->voice.mutex);
    if (state->voice.value) return {};  // another start got there first; ours closes with its handle
    state->voice.value = std::move(handle);
  }
  // Reached only by the start that stored its handle, and after the mutex is released, so the
  // event code does not run under that lock.
  emit_call_update(*state, service_payload(true));
  emit_voice_log(*state, "LXST voice service started", "");
  return {};
}

}  // namespace

// True means the command channel took the request, not that an announce has gone out.
asio::awaitable<bool> VoiceServiceHandle::request_announce() {
  tel::TelephonyCommand announce = tel::command::Announce{};
  auto sent = co_await commands.send(std::move(announce));
  co_return sent.has_value();
}

// Swaps in a new object instead of editing the old one. Here the settings are read when a service
// starts, so a change shows at the next start.
void set_voice_service_settings(RuntimeState& state, VoiceServiceSettings settings) {
  std::lock_guard lock(state.voice_settings.mutex);
  state.voice_settings.value = std::make_shared<const VoiceServiceSettings>(std::move(settings));
}

asio::awaitable<std::expected<void, std::string>> start_voice_service(std::shared_ptr<RuntimeState> state) {
  // The guard lives until the coroutine ends, which covers the whole of start_locked.
  auto turn = co_await state->voice_service_lock.lock();
  co_return start_locked(state);
}

// Shuts down in a fixed order: empty the slot, ask the service to stop, wait for both tasks, then
// report. With no service running it still clears the microphone switch and emits the stopped
// events.
asio::awaitable<void> stop_voice_service(std::shared_ptr<RuntimeState> state) {
  auto turn = co_await state->voice_service_lock.lock();
  std::shared_ptr<VoiceCommandSender> taken;
  {
    std::lock_guard lock(state->voice.mutex);
    // Emptying the slot first makes new commands fail with "not running" at once, instead of
    // queueing behind the stop.
    taken = std::exchange(state->voice.value, nullptr);
  }
  if (auto handle = std::dynamic_pointer_cast<VoiceServiceHandle>(taken)) {
    tel::TelephonyCommand stop = tel::command::Stop{};
    (void)co_await handle->commands.send(std::move(stop));
    // The voice thread is waited for before the telephony task. Each wait has its own limit of 2
    // s, so the two together can take up to 4 s.
    co_await await_voice_shutdown(state->timers, handle->voice_thread);
    co_await await_voice_shutdown(state->timers, handle->telephony_task);
  }
  taken.reset();
  microphone_muted.store(false, std::memory_order_relaxed);
  emit_call_update(*state, service_payload(false));
  emit_voice_log(*state, "LXST voice service stopped", "");
}

// The first look is a shortcut without the lock. Two callers may both pass it, but start_locked
// checks again once they have their turn, so the second finds the service running.
asio::awaitable<std::expected<void, std::string>> ensure_voice_service(std::shared_ptr<RuntimeState> state) {
  if (voice_service_handle(*state)) co_return std::expected<void, std::string>{};
  auto started = start_voice_service(state);
  co_return co_await std::move(started);
}

asio::awaitable<std::expected<void, std::string>> send_voice_command(std::shared_ptr<RuntimeState> state,
                                                                     tel::TelephonyCommand command) {
  // The shared pointer keeps the handle and its channel alive across the send, even if a stop
  // empties the slot meanwhile.
  auto handle = running_handle(*state);
  if (!handle) co_return std::unexpected(std::string(kNotRunning));
  auto sent = co_await handle->commands.send(std::move(command));
  if (!sent) co_return std::unexpected(std::string("LXST voice service is not accepting commands"));
  co_return std::expected<void, std::string>{};
}

// Having no service is a success here, marked by "running":false, because there is no call left to
// end. With a service, "ok" says that the hangup was accepted.
asio::awaitable<std::expected<nlohmann::json, std::string>> hangup_active_call(std::shared_ptr<RuntimeState> state) {
  auto handle = running_handle(*state);
  if (!handle) co_return nlohmann::json{{"ok", true}, {"running", false}};
  // Only the telephony service knows whether the call has ended by now: a click that crossed
  // the end (a reject the page has not heard of yet) finds nothing to end, and that is done.
  auto sending = send_voice_command(state, tel::command::Hangup{.silent = false, .ended_is_done = true});
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return nlohmann::json{{"ok", true}};
}

nlohmann::json voice_status(const RuntimeState& state) {
  return {{"enabled", true},
          {"running", voice_service_handle(state) != nullptr},
          {"microphone_muted", microphone_muted.load(std::memory_order_relaxed)}};
}

// Refused without a service, so the switch cannot be left muted for a later one. The interface is
// told of the new value after it is stored.
std::expected<void, std::string> set_microphone_muted(RuntimeState& state, bool muted) {
  if (!running_handle(state)) return std::unexpected(std::string(kNotRunning));
  microphone_muted.store(muted, std::memory_order_relaxed);
  emit_call_update(state, {{"type", "audio_control"}, {"microphone_muted", muted}});
  return {};
}

// The flag goes through the audio control channel to the voice thread, not through the telephony
// commands. Success means it was queued; the speaker may not have restarted yet.
asio::awaitable<std::expected<void, std::string>> restart_speaker(std::shared_ptr<RuntimeState> state,
                                                                  bool speakerphone) {
  auto handle = running_handle(*state);
  if (!handle) co_return std::unexpected(std::string(kNotRunning));
  auto sent = co_await handle->audio_controls.send(speakerphone);
  if (!sent) co_return std::unexpected(std::string("LXST voice audio controls are not accepting commands"));
  co_return std::expected<void, std::string>{};
}

}  // namespace corvanta::runtime::voice
