/*
 * Exercises blocks and queued blackholes on real test databases. Odd column values are planted
 * with raw SQL, and the row readers are driven through two local helpers that prepare their own
 * queries, which tests the readers apart from the public listing functions. ExhaustedPool stands
 * for a database that gives no connection, and a dropped table for a query that cannot be
 * prepared. The last test follows one contact through block, repeated block and unblock.
 */
#include "corvanta-db/peers/blocking.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "corvanta-db/peers/contacts.hpp"

#include "corvanta-db/db_testing.hpp"

namespace corvanta::db::blocking_test {
namespace {

// Any failure yields an empty list. The tests that use this helper expect entries, so trouble here
// shows up as a failed comparison and not as a silent pass.
std::vector<nlohmann::json> blocked_listing(TestDatabase& db, std::string_view identity_id) {
  std::vector<nlohmann::json> entries;
  auto conn = db.pool().get();
  if (!conn) return entries;
  auto stmt = (*conn)->prepare(
      "SELECT dest_hash, display_name, blocked_at FROM blocked_contacts WHERE identity_id = ?1 "
      "ORDER BY blocked_at DESC");
  if (!stmt) return entries;
  stmt->bind(1, identity_id);
  while (auto entry = blocked_contact_row(*stmt)) entries.push_back(std::move(*entry));
  return entries;
}

// The query must select the five columns in the order pending_blackhole_row reads them and take
// its key as ?1.
std::vector<PendingBlackhole> pending_listing(TestDatabase& db, std::string_view sql, std::string_view key) {
  std::vector<PendingBlackhole> entries;
  auto conn = db.pool().get();
  if (!conn) return entries;
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return entries;
  stmt->bind(1, key);
  while (auto entry = pending_blackhole_row(*stmt)) entries.push_back(std::move(*entry));
  return entries;
}

constexpr std::string_view kPendingOfIdentity =
    "SELECT dest_hash, identity_id, reason_label, ttl_seconds, queued_at\n"
    "  FROM pending_blackholes WHERE identity_id = ?1 ORDER BY queued_at DESC";
constexpr std::string_view kPendingOfDestination =
    "SELECT dest_hash, identity_id, reason_label, ttl_seconds, queued_at\n"
    "  FROM pending_blackholes WHERE dest_hash = ?1";

TEST(BlockingTest, BlockIsPerIdentityAndAnUnreachableDatabaseBlocksNothing) {
  TestDatabase db;
  db.exec("INSERT INTO blocked_contacts (dest_hash, identity_id, blocked_at) VALUES ('d', 'me', 1)");
  struct Case {
    const char* dest;
    const char* identity;
    bool blocked;
  };
  // Each false case changes one thing from the blocked pair: the identity, the peer, or only the
  // letter case of the hash.
  const Case cases[] = {{"d", "me", true}, {"d", "you", false}, {"e", "me", false}, {"D", "me", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dest) + "/" + c.identity);
    EXPECT_EQ(is_blocked(db.pool(), c.dest, c.identity), c.blocked);
  }
  ExhaustedPool exhausted(db);
  // This same pair was blocked in the loop above, so false here comes from the missing connection
  // and not from the data.
  EXPECT_FALSE(is_blocked(exhausted.pool(), "d", "me"));
}

TEST(BlockingTest, ListingIsNewestFirstWithFallbacksAndWithoutUnreadableRows) {
  TestDatabase db;
  // d2 and d6 have a NULL and a blob name, both read as "". The blob x'64' has the byte of 'd' but
  // is not text, so that row is left out, and d5 belongs to another identity. 1e999 overflows to
  // infinity and sorts first; the NULL time of d3 sorts last in descending order and reads as 0.0.
  db.exec("INSERT INTO blocked_contacts (dest_hash, identity_id, display_name, blocked_at) VALUES "
          "('d1', 'me', 'One', 10), ('d2', 'me', NULL, 20.5), ('d3', 'me', 'Three', NULL), "
          "(x'64', 'me', 'blob hash', 30), ('d5', 'you', 'Other', 40), ('d6', 'me', x'41', 1e999)");
  const auto entries = blocked_listing(db, "me");
  // Comparing dumped text pins down number forms as well: 10.0 stays a floating value, and
  // infinity is written as null because JSON has no form for it. The keys come out in alphabetical
  // order.
  EXPECT_EQ(nlohmann::json(entries).dump(),
            R"([{"blocked_at":null,"display_name":"","hash":"d6"},)"
            R"({"blocked_at":20.5,"display_name":"","hash":"d2"},)"
            R"({"blocked_at":10.0,"display_name":"One","hash":"d1"},)"
            R"({"blocked_at":0.0,"display_name":"Three","hash":"d3"}])");
}

TEST(BlockingTest, ClearTakesOneIdentityOrWithEmptyTextAllAndLeavesTheQueue) {
  struct Case {
    const char* identity;
    const char* left;
  };
  // Clearing "me" leaves the block held by "you"; the empty identity leaves none.
  const Case cases[] = {{"me", "you"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    TestDatabase db;
    db.exec("INSERT INTO blocked_contacts (dest_hash, identity_id) VALUES ('d', 'me'), ('d', 'you');"
            "INSERT INTO pending_blackholes (dest_hash, identity_id, queued_at) VALUES ('d', 'me', 1)");
    clear_blocked_contacts(db.pool(), c.identity);
    // group_concat over no rows gives NULL, so COALESCE turns the "none left" case into comparable
    // empty text.
    EXPECT_EQ(db.query_text("SELECT COALESCE(group_concat(identity_id), '') FROM blocked_contacts"), c.left);
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM pending_blackholes"), 1);
  }
}

TEST(BlockingTest, PendingDeleteAnswersTrueOnlyForTheCallThatRemovedTheRow) {
  TestDatabase db;
  db.exec("INSERT INTO pending_blackholes (dest_hash, identity_id, queued_at) VALUES ('d', 'me', 1), ('d', 'you', 1)");
  ExhaustedPool exhausted(db);
  // Fails without a connection; the true on the next call shows that the row was still there.
  EXPECT_FALSE(delete_pending_blackhole(exhausted.pool(), "d", "me"));
  EXPECT_TRUE(delete_pending_blackhole(db.pool(), "d", "me"));
  EXPECT_FALSE(delete_pending_blackhole(db.pool(), "d", "me"));
  // The same peer queued for "you" must survive, as the delete matches both peer and identity.
  EXPECT_EQ(db.query_text("SELECT group_concat(identity_id) FROM pending_blackholes"), "you");
}

TEST(BlockingTest, PendingRowsReadOptionalValuesAndSkipUnreadableOnes) {
  TestDatabase db;
  // d4 has a blob label, d5 a text TTL, d6 a text queue time, and the last "me" row a blob hash;
  // these are skipped, not listed with gaps. The whole numbers of d3 are read as 60.0 and 80.0.
  db.exec("INSERT INTO pending_blackholes (dest_hash, identity_id, reason_label, ttl_seconds, queued_at) VALUES "
          "('d1', 'me', 'spam', 3600.5, 100), ('d2', 'me', NULL, NULL, 90), ('d3', 'me', 'r', 60, 80), "
          "('d4', 'me', x'00', NULL, 70), ('d5', 'me', NULL, 'long', 60), ('d6', 'me', NULL, NULL, 'x'), "
          "(x'64', 'me', NULL, NULL, 50), ('d1', 'you', NULL, 5, 10)");
  const std::vector<PendingBlackhole> mine = {
      {"d1", "me", "spam", 3600.5, 100.0},
      {"d2", "me", std::nullopt, std::nullopt, 90.0},
      {"d3", "me", "r", 60.0, 80.0},
  };
  EXPECT_EQ(pending_listing(db, kPendingOfIdentity, "me"), mine);
  const auto of_d1 = pending_listing(db, kPendingOfDestination, "d1");
  ASSERT_EQ(of_d1.size(), 2u);
  EXPECT_EQ(of_d1[1], (PendingBlackhole{"d1", "you", std::nullopt, 5.0, 10.0}));
}

TEST(BlockingTest, TextOfAnySizeAndContentIsMatchedAsGiven) {
  TestDatabase db;
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it; a plain C string would end there. The quotes
  // and the comment mark would change a query built by pasting text.
  const std::string odd = std::string(100'000, 'b') + "' OR 1=1; --\"\0🙂"s;
  {
    auto conn = db.pool().get();
    ASSERT_TRUE(conn.has_value());
    // Bound, because this text cannot be pasted into a literal. ?1 appears three times, so a
    // single bind fills hash, identity and name.
    auto stmt = (*conn)->prepare(
        "INSERT INTO blocked_contacts (dest_hash, identity_id, display_name, blocked_at) VALUES (?1, ?1, ?1, 1)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind(1, odd).run().has_value());
  }
  EXPECT_TRUE(is_blocked(db.pool(), odd, odd));
  // The dropped byte lies after the NUL. A comparison that stopped at the NUL would find both
  // texts equal and answer true.
  EXPECT_FALSE(is_blocked(db.pool(), odd.substr(0, odd.size() - 1), odd));
  const auto entries = blocked_listing(db, odd);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["display_name"], odd);
  clear_blocked_contacts(db.pool(), odd);
  EXPECT_FALSE(is_blocked(db.pool(), odd, odd));
}

TEST(BlockingTest, QueuedEscalationIsReplacedPerPeerAndIdentityAndAFailedWriteWarnsOnce) {
  TestDatabase db;
  // Read once from the test clock, so stored queue times can be compared exactly.
  const double t0 = db.clock().now_timestamp();
  EXPECT_TRUE(enqueue_pending_blackhole(db.pool(), "d1", "me", std::nullopt, std::nullopt));
  EXPECT_TRUE(enqueue_pending_blackhole(db.pool(), "d1", "you", "spam", 60.0));
  db.clock().advance_seconds(5);
  // Only the "me" entry is queued again. It must end as a single row at t0 + 5, while the entry
  // for "you" keeps t0, its label and its TTL.
  EXPECT_TRUE(enqueue_pending_blackhole(db.pool(), "d1", "me", std::nullopt, std::nullopt));
  EXPECT_EQ(pending_listing(db, kPendingOfIdentity, "me"),
            (std::vector<PendingBlackhole>{{"d1", "me", std::nullopt, std::nullopt, t0 + 5}}));
  EXPECT_EQ(list_pending_blackholes(db.pool(), "you"),
            (std::vector<PendingBlackhole>{{"d1", "you", "spam", 60.0, t0}}));

  // Capture starts after the successful calls, so the counts below cover the two failing ones.
  base::log::Capture logs;
  ExhaustedPool exhausted(db);
  EXPECT_FALSE(enqueue_pending_blackhole(exhausted.pool(), "d2", "me", std::nullopt, std::nullopt));
  // Without the table the statement already fails to prepare, which is reported by the same
  // "INSERT failed" warning as a failed run.
  db.exec("DROP TABLE pending_blackholes");
  EXPECT_FALSE(enqueue_pending_blackhole(db.pool(), "d2", "me", std::nullopt, std::nullopt));
  EXPECT_EQ(logs.count("enqueue_pending_blackhole: pool.get() failed"), 1u);
  EXPECT_EQ(logs.count("enqueue_pending_blackhole: INSERT failed"), 1u);
  // The query cannot be prepared either, so the answer is no value and not an empty list.
  EXPECT_EQ(list_pending_blackholes(db.pool(), "me"), std::nullopt);
}

TEST(BlockingTest, BlockKeepsTheContactHiddenFromThatIdentitysListUntilUnblocked) {
  TestDatabase db;
  db.exec("INSERT INTO contacts (dest_hash, identity_id, display_name) VALUES ('d', 'me', 'Bob'), ('d', 'you', 'B')");
  {
    auto conn = db.pool().get();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(block_contact_conn(**conn, "d", "me", 10.0), "Bob");
    EXPECT_EQ(block_contact_conn(**conn, "d", "me", 20.0), "Bob") << "the contact keeps its name while blocked";
    // "e" is no contact, so the name is "", yet the block is still recorded, as the listing below
    // shows.
    EXPECT_EQ(block_contact_conn(**conn, "e", "me", 15.0), "");
  }
  // Both contact rows remain. The block hides the peer from the list of "me" alone, while "you"
  // still sees it.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM contacts WHERE dest_hash = 'd'"), 2);
  EXPECT_TRUE(get_contacts(db.pool(), "me").empty());
  EXPECT_EQ(get_contacts(db.pool(), "you").size(), 1u);
  const auto listed = list_blocked_contacts(db.pool(), "me");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // "d" leads because its second block moved the time from 10 to 20; had the first time been kept,
  // "e" at 15 would come first. Two entries also show that blocking twice adds no second row.
  EXPECT_EQ((*listed)[0], (nlohmann::json{{"hash", "d"}, {"display_name", "Bob"}, {"blocked_at", 20.0}}));
  EXPECT_EQ((*listed)[1]["hash"], "e");
  {
    auto conn = db.pool().get();
    ASSERT_TRUE(conn.has_value());
    unblock_contact_conn(**conn, "d", "me");
    // The second call finds no row to delete and must change nothing.
    unblock_contact_conn(**conn, "d", "me");
  }
  EXPECT_FALSE(is_blocked(db.pool(), "d", "me"));
  EXPECT_TRUE(is_blocked(db.pool(), "e", "me"));
  const auto back = get_contacts(db.pool(), "me");
  ASSERT_EQ(back.size(), 1u);
  // The name comes from the contact row kept during the block, so nothing had to be restored.
  EXPECT_EQ(back[0]["display_name"], "Bob");
  ExhaustedPool exhausted(db);
  EXPECT_EQ(list_blocked_contacts(exhausted.pool(), "me"), std::nullopt);
}

}  // namespace
}  // namespace corvanta::db::blocking_test
