#pragma once
// The voice service: the telephony service task and the voice thread, started and stopped as a
// pair, with the handle the runtime keeps in its voice slot while they run. At most one runs in
// the process; starts and stops take turns.
//
//   if (auto started = co_await start_voice_service(state); !started) warn(started.error());
//   auto sent = co_await send_voice_command(state, lxst::telephony::command::Answer{});
//   co_await stop_voice_service(state);

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/native_audio_port.hpp"
#include "corvanta-runtime/voice_sender.hpp"
#include "lxst-telephony/service/commands.hpp"
#include "lxst-telephony/service/state.hpp"

namespace corvanta::runtime::voice {

// What the runtime keeps of a running service. Dropping it closes both channels.
class VoiceServiceHandle final : public VoiceCommandSender {
 public:
  VoiceServiceHandle(TelephonySender commands, base::Sender<bool> audio_controls, base::TaskHandle telephony_task,
                     base::TaskHandle voice_thread)
      : commands(std::move(commands)),
        audio_controls(std::move(audio_controls)),
        telephony_task(std::move(telephony_task)),
        voice_thread(std::move(voice_thread)) {}

  asio::awaitable<bool> request_announce() override;

  TelephonySender commands;
  base::Sender<bool> audio_controls;
  base::TaskHandle telephony_task;
  base::TaskHandle voice_thread;
};

// Where a start's settings and audio come from; set once by whoever builds the runtime.
struct VoiceServiceSettings {
  lxst::telephony::TelephonyConfig telephony;
  std::shared_ptr<NativeAudioPort> audio;  // null: calls run without local audio
};
void set_voice_service_settings(RuntimeState& state, VoiceServiceSettings settings);

// Starts the pair unless it runs; the error text says why not.
asio::awaitable<std::expected<void, std::string>> start_voice_service(std::shared_ptr<RuntimeState> state);
// Stops the pair if it runs; always reports the service stopped and clears the microphone switch.
asio::awaitable<void> stop_voice_service(std::shared_ptr<RuntimeState> state);
// Success when it runs already, else the start's result.
asio::awaitable<std::expected<void, std::string>> ensure_voice_service(std::shared_ptr<RuntimeState> state);

// Puts the command on the service's channel, waiting for room.
asio::awaitable<std::expected<void, std::string>> send_voice_command(std::shared_ptr<RuntimeState> state,
                                                                     lxst::telephony::TelephonyCommand command);
// Hangs the call up: {"ok": true}, or {"ok": true, "running": false} with no service.
asio::awaitable<std::expected<nlohmann::json, std::string>> hangup_active_call(std::shared_ptr<RuntimeState> state);

// {"enabled": true, "running": ..., "microphone_muted": ...}
nlohmann::json voice_status(const RuntimeState& state);
// While the service runs: writes the microphone switch and reports it.
std::expected<void, std::string> set_microphone_muted(RuntimeState& state, bool muted);
// While the service runs: asks the voice thread to restart the speaker routed as given.
asio::awaitable<std::expected<void, std::string>> restart_speaker(std::shared_ptr<RuntimeState> state,
                                                                  bool speakerphone);

}  // namespace corvanta::runtime::voice
