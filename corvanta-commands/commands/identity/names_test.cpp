/*
 * Drives the commands that set an identity's status, display name and nickname, and checks the
 * cleaned text in the answer, in the stored row, in the running manager and in what is sent out.
 * The first test feeds tables of cases through run_cases with no manager running, so the rows
 * alone show the effect. The other two run with a manager and also count events and announce log
 * lines, one with an announce that goes out and one with no interface online. Cases in a table run
 * in order on the same rows, so a refused case is checked against what an earlier one stored.
 */
#include "corvanta-commands/commands/identity/names.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/identity/command_testing.hpp"
#include "corvanta-commands/commands/identity/log_target.hpp"
#include "corvanta-runtime/log_targets.hpp"

namespace corvanta::commands::identity_names_test {
namespace {

using nlohmann::json;
using testing::repeat;

json error(const std::string& code, const std::string& message) { return {{"code", code}, {"message", message}}; }
json bad_request(const std::string& message) { return error("bad_request", message); }

// Refusals are compared whole, code and message together, so a change of wording in the commands
// fails these tests.
const json kStatusTooLong = bad_request("Status must be 50 UTF-8 bytes or less");
const json kNameTooLong = bad_request("Display name must be 128 UTF-8 bytes or less");
const json kNameRequired = bad_request("display_name required");
const json kNoActive = error("conflict", "no active identity");

// Going through dump escapes control characters and NUL, so a case can carry raw text that would
// not be legal inside a JSON string literal.
std::string status_args(const std::string& status) { return json{{"status", status}}.dump(); }

// One call and what it must leave behind. A null stored_ field means the row's value is not looked
// at, so an expected empty text has to be given as "" and not left out.
struct Case {
  std::string command;
  std::string args;
  json answer;        // the resolved value, or null for a refusal
  json refusal;       // the refusal when refused
  json stored_status = nullptr;  // the row's status afterwards, when checked
  json stored_name = nullptr;    // the row's display name afterwards, when checked
  json stored_nick = nullptr;    // the row's nickname afterwards, when checked
};

class IdentityNamesTest : public testing::IdentityCommandTest {
 protected:
  // Calls each case in turn and reads the row again after it, refused or not, which is how a
  // refusal is shown to have written nothing. The hash names the row to read, which need not be
  // the one the command was aimed at: a case with an unknown hash still checks the known row.
  void run_cases(const std::vector<Case>& cases, const std::string& hash) {
    for (const auto& c : cases) {
      // Cut to 80 characters because some arguments hold texts of 128 bytes and more.
      SCOPED_TRACE(c.command + " " + c.args.substr(0, 80));
      const Answer answer = commands_.call(c.command, c.args);
      // The refusal decides which way a case goes, not the answer: api_update_identity resolves to
      // null, so a null answer can also be a success.
      if (c.refusal.is_null()) {
        EXPECT_TRUE(answer.resolved) << answer.json;
        EXPECT_EQ(json::parse(answer.json), c.answer);
      } else {
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(json::parse(answer.json), c.refusal);
      }
      const json stored = row(hash);
      if (!c.stored_status.is_null()) {
        EXPECT_EQ(stored["status"], c.stored_status);
      }
      if (!c.stored_name.is_null()) {
        EXPECT_EQ(stored["display_name"], c.stored_name);
      }
      if (!c.stored_nick.is_null()) {
        EXPECT_EQ(stored["nickname"], c.stored_nick);
      }
    }
  }
};

// The limits count bytes and the two kinds of text are cleaned differently: a newline inside a
// status becomes a space, while one inside a display name stays. An empty status is accepted and
// clears it, but an empty display name is refused. api_update_identity checks both texts before it
// writes either, so the nickname "ok" beside a 129-byte display name leaves the nickname as it
// was.
TEST_F(IdentityNamesTest, TextsAreCleanedCheckedAndStoredWithoutAManager) {
  // Before any identity: a bad text first, then the missing identity.
  run_cases({
                {"set_identity_status", status_args(repeat("s", 51)), nullptr, kStatusTooLong},
                {"set_identity_status", status_args("Away"), nullptr, kNoActive},
                {"api_set_display_name", json{{"args", {{"display_name", repeat("n", 129)}}}}.dump(), nullptr,
                 kNameTooLong},
                {"api_set_display_name", R"({"args": {}})", nullptr, kNameRequired},
                {"api_set_display_name", R"({"args": {"display_name": "Ana"}})", nullptr, kNoActive},
            },
            "");
  // Made only now, since the cases above need a folder with no active identity. The first one made
  // is the active one, and "Nick" becomes both its display name and its nickname.
  const Made a = make_identity("Nick");
  const Made b = make_identity();
  // Each letter takes two bytes in UTF-8, so 25 of them make exactly 50 bytes and pass. One more
  // "s" makes 51 bytes and is refused, although that is just 26 characters.
  const std::string two_byte_50 = repeat("\u00e9", 25);
  const std::string two_byte_51 = repeat("\u00e9", 25) + "s";
  run_cases(
      {
          {"set_identity_status", status_args(two_byte_50), {{"status", two_byte_50}}, nullptr, two_byte_50},
          {"set_identity_status", status_args(two_byte_51), nullptr, kStatusTooLong, two_byte_50},
          {"set_identity_status", status_args(" \tOut\nnow\r\n"), {{"status", "Out now"}}, nullptr, "Out now"},
          {"set_identity_status", status_args(std::string("a\0b", 3)), {{"status", "ab"}}, nullptr, "ab"},
          {"set_identity_status", status_args(" \t \u3000"), {{"status", ""}}, nullptr, ""},
          {"api_set_display_name", R"({"args": {"display_name": " \t "}})", nullptr, kNameRequired, nullptr, "Nick"},
          {"api_set_display_name", R"({"args": {"display_name": null}})", nullptr, kNameRequired},
          {"api_set_display_name", R"({"args": {}})", nullptr, kNameRequired},
          {"api_set_display_name", R"({"args": []})", nullptr, kNameRequired},
          {"api_set_display_name", json{{"args", {{"display_name", repeat("n", 129)}}}}.dump(), nullptr, kNameTooLong},
          {"api_set_display_name", json{{"args", {{"display_name", repeat("n", 128)}}}}.dump(),
           {{"display_name", repeat("n", 128)}}, nullptr, nullptr, repeat("n", 128)},
          {"api_set_display_name", R"({"args": ["\u0000 Ana\nB \u0000"]})", {{"display_name", "Ana\nB"}}, nullptr,
           nullptr, "Ana\nB", "Nick"},
      },
      a.hash);
  // The frame's own refusal of a mistyped argument is a text.
  EXPECT_TRUE(commands_.refused("set_identity_status", R"({"status": 5})").is_string());

  // Any identity's names by hash, in any case; an unknown one changes nothing.
  run_cases(
      {
          {"api_update_identity", json{{"hashHex", b.hash}, {"args", {{"nickname", " Work "}}}}.dump(), nullptr,
           nullptr, nullptr, nullptr, "Work"},
          {"api_update_identity",
           json{{"hashHex", testing::upper(b.hash)}, {"args", {{"nickname", ""}, {"display_name", "Bo"}}}}.dump(),
           nullptr, nullptr, nullptr, "Bo", ""},
          {"api_update_identity", json{{"hashHex", b.hash}, {"args", json::array()}}.dump(), nullptr, nullptr,
           nullptr, "Bo", ""},
          {"api_update_identity", json{{"hashHex", b.hash}, {"args", {{"nickname", repeat("n", 129)}}}}.dump(),
           nullptr, kNameTooLong, nullptr, "Bo", ""},
          {"api_update_identity",
           json{{"hashHex", b.hash}, {"args", {{"nickname", "ok"}, {"display_name", repeat("n", 129)}}}}.dump(),
           nullptr, kNameTooLong, nullptr, "Bo", ""},
          {"api_update_identity", json{{"hashHex", std::string(32, 'f')}, {"args", {{"nickname", "x"}}}}.dump(),
           nullptr, nullptr, nullptr, "Bo", ""},
      },
      b.hash);
  // A hash of the wrong form is refused, unlike the well-formed unknown hash above, which resolves
  // to null and changes nothing.
  for (const auto& hash : testing::malformed_hashes()) {
    EXPECT_EQ(commands_.refused("api_update_identity", json{{"hashHex", hash}, {"args", {{"nickname", "x"}}}}.dump()),
              bad_request("Invalid hash"));
  }
  // Setting the display name and editing the other identity both went past this row without
  // touching its nickname.
  EXPECT_EQ(row(a.hash)["nickname"], "Nick") << "the active identity's row kept its nickname";
  // Several status changes were stored above, yet with no manager running none of them raised an
  // event.
  EXPECT_EQ(fx_.emitter().count("lxmf_identity"), 0u);
}

TEST_F(IdentityNamesTest, WithAManagerTheTextsReachItTheEventAndAnAnnounce) {
  // The announce lines are counted from the log, so the level must let info through and the
  // capture must exist before the commands run.
  base::log::ScopedLevel level(runtime::kRuntimeLogTarget, base::log::Level::info);
  base::log::Capture capture;
  // Done before the runtime starts. The announces checked below need an interface online; the next
  // test shows them skipped without one.
  listen_on_loopback();
  const Made a = make_identity("Nick");
  fx_.start_runtime();
  ASSERT_EQ(session_hash(), a.hash);
  // Drops the events of the start itself, so that the one counted below can come only from the
  // status command.
  fx_.emitter().clear();
  // The start may already have announced, so the checks compare with this count and not with zero.
  const size_t sent_before = capture.count("announce sent");

  EXPECT_EQ(commands_.ok("set_identity_status", status_args("Away\tnow")), (json{{"status", "Away now"}}));
  const auto events = fx_.emitter().named("lxmf_identity");
  ASSERT_EQ(events.size(), 1u);
  // The event carries two hashes: "hash" is the identity's lxmf_hash, and "identity_hash" is the
  // one that names its row.
  EXPECT_EQ(events[0].payload, (json{{"display_name", "Nick"}, {"hash", a.lxmf_hash}, {"identity_hash", a.hash},
                                     {"status", "Away now"}}));
  EXPECT_GT(capture.count("announce sent"), sent_before);

  // Counted afresh, so the announce of the status cannot pass for the announce of the name.
  const size_t sent_after_status = capture.count("announce sent");
  EXPECT_EQ(commands_.ok("api_set_display_name", R"({"args": {"display_name": " Ana "}})"),
            (json{{"display_name", "Ana"}}));
  EXPECT_GT(capture.count("announce sent"), sent_after_status);
  EXPECT_EQ(fx_.emitter().count("lxmf_identity"), 1u) << "no event for a name";
  {
    // The manager is shared with the running runtime and is read under its mutex. The block ends
    // the lock before the next command, which may need the same mutex.
    std::lock_guard lock(fx_.state().lxmf.mutex);
    EXPECT_EQ(fx_.state().lxmf.value->status_text, "Away now");
    EXPECT_EQ(fx_.state().lxmf.value->display_name, "Ana");
  }
  // The same cleaned text must be in the database, not just in the manager.
  EXPECT_EQ(row(a.hash)["status"], "Away now");
  EXPECT_EQ(row(a.hash)["display_name"], "Ana");

  // A name edited by hash leaves the running manager alone.
  EXPECT_EQ(commands_.ok("api_update_identity", json{{"hashHex", a.hash}, {"args", {{"display_name", "Row"}}}}.dump()),
            json(nullptr));
  {
    // The row now says "Row" while the manager still says "Ana".
    std::lock_guard lock(fx_.state().lxmf.mutex);
    EXPECT_EQ(fx_.state().lxmf.value->display_name, "Ana");
  }
  fx_.shutdown_runtime();
}

// A skipped announce is not a failure: both commands still resolve, store their text and, for the
// status, raise the event.
TEST_F(IdentityNamesTest, WithNoInterfaceOnlineTheAnnounceIsSkipped) {
  base::log::ScopedLevel level(runtime::kRuntimeLogTarget, base::log::Level::info);
  base::log::Capture capture;
  const Made a = make_identity();
  // Puts a manager in place without starting the runtime, so the interface state is just what the
  // snapshot below says.
  fx_.install_manager(a.hash, a.lxmf_hash);
  runtime::store_interface_stats_snapshot(
      fx_.state(), json{{"interface_stats", {{"interfaces", json::array({{{"online", false}}})}}}});
  EXPECT_EQ(commands_.ok("set_identity_status", status_args("Quiet")), (json{{"status", "Quiet"}}));
  EXPECT_EQ(commands_.ok("api_set_display_name", R"({"args": ["Q"]})"), (json{{"display_name", "Q"}}));
  // One skip for the status and one for the name.
  EXPECT_EQ(capture.count("announce skipped: no interfaces online"), 2u);
  // The single event is the status's; the name adds none.
  EXPECT_EQ(fx_.emitter().count("lxmf_identity"), 1u);
  EXPECT_EQ(row(a.hash)["status"], "Quiet");
  EXPECT_EQ(row(a.hash)["display_name"], "Q");
}

}  // namespace
}  // namespace corvanta::commands::identity_names_test
