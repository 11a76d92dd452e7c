/*
 * Runs adopt_orphan_rows and fail_stale_outbound_messages against a test database. The tests seed
 * rows by SQL or save_message, run a repair for one identity, then read the rows back with a
 * query. The log is checked through a Capture opened after the seeding and before the repair, so
 * the counts cover the repair calls. Other identities' rows sit beside the repaired ones to show
 * that they stay as they were. The last test gives both repairs a pool that yields no connection
 * and reads the untouched rows through the working one.
 */
#include "corvanta-db/schema/startup_repairs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-db/messages/messages_testing.hpp"

namespace corvanta::db::startup_repairs_test {
namespace {

// The two identities differ from the first digit on, so the four-character prefixes in the queries
// and the 16-character prefixes in the log lines tell them apart.
constexpr const char* kHash = "0123456789abcdef0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210fedcba9876543210";

TEST(AdoptOrphanRowsTest, TheFirstIdentityStartedTakesEveryOrphanRow) {
  TestDatabase db;
  db.exec("INSERT INTO contacts (dest_hash, identity_id) VALUES ('c1', ''), ('c2', ''), ('c3', 'someone');"
          "INSERT INTO messages (id, source, destination, timestamp, identity_id) VALUES "
          "('m1', 'a', 'b', 1, ''), ('m2', 'a', 'b', 2, ''), ('m3', 'a', 'b', 3, 'someone')");
  base::log::Capture cap;
  adopt_orphan_rows(db.pool(), kHash);
  // The first call left no row with an empty identity, so this one has nothing to take: c1 and c2
  // must still read 0123, not fedc.
  adopt_orphan_rows(db.pool(), kOther);
  // The inner SELECT fixes the row order, because group_concat on its own promises none. Four
  // characters are enough to name the owner: 'someone' shows as some.
  EXPECT_EQ(db.query_text("SELECT group_concat(dest_hash || '=' || substr(identity_id, 1, 4), ' ') FROM "
                          "(SELECT * FROM contacts ORDER BY dest_hash)"),
            "c1=0123 c2=0123 c3=some");
  EXPECT_EQ(db.query_text("SELECT group_concat(id || '=' || substr(identity_id, 1, 4), ' ') FROM "
                          "(SELECT * FROM messages ORDER BY id)"),
            "m1=0123 m2=0123 m3=some");
  // The line is written whether or not a row changed.
  EXPECT_EQ(cap.count("Backfilled identity_id=0123456789abcdef on existing contacts/messages"), 1u);
  EXPECT_EQ(cap.count("Backfilled identity_id=fedcba9876543210 on existing contacts/messages"), 1u);
  // An identity shorter than the 16 characters the log line shows is written whole.
  adopt_orphan_rows(db.pool(), "short");
  EXPECT_EQ(cap.count("Backfilled identity_id=short on existing contacts/messages"), 1u);
}

TEST(AdoptOrphanRowsTest, AClashingMessageStopsOnlyTheMessageAdoption) {
  TestDatabase db;
  // m1 exists both as an orphan and as a row of kHash, so giving the orphan to kHash would make
  // two rows with the same id and identity.
  db.exec(std::string("INSERT INTO contacts (dest_hash, identity_id) VALUES ('c1', '');"
                      "INSERT INTO messages (id, source, destination, timestamp, identity_id) VALUES "
                      "('m1', 'a', 'b', 1, ''), ('m2', 'a', 'b', 2, ''), ('m1', 'a', 'b', 3, '") +
          kHash + "')");
  adopt_orphan_rows(db.pool(), kHash);
  // m2 clashes with nothing, yet it stays an orphan along with m1: the message adoption takes
  // effect for all rows or for none.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages WHERE identity_id = ''"), 2);
  // The contact is adopted although the messages were not, so the two adoptions do not share one
  // outcome.
  EXPECT_EQ(db.query_text("SELECT identity_id FROM contacts"), kHash);
}

TEST(FailStaleOutboundMessagesTest, FailsEverySendLeftInProgress) {
  struct Case {
    const char* state;
    const char* direction;
    const char* identity;
    const char* after;
  };
  // The first six rows are unfinished sends of kHash and must fail; "unknown" is among them, so a
  // state need not be a familiar one to count as unfinished. The next five have reached an end
  // state and keep it. The rest differ in direction or identity, which shields even a row in
  // "sending".
  const std::vector<Case> cases = {
      {"sending", "outbound", kHash, "failed"},
      {"sending_via_link", "outbound", kHash, "failed"},
      {"routing", "outbound", kHash, "failed"},
      {"propagating", "outbound", kHash, "failed"},
      {"sent", "outbound", kHash, "failed"},
      {"unknown", "outbound", kHash, "failed"},
      {"delivered", "outbound", kHash, "delivered"},
      {"propagated", "outbound", kHash, "propagated"},
      {"failed", "outbound", kHash, "failed"},
      {"cancelled", "outbound", kHash, "cancelled"},
      {"rejected", "outbound", kHash, "rejected"},
      {"received", "inbound", kHash, "received"},
      {"read", "inbound", kHash, "read"},
      {"sending", "inbound", kHash, "sending"},
      {"sending", "outbound", kOther, "sending"},
      {"sending_via_link", "outbound", kOther, "sending_via_link"},
  };
  TestDatabase db;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The id carries the case's index, which is how the second loop finds the row again.
    const std::string id = "m" + std::to_string(i);
    NewMessage m = outbound_message(id, "peer", static_cast<double>(i));
    m.state = cases[i].state;
    m.direction = cases[i].direction;
    m.identity_id = cases[i].identity;
    ASSERT_TRUE(save_message(db.pool(), m).has_value());
  }
  base::log::Capture cap;
  fail_stale_outbound_messages(db.pool(), kHash);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.state) + " " + c.direction + " " + c.identity);
    EXPECT_EQ(db.query_text("SELECT state FROM messages WHERE id = 'm" + std::to_string(i) + "'"), c.after);
  }
  // Six is the number of rows changed. The outbound row that was already "failed" is not counted,
  // or the line would say 7.
  EXPECT_EQ(cap.count("Cleaned up 6 stale outbound message(s)"), 1u);

  // A second run finds nothing and says nothing.
  fail_stale_outbound_messages(db.pool(), kHash);
  // The one record is still the line of the first run.
  EXPECT_EQ(cap.records().size(), 1u);
}

