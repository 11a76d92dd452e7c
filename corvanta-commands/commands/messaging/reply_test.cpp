/*
 * Drives the reply command through its JSON interface and compares what it leaves behind: the
 * packed fields of the queued message, the stored row, the emitted steps and the client id map.
 * Most checks start from sent_id, whose message id then selects the message in the router and the
 * row in the database. The tests cover accepted reply targets, the translation of client ids, and
 * refusals that must leave no row.
 */
#include "corvanta-commands/commands/messaging/reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/messaging/command_fixture_testing.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-commands/commands/messaging/wire_fields_testing.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/message.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::reply_test {
namespace {

using nlohmann::json;
// The fixture's identity, its peer and text helpers.
using namespace testing;
using Fields = std::map<int, std::string>;

// 64 hex digits, that is 32 bytes: a target of this shape travels as bytes, while other texts
// travel as strings.
const std::string kTarget = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The cast to unsigned char matters: std::toupper is undefined for negative values other than EOF,
// which a plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
std::string marker(std::string_view version) { return "bin:" + hex_of(version); }
// `target` arrives with its kind in front, "bin:" or "str:", because the record carries either;
// the preview is text in both cases.
std::string record(const std::string& target, const std::string& preview) {
  return "bin{str:kind=str:reply,str:target=" + target + ",str:preview=str:" + preview + "}";
}

// The reply and send commands on a runtime fixture with a manager of its own (no network):
// queued messages stay in its router, where the test reads their wire form.
class ReplyCommandTest : public testing::MessagingCommandTest {
 protected:
  ReplyCommandTest() : MessagingCommandTest(send_commands) {}

