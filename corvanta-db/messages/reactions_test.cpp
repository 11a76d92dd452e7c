/*
 * Exercises the reaction functions on a new TestDatabase per test. The writers return nothing, so
 * their effect is checked by listing the reactions or counting rows with direct SQL. Where order
 * matters, the test clock is advanced by hand between additions.
 */
#include "corvanta-db/messages/reactions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/messages/messages_testing.hpp"

namespace corvanta::db::reactions_test {
namespace {

// "sender:emoji" of each reaction, in the order given.
std::vector<std::string> listed(const std::vector<nlohmann::json>& reactions) {
  std::vector<std::string> out;
  for (const auto& r : reactions) out.push_back(r["sender"].get<std::string>() + ":" + r["emoji"].get<std::string>());
  return out;
}

TEST(ReactionsTest, AddKeepsTheFirstTimestampAndListsOldestFirst) {
  TestDatabase db;
  add_reaction(db.pool(), "m1", "peer", "👍", "ident");
  const auto first = get_reactions(db.pool(), "m1", "ident");
  ASSERT_EQ(first.size(), 1u);
  // The whole text is compared, which also fixes the key order: nlohmann::json sorts object keys
  // by name. The timestamp is taken from the record itself, as only its place matters here.
  EXPECT_EQ(first[0].dump(),
            R"({"emoji":"👍","sender":"peer","timestamp":)" + first[0]["timestamp"].dump() + "}");

  db.clock().advance_seconds(5);
  add_reaction(db.pool(), "m1", "peer", "👍", "ident");  // again: no change
  db.clock().advance_seconds(5);
  add_reaction(db.pool(), "m1", "peer", "🎉", "ident");
  db.clock().advance_seconds(5);
  add_reaction(db.pool(), "m1", "me", "👍", "ident");

  const auto all = get_reactions(db.pool(), "m1", "ident");
  EXPECT_EQ(listed(all), (std::vector<std::string>{"peer:👍", "peer:🎉", "me:👍"}));
  EXPECT_EQ(all[0]["timestamp"], first[0]["timestamp"]);
  // Five seconds pass before the ignored repeat and five more before the second emoji, which makes
  // 10. Had the repeat refreshed the first timestamp, the difference would be 5.
  EXPECT_EQ(all[1]["timestamp"].get<double>() - all[0]["timestamp"].get<double>(), 10.0);
  // The message itself is not stored: reactions name it only by id.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages"), 0);
}

TEST(ReactionsTest, RemoveTakesOnlyTheMatchingReactionOfItsIdentity) {
  TestDatabase db;
  add_reaction(db.pool(), "m1", "peer", "👍", "ident");
  add_reaction(db.pool(), "m1", "peer", "🎉", "ident");
  add_reaction(db.pool(), "m1", "peer", "👍", "ident2");

  struct Case {
    const char* message_id;
    const char* sender;
    const char* emoji;
    const char* identity_id;
  };
  // Each case differs from a stored row in one field: emoji, sender, message and identity in turn.
  // The count staying at 3 shows that the DELETE compares all four.
  for (const auto& c : {Case{"m1", "peer", "❤", "ident"}, Case{"m1", "me", "👍", "ident"},
                        Case{"m2", "peer", "👍", "ident"}, Case{"m1", "peer", "🎉", "ident2"}}) {
    SCOPED_TRACE(std::string(c.message_id) + c.sender + c.emoji + c.identity_id);
    remove_reaction(db.pool(), c.message_id, c.sender, c.emoji, c.identity_id);
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM reactions"), 3);
  }
  remove_reaction(db.pool(), "m1", "peer", "👍", "ident");
  EXPECT_EQ(listed(get_reactions(db.pool(), "m1", "ident")), std::vector<std::string>{"peer:🎉"});
  EXPECT_EQ(listed(get_reactions(db.pool(), "m1", "ident2")), std::vector<std::string>{"peer:👍"});
  EXPECT_TRUE(get_reactions(db.pool(), "unknown", "ident").empty());
}

TEST(ReactionsTest, OddTextAndUnreadableRows) {
  TestDatabase db;
  // The quote would end an SQL literal if the text were spliced into the statement instead of
  // bound. The length and the final multi-byte character would reveal a cut.
  const std::string odd = "'); DELETE FROM reactions; --" + std::string(100'000, 'e') + "🙂";
  add_reaction(db.pool(), odd, odd, odd, odd);
  const auto got = get_reactions(db.pool(), odd, odd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["sender"], odd);
  EXPECT_EQ(got[0]["emoji"], odd);

  db.exec("INSERT INTO reactions (message_id, sender, emoji, timestamp, identity_id) VALUES "
          "('m', 's1', 'int', 7, 'i'), ('m', 's2', 'inf', 1e999, 'i'), ('m', x'00', 'blob', 8, 'i'),"
          "('m', 's3', 'text-ts', 'later', 'i')");
  const auto rows = get_reactions(db.pool(), "m", "i");
  // By timestamp, the row with the blob sender (8) would stand between these two. It is skipped,
  // as is the row whose timestamp is text, and neither ends the listing.
  EXPECT_EQ(listed(rows), (std::vector<std::string>{"s1:int", "s2:inf"}));
  EXPECT_EQ(rows[0]["timestamp"], 7.0);
  EXPECT_EQ(rows[1]["timestamp"], nullptr);
}

TEST(ReactionsTest, UnreachableDatabaseChangesAndListsNothing) {
  TestDatabase db;
  // Stored through the working pool first, so the empty list below comes from the missing
  // connection and not from an empty table.
  add_reaction(db.pool(), "m1", "peer", "👍", "ident");
  ExhaustedPool unreachable(db);
  add_reaction(unreachable.pool(), "m1", "peer", "🎉", "ident");
  remove_reaction(unreachable.pool(), "m1", "peer", "👍", "ident");
  EXPECT_TRUE(get_reactions(unreachable.pool(), "m1", "ident").empty());
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM reactions"), 1);
}

}  // namespace
}  // namespace corvanta::db::reactions_test
