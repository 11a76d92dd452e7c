#pragma once
// What a call looks like to the interface and the network log: the "voice_call_update"
// payloads, the ids text of log entries, and the hashes derived from a caller's identity.
// Payloads are JSON objects, whose members come out in ascending name order.
//
//   emit_call_update(state, terminated_payload(link_id, ended.reason));
//   emit_voice_log(state, "Incoming LXST call", call_ids_text(caller, link_id));

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/native_audio_port.hpp"
#include "lxst-telephony/engine/call_engine.hpp"
#include "lxst-telephony/service/events.hpp"

namespace corvanta::runtime::voice {

inline constexpr std::string_view kVoiceLogTarget = "corvanta_runtime::voice";
// The desktop notification kind of a ringing call.
inline constexpr uint8_t kCallNotificationKind = 2;

// The LXMF delivery and the telephony destination of an identity.
base::Hash16 lxmf_hash_of(const base::Hash16& identity_hash);
base::Hash16 telephony_hash_of(const base::Hash16& identity_hash);

// "identity=HEX lxmf=HEX", with " link=HEX" when a link is given.
std::string call_ids_text(const base::Hash16& identity_hash, const std::optional<base::Hash16>& link_id = std::nullopt);

// "quality_high", ...; null for an id that is no profile.
nlohmann::json profile_key(uint32_t profile);
// "busy" ... "established"; null for a value that is no status (an absent reason).
nlohmann::json status_text(uint32_t status);
// What a detach reason reads as for the microphone ("SourceClosed") or the speaker ("SinkClosed").
std::string detach_reason_text(lxst::telephony::DetachReason reason, bool speaker);

nlohmann::json snapshot_payload(const lxst::telephony::CallSnapshot& call, const std::optional<NativeAudio>& audio);
nlohmann::json incoming_payload(const base::Hash16& link_id, const base::Hash16& identity_hash);
nlohmann::json outgoing_pending_payload(const base::Hash16& identity_hash);
nlohmann::json outgoing_payload(const base::Hash16& link_id, const base::Hash16& identity_hash);
nlohmann::json outgoing_failed_payload(const base::Hash16& identity_hash, std::string_view message);
nlohmann::json terminated_payload(const base::Hash16& link_id, uint32_t reason);
nlohmann::json error_payload(std::string_view message);
nlohmann::json service_payload(bool running);
// "mic_started", "mic_stopped", "speaker_started", "speaker_stopped".
nlohmann::json audio_slot_payload(std::string_view type, const base::Hash16& link_id, uint32_t profile,
                                  const std::optional<std::string>& reason);
nlohmann::json speaker_frames_payload(const lxst::telephony::event::AudioOutputStats& stats);
nlohmann::json profile_adaptation_payload(const base::Hash16& link_id, uint32_t from, uint32_t to);
// The "audio" update: "started" and "recovered" carry no "speakerphone"; "restarted" and
// "speaker_restart_failed" carry the requested one. `warnings` as given.
nlohmann::json audio_state_payload(std::string_view state, const NativeAudio& audio,
                                   const std::vector<std::string>& warnings,
                                   std::optional<bool> speakerphone = std::nullopt);

// The "voice_call_update" event.
void emit_call_update(RuntimeState& state, nlohmann::json payload);
// A network-log entry of type "lxst" at level "standard".
void emit_voice_log(RuntimeState& state, std::string_view message, std::string_view details);
// The "LXST call ended" details: "link=HEX reason=TEXT", "none" for an absent reason.
std::string call_ended_details(const base::Hash16& link_id, uint32_t reason);

}  // namespace corvanta::runtime::voice