  // Uses EXPECT and an early return because ASSERT cannot be used in a function that returns a
  // value. A refused command gives "", which callers can test before looking for a message.
  std::string sent_id(const std::string& name, const json& args) {
    const Answer answer = call(name, args);
    EXPECT_TRUE(answer.resolved) << answer.json;
    if (!answer.resolved) return "";
    return json::parse(answer.json)["msg_id"];
  }
  // The extension fields of the queued message `id` as they go on the wire.
  Fields wire_fields(const std::string& id) {
    // Held for the whole walk, since the loop refers to messages inside the router's own queue.
    std::lock_guard lock(fx_.state().lxmf.mutex);
    for (const auto& m : fx_.state().lxmf.value->router.pending_outbound) {
      if (m.hash && base::to_hex(*m.hash) == id) {
        // Packing the queued message and describing the bytes checks the encoded form rather than
        // the fields held in memory.
        auto packed = lxmf::pack_lxmf_message(m);
        EXPECT_TRUE(packed.has_value());
        return packed ? testing::describe_packed_fields(*packed) : Fields{};
      }
    }
    // Without this failure a missing message would look like one with no extension fields, because
    // both give an empty map.
    ADD_FAILURE() << "not queued: " << id;
    return {};
  }
  // "reply_to_id|reply_to_preview|title|content" of the row.
  std::string row(const std::string& id) {
    // In SQL, joining with NULL gives NULL, which ends up as "" here. An expected text such as
    // "|||plain" therefore also proves that the empty columns hold empty text and not NULL.
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(
        "SELECT reply_to_id || '|' || reply_to_preview || '|' || title || '|' || content FROM messages WHERE id = ?1");
    stmt->bind(1, id);
    if (!stmt->step().value_or(false)) return "";
    return stmt->column_text(0).value_or("");
  }
};

TEST_F(ReplyCommandTest, EachKindOfTargetGivesItsFieldsOnTheWireAndItsRow) {
  const std::string bidi = repeat("\u202e\u05d0", 5000);  // 10 KB: right-to-left override and alef
  // 64 pairs are 128 characters, the length at which the reply id is cut; the preview of the same
  // case keeps 100 pairs, its 200 characters.
  const std::string bidi_cut = repeat("\u202e\u05d0", 64);
  // 199 letters, a blank and 50 more letters make 250 characters. The cut at 200 ends on the
  // blank, which is trimmed too, so 199 remain. The two-byte letter shows that characters are
  // counted, not bytes.
  const std::string long_preview = repeat("\u00fc", 199) + " " + repeat("x", 50);
  const std::string preview_cut = repeat("\u00fc", 199);
  struct Case {
    std::string name;
    std::optional<json> reply_to_id;  // nothing: the key is left out
    std::optional<json> preview;
    Fields fields;
    std::string row;
  };
  const std::string v2 = marker("corvanta.chat.v2");
  const std::string v1 = marker("corvanta.chat.v1");
  // Without a reply id there are no extension fields, yet the row keeps the preview. A 64-digit
  // hex target adds 0x30 and the v2 marker, plus 0x31 when the preview is not empty; other targets
  // get the v1 marker and the record alone. The upper-case target gives the same bytes on the
  // wire, but its row keeps the letters as typed.
  const std::vector<Case> cases{
      {"absent", std::nullopt, "said before", {}, "|said before"},
      {"null", json(nullptr), "said before", {}, "|said before"},
      {"blank", " \t\u3000 ", "said before", {}, "|said before"},
      {"64 lower-case hex", "  " + kTarget + " ", "said before",
       {{0x30, "bin:" + kTarget}, {0x31, "bin:" + hex_of("said before")}, {0xFB, v2},
        {0xFC, record("bin:" + kTarget, "said before")}},
       kTarget + "|said before"},
      {"64 upper-case hex", upper(kTarget), "said before",
       {{0x30, "bin:" + kTarget}, {0x31, "bin:" + hex_of("said before")}, {0xFB, v2},
        {0xFC, record("bin:" + kTarget, "said before")}},
       upper(kTarget) + "|said before"},
      {"64 hex, no preview", kTarget, std::nullopt,
       {{0x30, "bin:" + kTarget}, {0xFB, v2}, {0xFC, record("bin:" + kTarget, "")}}, kTarget + "|"},
      {"client id unknown to the map", "out_0123456789abcdef0123456789abcdef", "said before",
       {{0xFB, v1}, {0xFC, record("str:out_0123456789abcdef0123456789abcdef", "said before")}},
       "out_0123456789abcdef0123456789abcdef|said before"},
      {"other text", "note 7", "",
       {{0xFB, v1}, {0xFC, record("str:note 7", "")}}, "note 7|"},
      {"250-character preview", kTarget, long_preview,
       {{0x30, "bin:" + kTarget}, {0x31, "bin:" + hex_of(preview_cut)}, {0xFB, v2},
        {0xFC, record("bin:" + kTarget, preview_cut)}},
       kTarget + "|" + preview_cut},
      {"10 KB of bidi controls", bidi, bidi,
       {{0xFB, v1}, {0xFC, record("str:" + bidi_cut, repeat("\u202e\u05d0", 100))}},
       bidi_cut + "|" + repeat("\u202e\u05d0", 100)},
  };
  for (const auto& c : cases) {
    json args{{"dest_hash", kPeer}, {"content", " the answer "}};
    if (c.reply_to_id) args["reply_to_id"] = *c.reply_to_id;
    if (c.preview) args["reply_to_preview"] = *c.preview;
    // Cleared for each case, so that steps() below holds the events of this send alone.
    fx_.emitter().clear();
    const std::string id = sent_id("send_lxmf_reply", json{{"args", args}});
    ASSERT_FALSE(id.empty()) << c.name;
    EXPECT_EQ(wire_fields(id), c.fields) << c.name;
    // The two bars enclose an empty title, and the content was sent with blanks around it that
    // must be gone from the row.
    EXPECT_EQ(row(id), c.row + "||the answer") << c.name;
    EXPECT_EQ(steps(), (std::vector<json>{{{"step", "sending"}, {"message", "Reply queued for delivery"},
                                            {"msg_id", id}, {"client_msg_id", nullptr}}}))
        << c.name;
  }
}

// resolve_reply_target is tested here through the command: a known client id is replaced by its
// message id, and a blank one returns before the map is searched.
TEST_F(ReplyCommandTest, AClientIdOfThisRunBecomesTheRealIdAndTheEmptyIdNeverSearches) {
  // An earlier send without a client id of its own is recorded under the empty text.
  const std::string plain = sent_id(
      "send_lxmf_message", json{{"args", {{"dest_hash", kPeer}, {"content", "first"}, {"client_msg_id", ""}}}});
  const std::string earlier = sent_id(
      "send_lxmf_message",
      json{{"args", {{"dest_hash", kPeer}, {"content", "second"}, {"client_msg_id", "out_00000000000000000000000000000001"}}}});

  // Arguments may also come as an array in the field order of SendReplyArgs. The blanks around the
  // reply id must be trimmed before the lookup, or the recorded client id would not match.
  const std::string to_earlier = sent_id(
      "send_lxmf_reply",
      json{{"args", json::array({kPeer, "yes", " out_00000000000000000000000000000001 ", "second", nullptr, "out_r"})}});
  EXPECT_EQ(row(to_earlier), earlier + "|second||yes");
  // The client id itself is not hex, so a 0x30 field can only appear if it was replaced by the
  // real id before the message was built.
  EXPECT_EQ(wire_fields(to_earlier).at(0x30), "bin:" + earlier);

  // No reply id: a plain message, never a quote of the send recorded under the empty text.
  const std::vector<std::pair<json, std::string>> without{{json::array({kPeer, "plain"}), "|||plain"},
                                                          {json::array({kPeer, "plain", " "}), "|||plain"},
                                                          {json::array({kPeer, "plain", nullptr, "kept"}), "|kept||plain"}};
  for (const auto& [args, expected_row] : without) {
    const std::string id = sent_id("send_lxmf_reply", json{{"args", args}});
    EXPECT_EQ(wire_fields(id), Fields{}) << args;
    EXPECT_EQ(row(id), expected_row) << args << " (earlier plain send " << plain << ")";
  }
  // resolve_reply_target locks this mutex for a non-empty id, so it is taken here only after the
  // last send.
  std::lock_guard lock(fx_.state().client_msg_ids.mutex);
  EXPECT_EQ(fx_.state().client_msg_ids.value.at(to_earlier), "out_r");
}

// Three kinds of refusal differ in shape: input checks answer "Invalid reply" with an error step,
// the uninitialized network has its own code and step, and undecodable arguments give a plain
// string with no step at all.
TEST_F(ReplyCommandTest, BadInputIsRefusedBeforeAnythingIsStoredOrLogged) {
  struct Case {
    std::string name;
    json args;
    Answer answer;
    std::vector<json> events;
  };
  const Answer invalid{false, R"({"code":"bad_request","message":"Invalid reply"})"};
  // No client id is expected in the event although the arguments carry "c", in line with
  // failure_event_has_client_id being false in kReplySend.
  const json invalid_event{{"step", "error"}, {"message", "Invalid reply"}};
  // Fills in a valid reply id and client id, so that only the destination or the content can cause
  // the refusal.
  auto reply = [](const json& dest, const json& content) {
    return json{{"args", {{"dest_hash", dest}, {"content", content}, {"reply_to_id", kTarget}, {"client_msg_id", "c"}}}};
  };
  // 15 and 65 digits are refused as a destination while 40 digits pass that check and fail later
  // with a different error.
  const std::vector<Case> cases{
      {"15 digits", reply(std::string(15, 'a'), "hi"), invalid, {invalid_event}},
      {"65 digits", reply(std::string(65, 'a'), "hi"), invalid, {invalid_event}},
      {"0x prefix", reply("0x" + std::string(30, 'a'), "hi"), invalid, {invalid_event}},
      {"content of blanks only", reply(kPeer, " \n "), invalid, {invalid_event}},
      {"40 digits", reply(std::string(40, 'a'), "hi"),
       {false, R"({"code":"lxmf_not_initialized","message":"LXMF not initialized"})"},
       {{{"step", "error"}, {"message", "LXMF not initialized"}}}},
      {"seven values", json{{"args", json::array({kPeer, "hi", nullptr, nullptr, nullptr, nullptr, nullptr})}},
       {false, R"("invalid args `args` for command `send_lxmf_reply`: invalid length 7, expected struct SendReplyArgs with 6 elements")"},
       {}},
      {"one value", json{{"args", json::array({kPeer})}},
       {false, R"("invalid args `args` for command `send_lxmf_reply`: invalid length 1, expected struct SendReplyArgs with 6 elements")"},
       {}},
      {"a number for the reply id", json{{"args", {{"dest_hash", kPeer}, {"content", "hi"}, {"reply_to_id", 5}}}},
       {false, R"("invalid args `args` for command `send_lxmf_reply`: invalid type: integer `5`, expected a string")"},
       {}},
      {"a flag for the content", json{{"args", {{"dest_hash", kPeer}, {"content", true}}}},
       {false, R"("invalid args `args` for command `send_lxmf_reply`: invalid type: boolean `true`, expected a string")"},
       {}},
  };
  // Switched on first; with the log off, the absence of network events below would prove nothing.
  runtime::enable_network_log(fx_.state(), true);
  for (const auto& c : cases) {
    fx_.emitter().clear();
    EXPECT_EQ(call("send_lxmf_reply", c.args), c.answer) << c.name;
    EXPECT_EQ(steps(), c.events) << c.name;
    EXPECT_TRUE(fx_.emitter().named("network_event").empty()) << c.name;
  }
  auto conn = fx_.db().get();
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages");
  (void)stmt->step();
  // The count covers all the cases together, and -1 keeps a failed read from passing as zero rows.
  EXPECT_EQ(stmt->column_int(0).value_or(-1), 0);
}

}  // namespace
}  // namespace corvanta::commands::reply_test
