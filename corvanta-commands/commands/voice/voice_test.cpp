/*
 * Runs the voice commands from JSON text to JSON answer on a test runtime, with the microphone
 * switch, the events and the identity lookups all under the test's control. A test hands arguments
 * to call, which starts the named wrapper's task and then drives the runtime, answering lookups
 * from identities_, until the responder has stored an answer. ok and refused check which way the
 * command answered and parse its JSON, while updates reads the voice events recorded by the
 * emitter. The microphone switch is a global of the voice service, not part of the fixture, so it
 * is reset before and after each test.
 */
#include "corvanta-commands/commands/voice/voice.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/native_audio_port.hpp"
#include "corvanta-runtime/voice/recording_audio_port.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

using nlohmann::json;
namespace voice_rt = corvanta::runtime::voice;
namespace voice_rpc = rns::transport;

constexpr const char* kVoiceIdentity = "0123456789abcdef0123456789abcdef";
constexpr const char* kVoiceLxmfHash = "00112233445566778899aabbccddeeff";

// The voice commands on a runtime whose transport the test answers, with the recording audio
// port in place of sound devices.
class VoiceCommandsTest : public ::testing::Test {
 protected:
  VoiceCommandsTest() {
    voice_rt::microphone_muted = false;
    fx_.activate_identity(kVoiceIdentity, kVoiceLxmfHash);
    fx_.install_manager(kVoiceIdentity, kVoiceLxmfHash);
    transport_.emplace(fx_.state(), 64);
    voice_rt::set_voice_service_settings(fx_.state(), {.telephony = {}, .audio = port_});
    // The key is built from wrapper.name before the wrapper is moved into the value, because a
    // pair initialises first before second. The key is therefore not read from a moved-from
    // wrapper.
    for (auto& wrapper : voice_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
  }
  // The service is stopped in the body, while the fixture and the transport still exist; members
  // are destroyed only after it. The switch is reset last, so the next test in this process starts
  // unmuted.
  ~VoiceCommandsTest() override {
    fx_.drive(voice_rt::stop_voice_service(fx_.state_ptr()));
    voice_rt::microphone_muted = false;
  }

  // The call, while the transport resolves the hashes in `identities` and drops other requests.
  Answer call_text(const std::string& name, const std::string& text) {
    // The responder is moved into the command's task and may outlive this function. Sharing the
    // slot means that a late answer still writes to live memory.
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    auto pending = fx_.start(wrappers_.at(name).run_task(CommandContext{fx_.state_ptr()}, text, std::move(responder)));
    (void)pending;
    // The condition does work as well as checking: each evaluation first answers the requests that
    // are waiting, without which a command blocked on a lookup could not finish.
    fx_.drive_until([&] {
      transport_->serve([&](const voice_rpc::RpcRequest& request) -> std::optional<voice_rpc::RpcResponse> {
        const auto* resolve = std::get_if<voice_rpc::request::ResolveIdentityHash>(&request);
        if (!resolve) return std::nullopt;
        auto it = identities_.find(base::to_hex(resolve->input));
        // A hash with no entry still gets a reply, one that holds no identity. That is different
        // from the nullopt above, which leaves the request unanswered.
        if (it == identities_.end()) return voice_rpc::response::HashResult{std::nullopt};
        return voice_rpc::response::HashResult{it->second};
      });
      return answer->has_value();
    });
    return answer->value_or(Answer{});
  }
  // A call without arguments sends {}. Text that a json value cannot hold, such as an object with
  // the same key twice, has to go through call_text.
  Answer call(const std::string& name, const json& args = json::object()) { return call_text(name, args.dump()); }
  json ok(const Answer& answer) {
    EXPECT_TRUE(answer.resolved) << answer.json;
    return json::parse(answer.json);
  }
  // Gives a null value when the command succeeded, so a comparison with the expected error object
  // fails too.
  json refused(const Answer& answer) {
    EXPECT_FALSE(answer.resolved) << answer.json;
    return answer.resolved ? json() : json::parse(answer.json);
  }
  std::vector<json> updates() {
    std::vector<json> out;
    for (const auto& e : fx_.emitter().named("voice_call_update")) out.push_back(e.payload);
    return out;
  }

  harness::RuntimeFixture fx_;
  // Optional because it is built in the constructor body, after the identity is active. Declared
  // after fx_, so it is destroyed before the state it was built from.
  std::optional<testing::FakeTransport> transport_;
  std::shared_ptr<voice_rt::RecordingAudioPort> port_ = std::make_shared<voice_rt::RecordingAudioPort>();
  // Keyed by the text that base::to_hex gives, so a key has to be written in lower case to be
  // found.
  std::map<std::string, std::optional<base::Hash16>> identities_;
  std::map<std::string, CommandWrapper> wrappers_;
};

json not_running() { return {{"code", "service_unavailable"}, {"message", "LXST voice service is not running"}}; }

TEST_F(VoiceCommandsTest, WithoutAServiceOnlyStartingCommandsStartIt) {
  const json stopped = {{"enabled", true}, {"running", false}, {"microphone_muted", false}};
  EXPECT_EQ(ok(call("voice_status")), stopped);
  EXPECT_EQ(ok(call("voice_hangup")), (json{{"ok", true}, {"running", false}}));
  EXPECT_EQ(ok(call("voice_reject")), (json{{"ok", true}, {"running", false}}));
  EXPECT_EQ(refused(call("voice_set_microphone_muted", {{"args", {{"muted", true}}}})), not_running());
  EXPECT_EQ(refused(call("voice_restart_speaker", {{"args", {{"speakerphone", true}}}})), not_running());
  // No event at all shows that none of the calls above started the service and stopped it again in
  // passing.
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(ok(call("voice_status")), stopped);

  EXPECT_EQ(ok(call("voice_answer")), (json{{"ok", true}}));
  EXPECT_TRUE(ok(call("voice_status"))["running"].get<bool>());
  EXPECT_EQ(updates().at(0), (json{{"type", "service"}, {"enabled", true}, {"running", true}}));
  // voice_answer has already started the service, so this also pins that starting a running
  // service succeeds.
  EXPECT_EQ(ok(call("voice_start_service")), (json{{"ok", true}}));
  EXPECT_EQ(ok(call("voice_stop_service")), (json{{"ok", true}}));
  EXPECT_EQ(ok(call("voice_status")), stopped);
}

// Several cases would pass under a looser check. "0x" plus 30 digits is 32 characters long, so
// only the x rules it out; 16 digits, a space and 16 digits would be valid if inner spaces were
// dropped.
TEST_F(VoiceCommandsTest, AHashThatIsNotSixteenBytesIsRefusedBeforeAnythingStarts) {
  const std::string hex32(32, 'a');
  for (const std::string& hash : {std::string(31, 'a'), std::string(33, 'a'), "0x" + std::string(30, 'a'),
                                  std::string(32, 'g'), std::string(), std::string("   "), hex32 + "\n" + "a",
                                  std::string(16, 'a') + " " + std::string(16, 'a')}) {
    SCOPED_TRACE(hash);
    EXPECT_EQ(refused(call("voice_call", {{"args", {{"hash", hash}}}})),
              (json{{"code", "bad_request"}, {"message", kVoiceHashRequiredText}}));
  }
  EXPECT_FALSE(ok(call("voice_status"))["running"].get<bool>());
  EXPECT_TRUE(updates().empty());
}

TEST_F(VoiceCommandsTest, ACallDialsTheResolvedIdentityAndTheMicrophoneSwitchLastsUntilTheServiceStops) {
  const std::string delivery = "aabbccddeeff00112233445566778899";
  const base::Hash16 identity = *runtime::parse_hash_hex16("0f0e0d0c0b0a09080706050403020100");
  identities_[delivery] = identity;
  auto placed = ok(call("voice_call", {{"args", {{"hash", "  AABBCCDDEEFF00112233445566778899\t"}}}}));
  // The hash comes back trimmed and in lower case, and the LXMF destination is derived from the
  // resolved identity, not copied from the hash that was dialled.
  EXPECT_EQ(placed, (json{{"ok", true},
                          {"remote_identity", base::to_hex(identity)},
                          {"remote_lxmf_destination",
                           base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity))},
                          {"profile", "quality_high"},
                          {"requested_hash", delivery},
                          {"resolved_identity", base::to_hex(identity)},
                          {"hash_was_resolved", true}}));
  // A hash the transport cannot resolve is dialled as it is.
  auto direct = ok(call("voice_call", {{"args", json::array({"0F0E0D0C0B0A09080706050403020100"})}}));
  EXPECT_EQ(direct["requested_hash"], direct["resolved_identity"]);
  EXPECT_FALSE(direct["hash_was_resolved"].get<bool>());

  // Drops the events of the service start and the two calls, so that the first update below is the
  // one from the microphone switch.
  fx_.emitter().clear();
  EXPECT_EQ(ok(call("voice_set_microphone_muted", {{"args", json::array({true})}})),
            (json{{"ok", true}, {"microphone_muted", true}}));
  EXPECT_EQ(updates().at(0), (json{{"type", "audio_control"}, {"microphone_muted", true}}));
  EXPECT_TRUE(ok(call("voice_status"))["microphone_muted"].get<bool>());
  EXPECT_EQ(ok(call("voice_restart_speaker", {{"args", {{"speakerphone", true}, {"other", 1}}}})),
            (json{{"ok", true}, {"speakerphone", true}}));
  EXPECT_EQ(ok(call("voice_hangup")), (json{{"ok", true}}));
  EXPECT_EQ(ok(call("voice_stop_service")), (json{{"ok", true}}));
  EXPECT_EQ(ok(call("voice_status")), (json{{"enabled", true}, {"running", false}, {"microphone_muted", false}}));
}

TEST_F(VoiceCommandsTest, ArgumentRecordsOfTheWrongShapeAreRefusedByTheFrame) {
  // Started first, so the microphone and speaker commands cannot be refused merely because no
  // service is running.
  ASSERT_EQ(ok(call("voice_start_service")), (json{{"ok", true}}));
  for (const char* text : {R"({})", R"({"args": []})", R"({"args": [true, false]})", R"({"args": {"muted": "yes"}})",
                           R"({"args": {"muted": true, "muted": false}})", R"({"args": {}})", R"({"args": null})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(call_text("voice_set_microphone_muted", text).resolved);
    EXPECT_FALSE(call_text("voice_restart_speaker", text).resolved);
    EXPECT_FALSE(call_text("voice_call", text).resolved);
  }
  // The text with "muted" twice names true first; the switch still being off shows that no part of
  // a refused record was applied.
  EXPECT_FALSE(ok(call("voice_status"))["microphone_muted"].get<bool>());
}

}  // namespace
}  // namespace corvanta::commands