// Sends kept to be resumed stay under way when their rows are; the others fail as before, and
// an id that is not plain hex never reaches the statement.
TEST(FailStaleOutboundMessagesTest, LeavesResumableSendsUnderWay) {
  // The letters a to e are hex digits, so these ids pass as plain hex, and their first letter is
  // enough to name each row in the query below.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
  TestDatabase db;
  const std::vector<std::pair<std::string, const char*>> rows = {
      {a, "sending"}, {b, "sending_via_link"}, {c, "delivered"}, {d, "routing"}, {"x'y", "sending"}};
  for (const auto& [id, state] : rows) {
    NewMessage m = outbound_message(id, "peer", 1.0);
    m.state = state;
    m.identity_id = kHash;
    ASSERT_TRUE(save_message(db.pool(), m).has_value());
  }
  // The state is left as outbound_message sets it, which the expected e=sending below relies on.
  // Only the identity keeps this row out of the repair.
  NewMessage other = outbound_message(e, "peer", 1.0);
  other.identity_id = kOther;
  ASSERT_TRUE(save_message(db.pool(), other).has_value());
  base::log::Capture cap;
  // Being listed is not enough to be kept: c is already delivered, e belongs to kOther, and the
  // last two ids are not hex. So only a and b come back, in the order given.
  const auto kept = fail_stale_outbound_messages(db.pool(), kHash, {a, b, c, e, "x'y", "\"]"});
  EXPECT_EQ(kept, (std::vector<std::string>{a, b}));
  EXPECT_EQ(db.query_text("SELECT group_concat(substr(id, 1, 1) || '=' || state, ' ') FROM "
                          "(SELECT * FROM messages ORDER BY id)"),
            "a=sending b=sending_via_link c=delivered d=failed e=sending x=failed");
  // The two are d, which was not listed, and x'y, whose listed id was passed over, so its row
  // failed like any other unfinished send.
  EXPECT_EQ(cap.count("Cleaned up 2 stale outbound message(s)"), 1u);
}

TEST(StartupRepairsTest, UnreachableDatabaseDoesNothingAndLogsNothing) {
  TestDatabase db;
  db.exec("INSERT INTO contacts (dest_hash, identity_id) VALUES ('c1', '')");
  ASSERT_TRUE(save_message(db.pool(), outbound_message("m1", "peer", 1.0)).has_value());
  // The rows are seeded before the pool is used up. They are read back through db itself, since
  // the exhausted pool could not serve the queries.
  ExhaustedPool unreachable(db);
  base::log::Capture cap;
  adopt_orphan_rows(unreachable.pool(), kHash);
  fail_stale_outbound_messages(unreachable.pool(), "ident");
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(db.query_text("SELECT identity_id FROM contacts"), "");
  EXPECT_EQ(db.query_text("SELECT state FROM messages"), "sending");
}

}  // namespace
}  // namespace corvanta::db::startup_repairs_test
