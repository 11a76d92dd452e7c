#include "corvanta-commands/commands/voice/voice.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "lxst-telephony/service/commands.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::commands {
namespace {

namespace voice_svc = runtime::voice;
namespace voice_tel = lxst::telephony;

constexpr uint32_t kVoiceProfileQualityHigh = 0x50;
constexpr std::chrono::seconds kVoiceCallDiscovery{15};

// Trimmed and lowered; nothing unless exactly 32 hexadecimal digits remain.
std::optional<std::string> voice_dialled_text(const std::string& hash) {
  std::string text = runtime::truncate_trimmed(hash, hash.size());
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!runtime::is_hex_len_between(text, 32, 32)) return std::nullopt;
  return text;
}

VoiceResult voice_ok() { return nlohmann::json{{"ok", true}}; }

}  // namespace

AppError app_error_service_unavailable(std::string_view message) {
  return AppError{"service_unavailable", std::string(message)};
}

asio::awaitable<VoiceResult> voice_start_service(CommandContext context) {
  auto starting = voice_svc::start_voice_service(context.state);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(app_error_service_unavailable(started.error()));
  co_return voice_ok();
}

asio::awaitable<VoiceResult> voice_stop_service(CommandContext context) {
  auto stopping = voice_svc::stop_voice_service(context.state);
  co_await std::move(stopping);
  co_return voice_ok();
}

asio::awaitable<VoiceResult> voice_status(CommandContext context) { co_return voice_svc::voice_status(*context.state); }

asio::awaitable<VoiceResult> voice_call(CommandContext context, VoiceCallArgs args) {
  auto state = context.state;
  auto text = voice_dialled_text(args.hash);
  if (!text) co_return std::unexpected(app_error_bad_request(kVoiceHashRequiredText));
  const base::Hash16 given = *runtime::parse_hash_hex16(*text);
  base::Hash16 target = given;
  auto asking = query_transport(state, rns::transport::request::ResolveIdentityHash{given});
  auto answer = co_await std::move(asking);
  if (answer) {
    const auto* found = std::get_if<rns::transport::response::HashResult>(&*answer);
    if (found && found->value) target = *found->value;
  }
  auto ensuring = voice_svc::ensure_voice_service(state);
  if (auto running = co_await std::move(ensuring); !running) {
    co_return std::unexpected(app_error_service_unavailable(running.error()));
  }
  auto sending = voice_svc::send_voice_command(
      state, voice_tel::command::Call{kVoiceCallDiscovery, target, kVoiceProfileQualityHigh});
  if (auto sent = co_await std::move(sending); !sent) {
    co_return std::unexpected(app_error_service_unavailable(sent.error()));
  }
  const std::string target_hex = base::to_hex(target);
  co_return nlohmann::json{
      {"ok", true},
      {"remote_identity", target_hex},
      {"remote_lxmf_destination", base::to_hex(rns::identity::destination_hash("lxmf.delivery", target))},
      {"profile", "quality_high"},
      {"requested_hash", *text},
      {"resolved_identity", target_hex},
      {"hash_was_resolved", target != given}};
}

asio::awaitable<VoiceResult> voice_answer(CommandContext context) {
  auto state = context.state;
  auto ensuring = voice_svc::ensure_voice_service(state);
  if (auto running = co_await std::move(ensuring); !running) {
    co_return std::unexpected(app_error_service_unavailable(running.error()));
  }
  auto sending = voice_svc::send_voice_command(state, voice_tel::command::Answer{});
  if (auto sent = co_await std::move(sending); !sent) {
    co_return std::unexpected(app_error_service_unavailable(sent.error()));
  }
  co_return voice_ok();
}

asio::awaitable<VoiceResult> voice_hangup(CommandContext context) {
  auto hanging = voice_svc::hangup_active_call(context.state);
  auto answered = co_await std::move(hanging);
  if (!answered) co_return std::unexpected(app_error_service_unavailable(answered.error()));
  co_return std::move(*answered);
}

asio::awaitable<VoiceResult> voice_reject(CommandContext context) {
  auto hanging = voice_hangup(std::move(context));
  co_return co_await std::move(hanging);
}

asio::awaitable<VoiceResult> voice_set_microphone_muted(CommandContext context, VoiceSetMicrophoneMutedArgs args) {
  // The service keeps the switch and reports it as an "audio_control" update.
  if (auto set = voice_svc::set_microphone_muted(*context.state, args.muted); !set) {
    co_return std::unexpected(app_error_service_unavailable(set.error()));
  }
  co_return nlohmann::json{{"ok", true}, {"microphone_muted", args.muted}};
}

asio::awaitable<VoiceResult> voice_restart_speaker(CommandContext context, VoiceRestartSpeakerArgs args) {
  auto restarting = voice_svc::restart_speaker(context.state, args.speakerphone);
  if (auto sent = co_await std::move(restarting); !sent) {
    co_return std::unexpected(app_error_service_unavailable(sent.error()));
  }
  co_return nlohmann::json{{"ok", true}, {"speakerphone", args.speakerphone}};
}

std::vector<CommandWrapper> voice_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("voice_start_service", voice_start_service));
  out.push_back(task_command("voice_stop_service", voice_stop_service));
  out.push_back(task_command("voice_status", voice_status));
  out.push_back(task_command("voice_call", voice_call, param<VoiceCallArgs>("args")));
  out.push_back(task_command("voice_answer", voice_answer));
  out.push_back(task_command("voice_reject", voice_reject));
  out.push_back(task_command("voice_hangup", voice_hangup));
  out.push_back(task_command("voice_set_microphone_muted", voice_set_microphone_muted,
                             param<VoiceSetMicrophoneMutedArgs>("args")));
  out.push_back(
      task_command("voice_restart_speaker", voice_restart_speaker, param<VoiceRestartSpeakerArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
