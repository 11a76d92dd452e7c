/*
 * Drives the reaction command with JSON arguments and compares its effects in four places: the
 * answer, the stored rows, the queued message and the emitted update. Messages pile up in the
 * manager's router because no network takes them away, so the newest is always at the back. The
 * success cases share one database and build on each other's rows, which makes their order part of
 * the test. The refusal cases run on a fixture of their own and end by removing the manager.
 */
#include "corvanta-commands/commands/messaging/reaction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/messaging/command_fixture_testing.hpp"
#include "corvanta-commands/commands/messaging/wire_fields_testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/message.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::reaction_test {
namespace {

using nlohmann::json;
// The fixture's identity, its peer and text helpers.
using namespace testing;
using Fields = std::map<int, std::string>;

// 64 hex digits, or 32 bytes, so the encoder can send this id in binary; an id such as `m-1` has
// to travel as text.
const std::string kTarget = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// The reaction command on a runtime fixture with a manager of its own (no network): queued
// messages stay in its router, where the test reads their wire form.
class ReactionCommandTest : public testing::MessagingCommandTest {
 protected:
  ReactionCommandTest() : MessagingCommandTest(reaction_commands) {}

  Answer call(const json& args) { return MessagingCommandTest::call("send_reaction", args); }
  // Gives 0 when there is no manager, so it does not read an empty optional.
  size_t queued() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return fx_.state().lxmf.value ? fx_.state().lxmf.value->router.pending_outbound.size() : 0;
  }
  // Content and wire fields of the last queued message.
  std::pair<std::string, Fields> last_sent() {
    // The lock covers the packing as well, because `m` refers to an element inside the router's
    // queue. The queue must not be empty, which callers establish by checking its size first.
    std::lock_guard lock(fx_.state().lxmf.mutex);
    const auto& m = fx_.state().lxmf.value->router.pending_outbound.back();
    auto packed = lxmf::pack_lxmf_message(m);
    EXPECT_TRUE(packed.has_value());
    // If packing failed, the expectation above has already recorded it, and empty fields avoid
    // reading a missing value.
    return {m.content, packed ? testing::describe_packed_fields(*packed) : Fields{}};
  }
  // "sender|emoji|identity" of every stored reaction, oldest first.
  std::vector<std::string> rows(const std::string& message_id) {
    // Reads the table directly, so the rows are checked independently of the query behind the
    // update event. A failing step ends the loop just as the last row does.
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(
        "SELECT sender || '|' || emoji || '|' || identity_id FROM reactions WHERE message_id = ?1 ORDER BY rowid");
    stmt->bind(1, message_id);
    std::vector<std::string> out;
    while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value_or(""));
    return out;
  }
  // The emojis of every "reaction_update" for `message_id`, one list per event.
  std::vector<std::vector<std::string>> updates(const std::string& message_id) {
    // The id is asserted, not used as a filter: an event for another message fails the test.
    // Callers therefore clear the emitter before the command they examine.
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fx_.emitter().named("reaction_update")) {
      EXPECT_EQ(e.payload["message_id"], message_id);
      std::vector<std::string> emojis;
      for (const auto& r : e.payload["reactions"]) {
        // These tests store only the user's own reactions, so each sender must be the fixture's
        // own hash.
        EXPECT_EQ(r["sender"], kLxmfHash);
        EXPECT_TRUE(r["timestamp"].is_number_float());
        emojis.push_back(r["emoji"]);
      }
      out.push_back(std::move(emojis));
    }
    return out;
  }
};

// The expected form of a row in `rows`: own hash, emoji and identity, joined by bars.
std::string own(std::string_view emoji) { return std::string(kLxmfHash) + "|" + std::string(emoji) + "|" + kIdentity; }

