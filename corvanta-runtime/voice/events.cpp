/*
 * Turns call state into the JSON objects and log lines that the interface receives. The payload
 * functions change nothing; they return an object whose type field names the kind of update, and
 * emit_call_update sends it under one event name. Hashes go out as hex text, and an unknown
 * profile or status becomes JSON null, not an error. The audio state comes from NativeAudio,
 * except for the mute flag, which is read from the shared microphone_muted at the moment the
 * payload is built.
 */
#include "corvanta-runtime/voice/events.hpp"

#include <utility>

#include "corvanta-runtime/network_log.hpp"
#include "lxst-core/packet.hpp"
#include "lxst-core/profile.hpp"
#include "rns-identity/destination.hpp"

namespace corvanta::runtime::voice {
namespace {

// Indexed by profile_index, so the order must follow that function's numbering. A profile added or
// moved there needs the same change here, or a wrong key goes out or the index leaves the array.
constexpr std::string_view kVoiceProfileKeys[] = {"bandwidth_ultra_low", "bandwidth_very_low", "bandwidth_low",
                                                  "quality_medium",      "quality_high",       "quality_max",
                                                  "latency_ultra_low",   "latency_low"};

std::string hex_of(const base::Hash16& hash) { return base::to_hex(hash); }

}  // namespace

// The address is computed from the identity hash and the destination name, so no lookup is needed.
// telephony_hash_of uses another name, which gives the same identity a different hash.
base::Hash16 lxmf_hash_of(const base::Hash16& identity_hash) {
  return rns::identity::destination_hash("lxmf.delivery", identity_hash);
}

base::Hash16 telephony_hash_of(const base::Hash16& identity_hash) {
  return rns::identity::destination_hash("lxst.telephony", identity_hash);
}

// The link part appears only when a link id is given; a call that has just been dialled has none
// until DialLinkRequested.
std::string call_ids_text(const base::Hash16& identity_hash, const std::optional<base::Hash16>& link_id) {
  std::string text = "identity=" + hex_of(identity_hash) + " lxmf=" + hex_of(lxmf_hash_of(identity_hash));
  if (link_id) text += " link=" + hex_of(*link_id);
  return text;
}

nlohmann::json profile_key(uint32_t profile) {
  const auto known = lxst::profile_from_id(profile);
  if (!known) return nullptr;
  return std::string(kVoiceProfileKeys[lxst::profile_index(*known)]);
}

// Takes an unsigned number, so a signed snapshot status has to be checked for a negative value
// first, as snapshot_payload does.
nlohmann::json status_text(uint32_t status) {
  const std::string_view name = lxst::call_status_name(status);
  if (name.empty()) return nullptr;
  return std::string(name);
}

// The speaker flag matters only for ChannelClosed, which reads SinkClosed for the speaker and
// SourceClosed for the microphone.
std::string detach_reason_text(lxst::telephony::DetachReason reason, bool speaker) {
  using lxst::telephony::DetachReason;
  switch (reason) {
    case DetachReason::Requested:
      return "Requested";
    case DetachReason::Replaced:
      return "Replaced";
    case DetachReason::ChannelClosed:
      return speaker ? "SinkClosed" : "SourceClosed";
    case DetachReason::CallEnded:
      return "CallEnded";
    case DetachReason::ProfileChanged:
      return "ProfileChanged";
  }
  // Reached only by a value outside the enumerators, so that the function still returns a text.
  return "Requested";
}

nlohmann::json snapshot_payload(const lxst::telephony::CallSnapshot& call, const std::optional<NativeAudio>& audio) {
  nlohmann::json audio_json = nullptr;
  if (audio) {
    audio_json = {{"link_id", hex_of(audio->link_id)},
                  {"profile", profile_key(audio->profile)},
                  {"running", audio->running()},
                  {"microphone", audio->microphone_running},
                  {"microphone_muted", microphone_muted.load(std::memory_order_relaxed)},
                  {"speaker", audio->speaker_running}};
  }
  // Stays null for a negative status: the interface then sees no active call, while the busy flag
  // and the pending links are still reported. The check also guards the cast to unsigned below.
  nlohmann::json active = nullptr;
  if (call.status >= 0) {
    active = {{"link_id", hex_of(call.link_id)},
              {"remote_identity", hex_of(call.remote_identity_hash)},
              {"remote_lxmf_destination", hex_of(lxmf_hash_of(call.remote_identity_hash))},
              {"role", call.outgoing != 0 ? "outgoing" : "incoming"},
              {"status", status_text(static_cast<uint32_t>(call.status))},
              {"profile", profile_key(call.profile)},
              {"answered", call.answered != 0}};
  }
  return {{"type", "snapshot"},
          {"external_busy", call.busy != 0},
          {"pending_link_count", call.pending_links},
          {"audio", std::move(audio_json)},
          {"active_call", std::move(active)}};
}

nlohmann::json incoming_payload(const base::Hash16& link_id, const base::Hash16& identity_hash) {
  return {{"type", "incoming"},
          {"link_id", hex_of(link_id)},
          {"remote_identity", hex_of(identity_hash)},
          {"remote_lxmf_destination", hex_of(lxmf_hash_of(identity_hash))}};
}

nlohmann::json outgoing_pending_payload(const base::Hash16& identity_hash) {
  return {{"type", "outgoing_pending"},
          {"remote_identity", hex_of(identity_hash)},
          {"remote_lxmf_destination", hex_of(lxmf_hash_of(identity_hash))}};
}

nlohmann::json outgoing_payload(const base::Hash16& link_id, const base::Hash16& identity_hash) {
  auto payload = incoming_payload(link_id, identity_hash);
  // Replaces the type that incoming_payload has set; the other fields are the same in both
  // directions.
  payload["type"] = "outgoing";
  return payload;
}

nlohmann::json outgoing_failed_payload(const base::Hash16& identity_hash, std::string_view message) {
  auto payload = outgoing_pending_payload(identity_hash);
  payload["type"] = "outgoing_failed";
  payload["message"] = std::string(message);
  return payload;
}

nlohmann::json terminated_payload(const base::Hash16& link_id, uint32_t reason) {
  // The end reason is a call status number as well, so it goes through status_text and is null
  // when it has no name.
  return {{"type", "terminated"}, {"link_id", hex_of(link_id)}, {"reason", status_text(reason)}};
}

nlohmann::json error_payload(std::string_view message) {
  return {{"type", "error"}, {"message", std::string(message)}};
}

nlohmann::json service_payload(bool running) { return {{"type", "service"}, {"enabled", true}, {"running", running}}; }

nlohmann::json audio_slot_payload(std::string_view type, const base::Hash16& link_id, uint32_t profile,
                                  const std::optional<std::string>& reason) {
  // The reason key is present even without a reason, as null. Both arms of the conditional are
  // json because they need a common type.
  return {{"type", std::string(type)},
          {"link_id", hex_of(link_id)},
          {"profile", profile_key(profile)},
          {"reason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)}};
}

nlohmann::json speaker_frames_payload(const lxst::telephony::event::AudioOutputStats& stats) {
  // The frames field holds the delivered count, beside the dropped count that on_event also feeds
  // into the adaptation.
  return {{"type", "speaker_frames"},
          {"link_id", hex_of(stats.link_id)},
          {"profile", profile_key(stats.profile)},
          {"frames", stats.delivered},
          {"dropped", stats.dropped}};
}

nlohmann::json profile_adaptation_payload(const base::Hash16& link_id, uint32_t from, uint32_t to) {
  return {{"type", "profile_adaptation"}, {"link_id", hex_of(link_id)}, {"from", profile_key(from)},
          {"to", profile_key(to)}};
}

nlohmann::json audio_state_payload(std::string_view state, const NativeAudio& audio,
                                   const std::vector<std::string>& warnings, std::optional<bool> speakerphone) {
  nlohmann::json payload = {{"type", "audio"},
                            {"state", std::string(state)},
                            {"link_id", hex_of(audio.link_id)},
                            {"profile", profile_key(audio.profile)},
                            {"running", audio.running()},
                            {"microphone", audio.microphone_running},
                            {"microphone_muted", microphone_muted.load(std::memory_order_relaxed)},
                            {"speaker", audio.speaker_running},
                            {"warnings", warnings}};
  // The key is left out, not set to null, when the caller passes no speakerphone value.
  if (speakerphone) payload["speakerphone"] = *speakerphone;
  return payload;
}

void emit_call_update(RuntimeState& state, nlohmann::json payload) {
  state.emitter->emit("voice_call_update", std::move(payload));
}

void emit_voice_log(RuntimeState& state, std::string_view message, std::string_view details) {
  emit_network_event(state, "lxst", message, details, "standard");
}

std::string call_ended_details(const base::Hash16& link_id, uint32_t reason) {
  const std::string_view name = lxst::call_status_name(reason);
  // This is plain log text, so a reason without a name reads "none" where terminated_payload has
  // null.
  return "link=" + hex_of(link_id) + " reason=" + std::string(name.empty() ? "none" : name);
}

}  // namespace corvanta::runtime::voice
