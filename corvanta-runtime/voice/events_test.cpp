/*
 * Pins the exact text that the voice payload builders and log helpers produce for fixed inputs.
 * The first test builds snapshots and an audio record by hand, runs them through the builders and
 * compares the serialized JSON with literal strings, so a renamed member, a changed type or a lost
 * null shows up as a text difference. The second test does the same for the plain-text ids and end
 * reasons written to the network log. No service or sound device takes part; the one piece of
 * shared state is the process-wide microphone switch, which the audio payloads report.
 */
#include "corvanta-runtime/voice/events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "corvanta-runtime/events.hpp"
#include "lxst-telephony/engine/call_engine.hpp"

namespace corvanta::runtime::voice {
namespace {

using nlohmann::json;
namespace tel = lxst::telephony;

// Repeats one byte through all sixteen, so the expected hex can be read off directly: 0xab becomes
// "ab" sixteen times, 32 characters.
base::Hash16 ev_filled(uint8_t byte) {
  base::Hash16 hash{};
  hash.fill(byte);
  return hash;
}

// Works as a table: inputs first, then pairs of payload and expected text, then one loop that
// compares them. A new payload needs only a new row.
TEST(VoiceCallUpdates, EveryPayloadKeepsItsMembersInNameOrderWithItsNullCases) {
  const auto link = ev_filled(0xab);
  const auto caller = ev_filled(0x01);
  // The link and identity texts are written out by hand, so the hex form itself is checked too and
  // not merely compared with another call of the same helper.
  const std::string L = "abababababababababababababababab";
  const std::string I = "01010101010101010101010101010101";
  // The LXMF destination is computed, not spelled out. The rows therefore check where it appears
  // in a payload, not that its derivation gives a particular value.
  const std::string X = base::to_hex(lxmf_hash_of(caller));

  // Numbers turn into words on the way out: status 6 reads "established", profile 0x50
  // "quality_high" and outgoing 1 the role "outgoing", while the 0 and 1 flags become JSON
  // booleans.
  tel::CallSnapshot established{.pending_links = 2, .status = 6, .profile = 0x50, .link_id = link,
                                .remote_identity_hash = caller, .outgoing = 1, .answered = 1, .busy = 0};
  // With no link or identity set there is no call to describe, so "active_call" is expected to be
  // null even though busy = 1 still gives "external_busy":true.
  tel::CallSnapshot idle{.pending_links = 0, .busy = 1};
  // Same call with the other branches taken: 15 is no profile id, so "profile" must be null while
  // the rest of the call is still reported; status 4 reads "ringing", and outgoing 0 gives
  // "incoming".
  tel::CallSnapshot no_profile = established;
  no_profile.profile = 15;
  no_profile.outgoing = 0;
  no_profile.status = 4;
  no_profile.answered = 0;
  // Only the speaker runs here. The payload must show "microphone":false, "speaker":true and still
  // "running":true, since one stream is enough for running().
  NativeAudio speaker_only;
  speaker_only.link_id = link;
  speaker_only.profile = 0x40;
  speaker_only.speaker_running = true;
  speaker_only.warnings = {"no capture device"};
  std::optional<NativeAudio> with_audio;
  // The record owns its streams through unique_ptr and cannot be copied, so it is moved in;
  // speaker_only must not be read after this.
  with_audio.emplace(std::move(speaker_only));
  // The switch outlives a single test, so it is set here for the expected "microphone_muted":false
  // to hold whatever ran earlier in the process. It has to come before the table, whose payloads
  // are built as the rows are initialized.
  microphone_muted = false;

  struct Case {
    const char* name;
    json payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"snapshot without call or audio", snapshot_payload(idle, std::nullopt),
       R"({"active_call":null,"audio":null,"external_busy":true,"pending_link_count":0,"type":"snapshot"})"},
      {"snapshot of an established call",
       snapshot_payload(established, with_audio),
       R"({"active_call":{"answered":true,"link_id":")" + L + R"(","profile":"quality_high","remote_identity":")" + I +
           R"(","remote_lxmf_destination":")" + X +
           R"(","role":"outgoing","status":"established"},"audio":{"link_id":")" + L +
           R"(","microphone":false,"microphone_muted":false,"profile":"quality_medium","running":true,"speaker":true},"external_busy":false,"pending_link_count":2,"type":"snapshot"})"},
      {"snapshot without a profile", snapshot_payload(no_profile, std::nullopt),
       R"({"active_call":{"answered":false,"link_id":")" + L + R"(","profile":null,"remote_identity":")" + I +
           R"(","remote_lxmf_destination":")" + X +
           R"(","role":"incoming","status":"ringing"},"audio":null,"external_busy":false,"pending_link_count":2,"type":"snapshot"})"},
      {"restarted audio", audio_state_payload("restarted", *with_audio, with_audio->warnings, true),
       R"({"link_id":")" + L +
           R"(","microphone":false,"microphone_muted":false,"profile":"quality_medium","running":true,"speaker":true,"speakerphone":true,"state":"restarted","type":"audio","warnings":["no capture device"]})"},
      {"started audio", audio_state_payload("started", *with_audio, {}),
       R"({"link_id":")" + L +
           R"(","microphone":false,"microphone_muted":false,"profile":"quality_medium","running":true,"speaker":true,"state":"started","type":"audio","warnings":[]})"},
      {"incoming", incoming_payload(link, caller),
       R"({"link_id":")" + L + R"(","remote_identity":")" + I + R"(","remote_lxmf_destination":")" + X +
           R"(","type":"incoming"})"},
      {"outgoing pending", outgoing_pending_payload(caller),
       R"({"remote_identity":")" + I + R"(","remote_lxmf_destination":")" + X + R"(","type":"outgoing_pending"})"},
      {"outgoing", outgoing_payload(link, caller),
       R"({"link_id":")" + L + R"(","remote_identity":")" + I + R"(","remote_lxmf_destination":")" + X +
           R"(","type":"outgoing"})"},
      {"outgoing failed", outgoing_failed_payload(caller, "No path"),
       R"({"message":"No path","remote_identity":")" + I + R"(","remote_lxmf_destination":")" + X +
           R"(","type":"outgoing_failed"})"},
      {"terminated with a status", terminated_payload(link, 1),
       R"({"link_id":")" + L + R"(","reason":"rejected","type":"terminated"})"},
      {"terminated without a reason", terminated_payload(link, tel::kEndedLocally),
       R"({"link_id":")" + L + R"(","reason":null,"type":"terminated"})"},
      {"error", error_payload("boom"), R"({"message":"boom","type":"error"})"},
      {"service", service_payload(false), R"({"enabled":true,"running":false,"type":"service"})"},
      {"mic started", audio_slot_payload("mic_started", link, 0x60, std::nullopt),
       R"({"link_id":")" + L + R"(","profile":"quality_max","reason":null,"type":"mic_started"})"},
      {"speaker stopped",
       audio_slot_payload("speaker_stopped", link, 0x70, detach_reason_text(tel::DetachReason::ChannelClosed, true)),
       R"({"link_id":")" + L + R"(","profile":"latency_ultra_low","reason":"SinkClosed","type":"speaker_stopped"})"},
      {"speaker frames", speaker_frames_payload({link, 50, 3, 0x80}),
       R"({"dropped":3,"frames":50,"link_id":")" + L + R"(","profile":"latency_low","type":"speaker_frames"})"},
      {"profile adaptation", profile_adaptation_payload(link, 0x60, 0x50),
       R"({"from":"quality_max","link_id":")" + L + R"(","to":"quality_high","type":"profile_adaptation"})"},
  };
  // Comparing serialized text rather than JSON values also fixes the member order, and the trace
  // names the failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload_text(c.payload), c.text);
  }
  // The table covers the speaker side of this reason; the same value asked for the microphone must
  // read differently.
  EXPECT_EQ(detach_reason_text(tel::DetachReason::ChannelClosed, false), "SourceClosed");
}

// The optional link decides whether " link=" is appended at all: without one, the text ends after
// the LXMF hash.
TEST(VoiceCallUpdates, LogTextsNameTheCallAndAnAbsentReasonReadsNone) {
  const auto caller = ev_filled(0x01);
  const auto link = ev_filled(0xab);
  const std::string lxmf = base::to_hex(lxmf_hash_of(caller));
  EXPECT_EQ(call_ids_text(caller), "identity=01010101010101010101010101010101 lxmf=" + lxmf);
  EXPECT_EQ(call_ids_text(caller, link),
            "identity=01010101010101010101010101010101 lxmf=" + lxmf + " link=abababababababababababababababab");
  // The value that becomes null in a terminated payload becomes the word "none" here, so the log
  // line keeps its reason field.
  EXPECT_EQ(call_ended_details(link, tel::kEndedLocally), "link=abababababababababababababababab reason=none");
  EXPECT_EQ(call_ended_details(link, 6), "link=abababababababababababababababab reason=established");
  // Both destinations come from one identity but must differ, otherwise a message address and a
  // call address would be mixed up.
  EXPECT_NE(lxmf_hash_of(caller), telephony_hash_of(caller));
}

}  // namespace
}  // namespace corvanta::runtime::voice