TEST_F(ReactionCommandTest, AddsAndRemovalsChangeTheOwnRowAndSendTheirFields) {
  const std::string thumbs = "\U0001F44D";
  const std::string party = "\U0001F389";
  const std::string v2 = "bin:" + hex_of("corvanta.chat.v2");
  const std::string v1 = "bin:" + hex_of("corvanta.chat.v1");
  // Describes the structured record every reaction carries. The target arrives with its type
  // prefix, because it may be binary or text.
  auto record = [](const std::string& target, const std::string& emoji, const std::string& action) {
    return "bin{str:kind=str:reaction,str:target=" + target + ",str:emoji=str:" + emoji + ",str:action=str:" + action +
           "}";
  };
  // Describes the short form, with integer keys for the binary target and the emoji's bytes. It
  // has no place for an action, and the cases expect it only for additions to a binary id.
  auto compact = [&](const std::string& emoji) {
    return "{int:0=bin:" + kTarget + ",int:1=bin:" + hex_of(emoji) + "}";
  };
  struct Case {
    std::string name;
    json args;
    std::string message_id;  // as stored
    std::vector<std::string> rows;
    std::string content;
    Fields fields;
  };
  // Array arguments fill the record's fields by position: destination, message id, emoji, action,
  // method. The rows for the shared target develop from case to case: thumbs, then thumbs and
  // party, then party alone once thumbs is removed. Cutting comes before trimming: 16 blanks and
  // "remove" are cut to 16 blanks, which trim to an empty action and so add. Likewise 15 emojis, a
  // blank and 4 more are cut to 16 characters and trimmed to 15.
  const std::vector<Case> cases{
      {"add without action", json::array({kPeer, " " + kTarget + " ", thumbs}), kTarget, {own(thumbs)},
       "Reacted to your message with " + thumbs + ".",
       {{0x40, compact(thumbs)}, {0xFB, v2}, {0xFC, record("bin:" + kTarget, thumbs, "add")}}},
      {"the same emoji again", json::array({kPeer, kTarget, thumbs, "add", "auto"}), kTarget, {own(thumbs)},
       "Reacted to your message with " + thumbs + ".",
       {{0x40, compact(thumbs)}, {0xFB, v2}, {0xFC, record("bin:" + kTarget, thumbs, "add")}}},
      {"Remove with a capital adds", json::array({kPeer, kTarget, thumbs, "Remove"}), kTarget, {own(thumbs)},
       "Reacted to your message with " + thumbs + ".",
       {{0x40, compact(thumbs)}, {0xFB, v2}, {0xFC, record("bin:" + kTarget, thumbs, "add")}}},
      {"16 blanks before remove add", json::array({kPeer, kTarget, party, std::string(16, ' ') + "remove"}), kTarget,
       {own(thumbs), own(party)}, "Reacted to your message with " + party + ".",
       {{0x40, compact(party)}, {0xFB, v2}, {0xFC, record("bin:" + kTarget, party, "add")}}},
      {"remove with blanks around", json::array({kPeer, kTarget, thumbs, " remove "}), kTarget, {own(party)},
       "Removed a reaction from your message.", {{0xFB, v2}, {0xFC, record("bin:" + kTarget, thumbs, "remove")}}},
      {"removing what is not there", json::array({kPeer, kTarget, thumbs, "remove"}), kTarget, {own(party)},
       "Removed a reaction from your message.", {{0xFB, v2}, {0xFC, record("bin:" + kTarget, thumbs, "remove")}}},
      {"upper-case id is binary", json::array({kPeer, "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100", party}),
       "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100",
       {own(party)}, "Reacted to your message with " + party + ".",
       {{0x40, compact(party)}, {0xFB, v2}, {0xFC, record("bin:" + kTarget, party, "add")}}},
      {"a text id", json{{"dest_hash", kPeer}, {"message_id", "m-1"}, {"emoji", party}}, "m-1", {own(party)},
       "Reacted to your message with " + party + ".", {{0xFB, v1}, {0xFC, record("str:m-1", party, "add")}}},
      {"20 scalar values cut to 16, then trimmed", json::array({kPeer, "m-2", repeat(party, 15) + " " + repeat(party, 4)}),
       "m-2", {own(repeat(party, 15))}, "Reacted to your message with " + repeat(party, 15) + ".",
       {{0xFB, v1}, {0xFC, record("str:m-2", repeat(party, 15), "add")}}},
  };
  for (const auto& c : cases) {
    // Leaves exactly this case's events for the comparison at the end of the loop.
    fx_.emitter().clear();
    const size_t before = queued();
    const json args = c.args.is_array() ? json{{"args", c.args}} : json{{"args", c.args}};
    EXPECT_EQ(call(args), (Answer{true, "null"})) << c.name;
    EXPECT_EQ(rows(c.message_id), c.rows) << c.name;
    // Each case queues one message, even a repeated addition or the removal of something absent.
    // ASSERT stops the test before `last_sent` could look at the back of an empty queue.
    ASSERT_EQ(queued(), before + 1) << c.name;
    const auto [content, fields] = last_sent();
    EXPECT_EQ(content, c.content) << c.name;
    EXPECT_EQ(fields, c.fields) << c.name;
    std::vector<std::string> emojis;
    // Cuts the emoji out of the row: 32 characters and a bar stand on either side. A row with a
    // four-byte emoji is 70 bytes long, so this takes 70 - 66 = 4 bytes from offset 33.
    for (const auto& r : c.rows) emojis.push_back(r.substr(33, r.size() - 33 - 33));
    // One event is expected, listing the emojis in the order of the stored rows.
    EXPECT_EQ(updates(c.message_id), (std::vector<std::vector<std::string>>{emojis})) << c.name;
  }
}

