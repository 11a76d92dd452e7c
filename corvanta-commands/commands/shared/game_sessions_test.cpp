/*
 * Saves sessions through the real coroutine and checks the outcome on two sides: the table, read
 * back with plain SQL, and the events recorded by the fixture's emitter. The clock is set by hand
 * where timestamps matter, so that they can be compared as exact text. Events are compared in
 * order as well as in content.
 */
#include "corvanta-commands/commands/shared/game_sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands {
namespace {

constexpr const char* kGameOwner = "0123456789abcdef0123456789abcdef";
constexpr const char* kGameContact = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

class GameSessionsTest : public ::testing::Test {
 protected:
  // Runs the save to its end before returning, so a row can be read straight afterwards. Identity
  // and app are the same for all rows; the contact varies only where a test passes one.
  void save(std::string sid, nlohmann::json::object_t fields, std::optional<std::string> delivery = std::nullopt,
            std::string contact = kGameContact) {
    fx_.run(save_app_session(fx_.state_ptr(), std::move(sid), kGameOwner, "chess", std::move(contact), std::move(fields),
                             std::move(delivery)));
  }
  // status, initiator, metadata, typeof(created_at), created_at, updated_at of one row.
  std::vector<std::string> row(const std::string& sid) {
    // The times are cast to text so that they can be compared exactly with the other columns, and
    // typeof shows how the creation time is stored, even when the field map held a whole number.
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(
        "SELECT status, initiator, metadata, typeof(created_at), CAST(created_at AS TEXT), CAST(updated_at AS TEXT) "
        "FROM app_sessions WHERE session_id = ?1");
    stmt->bind(1, sid);
    auto step = stmt->step();
    // A failed step and a missing row both give an empty list, which matches none of the expected
    // rows.
    if (!step || !*step) return {};
    std::vector<std::string> out;
    for (int i = 0; i < 6; ++i) out.push_back(stmt->column_text(i).value_or("?"));
    return out;
  }
  size_t rows() {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM app_sessions");
    (void)stmt->step();
    // An unreadable count becomes -1 and then a huge unsigned number, so it cannot pass for one of
    // the small counts expected.
    return static_cast<size_t>(stmt->column_int(0).value_or(-1));
  }

  harness::RuntimeFixture fx_;
};

TEST_F(GameSessionsTest, RowsAreWrittenFromTheFieldMapWithTheirDefaults) {
  // The half second can be held exactly in a double and shows that fractions of a second are kept.
  fx_.timers().clock()->set_timestamp(1700000000.5);
  struct Case {
    const char* sid;
    nlohmann::json::object_t fields;
    std::optional<std::string> delivery;
    std::vector<std::string> want;
  };
  // s1 has a status of the wrong type and gets all the defaults. s2 has text for metadata, which
  // is dropped, so only the delivery state remains. s3 brings its own creation time, which is kept
  // while the update time comes from the clock, and its old delivery state is replaced.
  const Case cases[] = {
      {"s1", {{"status", 3}}, std::nullopt, {"pending", "", "{}", "real", "1700000000.5", "1700000000.5"}},
      {"s2", {{"status", "active"}, {"initiator", "me"}, {"metadata", "text"}}, "sent",
       {"active", "me", R"({"delivery_state":"sent"})", "real", "1700000000.5", "1700000000.5"}},
      {"s3", {{"metadata", {{"delivery_state", "old"}, {"board", "x"}}}, {"created_at", 1600000000}}, "delivered",
       {"pending", "", R"({"board":"x","delivery_state":"delivered"})", "real", "1600000000.0", "1700000000.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    save(c.sid, c.fields, c.delivery);
    EXPECT_EQ(row(c.sid), c.want);
  }
  // A second save replaces the row: one row, the later times.
  fx_.timers().clock()->set_timestamp(1700000100.0);
  save("s1", {{"status", "done"}});
  // Still three, although four saves have run: the fourth used the id of the first.
  EXPECT_EQ(rows(), 3u);
  EXPECT_EQ(row("s1")[0], "done");
  EXPECT_EQ(row("s1")[5], "1700000100.0");
}

TEST_F(GameSessionsTest, AnEmptySessionIdIsRefusedWithOneWarning) {
  base::log::Capture logs;
  save("", {{"status", "active"}}, "sent");
  EXPECT_EQ(rows(), 0u);
  ASSERT_EQ(logs.count("refusing to persist app_session with empty session_id"), 1u);
  // Takes the first record, so the refusal has to be the first thing logged during the save.
  const auto record = logs.records().front();
  EXPECT_EQ(record.target, "ttt_trace");
  EXPECT_NE(record.text.find("step=save_session.empty_sid_rejected"), std::string::npos);
}

TEST_F(GameSessionsTest, OnlyTheChangedSessionIsSentForTheContactFirstThenForAll) {
  save("s1", {{"status", "active"}});
  save("s2", {{"status", "active"}}, std::nullopt, "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0");
  // No contact is given, so this sends one event; the next call sends two and the missing session
  // one, which makes the four expected below. The two saves before it must therefore emit nothing.
  fx_.run(emit_game_session(fx_.state_ptr(), kGameOwner, "s2", std::nullopt));
  fx_.run(emit_game_session(fx_.state_ptr(), kGameOwner, "s1", std::string(kGameContact)));
  fx_.run(emit_game_session(fx_.state_ptr(), kGameOwner, "gone", std::string(kGameContact)));
  const auto events = fx_.emitter().events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "all_game_sessions");
  ASSERT_EQ(events[0].payload["sessions"].size(), 1u);
  EXPECT_EQ(events[0].payload["sessions"][0]["session_id"], "s2");
  EXPECT_EQ(events[1].name, "active_games");
  EXPECT_EQ(events[1].payload["hash"], kGameContact);
  ASSERT_EQ(events[1].payload["games"].size(), 1u);
  EXPECT_EQ(events[1].payload["games"][0]["session_id"], "s1");
  EXPECT_EQ(events[2].name, "all_game_sessions");
  // Both events of one change have to carry the same record.
  EXPECT_EQ(events[2].payload["sessions"], events[1].payload["games"]);
  EXPECT_EQ(events[3].name, "game_session_deleted");
  EXPECT_EQ(events[3].payload, (nlohmann::json{{"session_id", "gone"}}));
}

}  // namespace
}  // namespace corvanta::commands
