#pragma once
// The voice-call commands: thin requests to the voice service, which reports a call's course
// through its own events. The commands resolve the hash the user dials and keep the process's
// microphone switch; none waits for a call to progress.
//
//   auto placed = co_await voice_call(ctx, {.hash = " 0A1B... "});
//   // {"ok", "remote_identity", "remote_lxmf_destination", "profile", "requested_hash", ...}

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kVoiceHashRequiredText = "Voice calls require a 16-byte contact or identity hash";

struct VoiceCallArgs {
  std::string hash;
  static constexpr auto kRecord = record<VoiceCallArgs>("VoiceCallArgs", field("hash", &VoiceCallArgs::hash));
};

struct VoiceSetMicrophoneMutedArgs {
  bool muted = false;
  static constexpr auto kRecord = record<VoiceSetMicrophoneMutedArgs>(
      "VoiceSetMicrophoneMutedArgs", field("muted", &VoiceSetMicrophoneMutedArgs::muted));
};

struct VoiceRestartSpeakerArgs {
  bool speakerphone = false;
  static constexpr auto kRecord = record<VoiceRestartSpeakerArgs>(
      "VoiceRestartSpeakerArgs", field("speakerphone", &VoiceRestartSpeakerArgs::speakerphone));
};

using VoiceResult = std::expected<nlohmann::json, AppError>;

// Every voice-service failure reaches the page with this code and the service's text.
AppError app_error_service_unavailable(std::string_view message);

asio::awaitable<VoiceResult> voice_start_service(CommandContext context);
asio::awaitable<VoiceResult> voice_stop_service(CommandContext context);
asio::awaitable<VoiceResult> voice_status(CommandContext context);
// Dials the identity behind the hash when the transport knows one, else the hash itself.
asio::awaitable<VoiceResult> voice_call(CommandContext context, VoiceCallArgs args);
asio::awaitable<VoiceResult> voice_answer(CommandContext context);
asio::awaitable<VoiceResult> voice_reject(CommandContext context);
asio::awaitable<VoiceResult> voice_hangup(CommandContext context);
asio::awaitable<VoiceResult> voice_set_microphone_muted(CommandContext context, VoiceSetMicrophoneMutedArgs args);
asio::awaitable<VoiceResult> voice_restart_speaker(CommandContext context, VoiceRestartSpeakerArgs args);

// The nine commands above.
std::vector<CommandWrapper> voice_commands();

}  // namespace corvanta::commands