TEST_F(ReactionCommandTest, RefusalsLeaveTheTableAndTheRouterUntouched) {
  const Answer missing{false, R"({"code":"bad_request","message":"Missing message_id or emoji"})"};
  struct Case {
    std::string name;
    json args;
    Answer answer;
    size_t events;  // "reaction_update"
  };
  // U+2003 is a wide space, so that id trims to nothing. Arguments of the wrong shape are refused
  // with a plain JSON string, whereas the command's own refusals are objects with a code and a
  // message.
  const std::vector<Case> cases{
      {"blank emoji", json::array({kPeer, kTarget, " \t "}), missing, 0},
      {"blank message id", json::array({kPeer, "\u2003", "x"}), missing, 0},
      {"empty both", json::array({kPeer, "", ""}), missing, 0},
      {"six values", json::array({kPeer, kTarget, "x", "add", nullptr, nullptr}),
       {false, R"("invalid args `args` for command `send_reaction`: invalid length 6, expected struct SendReactionArgs with 5 elements")"},
       0},
      {"a number for the emoji", json{{"dest_hash", kPeer}, {"message_id", kTarget}, {"emoji", 1}},
       {false, R"("invalid args `args` for command `send_reaction`: invalid type: integer `1`, expected a string")"}, 0},
      // Not a destination: skipped quietly, the page still hears the message's reactions.
      {"destination of 40 digits", json::array({std::string(40, 'a'), kTarget, "x"}), {true, "null"}, 1},
      {"destination not hex", json::array({"not a hash", kTarget, "x"}), {true, "null"}, 1},
  };
  for (const auto& c : cases) {
    fx_.emitter().clear();
    const json args{{"args", c.args}};
    EXPECT_EQ(call(args), c.answer) << c.name;
    EXPECT_EQ(fx_.emitter().named("reaction_update").size(), c.events) << c.name;
  }
  // The emitter is cleared before each case, so this sees only the last one: a single event whose
  // reaction list is empty.
  EXPECT_EQ(updates(kTarget), (std::vector<std::vector<std::string>>{{}}));
  EXPECT_TRUE(rows(kTarget).empty());
  EXPECT_EQ(queued(), 0u);

  {
    // The lock ends with this block, because the command takes the same mutex and could not
    // proceed while the test held it.
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value.reset();
  }
  fx_.emitter().clear();
  // With valid arguments and no manager, the command has to fail before it writes a row or emits
  // an update.
  EXPECT_EQ(call(json{{"args", json::array({kPeer, kTarget, "x"})}}),
            (Answer{false, R"({"code":"lxmf_not_initialized","message":"LXMF not initialized"})"}));
  EXPECT_TRUE(rows(kTarget).empty());
  EXPECT_TRUE(fx_.emitter().named("reaction_update").empty());
}

}  // namespace
}  // namespace corvanta::commands::reaction_test
