/*
 * Runs the identity operations against a fresh test database and checks the stored rows through
 * the readers as well as through direct SQL. The test clock starts at 1700000000 and moves only
 * when a test advances it, so timestamps are compared exactly. Failure paths come from three
 * sources: read-only connections, changed schemas, and a second pool whose only connection is
 * taken. The tests of odd values, failures and the change counter are tables of cases, each run
 * under a trace that names the case.
 */
#include "corvanta-db/peers/identities.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "corvanta-db/db_testing.hpp"

namespace corvanta::db::identities_test {
namespace {

// Comparing the dumped text pins key order and number types along with the values: timestamps
// print as 1700000000.0 while flags print as 0 or 1. The propagation fields and status are not
// arguments of the upsert, so what appears here are their defaults.
TEST(IdentitiesTest, NewIdentityReadsBackAsAFullSortedRecord) {
  TestDatabase db;
  upsert_identity(db.pool(), "aa01", "bb01", "me", "Alice");
  auto record = get_identity(db.pool(), "aa01");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->dump(),
            R"({"created_at":1700000000.0,"display_name":"Alice","hash":"aa01","is_active":0,"last_used":1700000000.0,)"
            R"("lxmf_hash":"bb01","nickname":"me","propagation_auto_favor_static":1,"propagation_enabled":0,)"
            R"("propagation_mode":"auto","propagation_node":"","status":""})");
  EXPECT_EQ(get_identity(db.pool(), "missing"), std::nullopt);
  EXPECT_EQ(get_active_identity(db.pool()), std::nullopt);
}

TEST(IdentitiesTest, SecondUpsertRefreshesNamesAndKeepsTheRest) {
  TestDatabase db;
  upsert_identity(db.pool(), "aa01", "bb01", "me", "Alice");
  ASSERT_TRUE(set_active_identity(db.pool(), "aa01").has_value());
  // These columns are not arguments of the upsert, so they are set by SQL to values other than
  // their defaults. An upsert that replaced the whole row would put the defaults back and fail the
  // checks below.
  db.exec("UPDATE identities SET status = 'busy', propagation_enabled = 1, propagation_mode = 'manual', "
          "propagation_auto_favor_static = 0, propagation_node = 'cc01'");
  db.clock().advance_seconds(10);
  // The empty nickname is stored over "me": an empty string is a value here, not a request to keep
  // the old one.
  upsert_identity(db.pool(), "aa01", "bb02", "", "Alicia");

  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM identities"), 1);
  auto record = get_identity(db.pool(), "aa01");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["lxmf_hash"], "bb02");
  EXPECT_EQ((*record)["nickname"], "");
  EXPECT_EQ((*record)["display_name"], "Alicia");
  EXPECT_EQ((*record)["created_at"], 1'700'000'000.0);
  // Ten seconds past the first upsert, while created_at keeps its first value.
  EXPECT_EQ((*record)["last_used"], 1'700'000'010.0);
  EXPECT_EQ((*record)["is_active"], 1);
  EXPECT_EQ((*record)["status"], "busy");
  EXPECT_EQ((*record)["propagation_enabled"], 1);
  EXPECT_EQ((*record)["propagation_mode"], "manual");
  EXPECT_EQ((*record)["propagation_auto_favor_static"], 0);
  EXPECT_EQ((*record)["propagation_node"], "cc01");
}

TEST(IdentitiesTest, ActivationKeepsExactlyOneActiveAndAnUnknownHashChangesNothing) {
  TestDatabase db;
  upsert_identity(db.pool(), "aa", "", "", "A");
  // The steps of 1 and 5 seconds give each event its own time: "aa" is created at 0, "bb" at 1 and
  // "bb" is activated at 6, which is the last_used expected below.
  db.clock().advance_seconds(1);
  upsert_identity(db.pool(), "bb", "", "", "B");
  ASSERT_TRUE(set_active_identity(db.pool(), "aa").has_value());
  db.clock().advance_seconds(5);
  ASSERT_TRUE(set_active_identity(db.pool(), "bb").has_value());

  auto active = get_active_identity(db.pool());
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ((*active)["hash"], "bb");
  EXPECT_EQ((*active)["is_active"], 1);
  EXPECT_EQ((*active)["last_used"], 1'700'000'006.0);
  EXPECT_EQ((*get_identity(db.pool(), "aa"))["is_active"], 0);

  // Moves the clock so that a failed activation touching last_used would show as 11 instead of 6.
  db.clock().advance_seconds(5);
  auto failed = set_active_identity(db.pool(), "cc");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "identity not found");
  // The concatenation lists every active hash, so "bb" alone proves both that the failed call kept
  // the old active row and that no second one exists.
  EXPECT_EQ(db.query_text("SELECT group_concat(hash) FROM identities WHERE is_active = 1"), "bb");
  EXPECT_EQ((*get_identity(db.pool(), "bb"))["last_used"], 1'700'000'006.0);
}

TEST(IdentitiesTest, ListComesOldestFirstAndSkipsUnreadableRows) {
  TestDatabase db;
  EXPECT_TRUE(list_identities(db.pool()).empty());
  // Insertion order differs from creation order, so only a sort by created_at gives 10, 25, 30.
  // SQLite keeps 'yesterday' as text even in a REAL column, which makes the row with created_at 20
  // unreadable, and it must vanish without ending the list.
  db.exec("INSERT INTO identities (hash, created_at, last_used) VALUES "
          "('new', 30, NULL), ('old', 10, 1), ('bad', 20, 'yesterday'), ('mid', 25, 2)");
  std::vector<std::string> hashes;
  for (const auto& record : list_identities(db.pool())) hashes.push_back(record["hash"]);
  EXPECT_EQ(hashes, (std::vector<std::string>{"old", "mid", "new"}));
  EXPECT_EQ(get_identity(db.pool(), "bad"), std::nullopt);
}

// Each case spoils one column of a plain row. Either the column takes a fallback and the rest of
// the record survives, or the whole row disappears from both readers.
TEST(IdentitiesTest, OddColumnValuesTakeTheirFallbacksOrMakeTheRowUnreadable) {
  struct Case {
    const char* name;
    const char* assignment;  // applied to a plain row
    const char* key;
    nlohmann::json expected;  // null with `unreadable`
    bool unreadable = false;
  };
  // SQLite's column types are only preferences: a blob stays a blob in a TEXT column and 'no'
  // stays text in an INTEGER one, so such values do reach the readers. 1e999 overflows to
  // infinity, which JSON cannot carry, hence null. A blob falls back in nickname, status and
  // propagation_mode but rejects the row in lxmf_hash.
  const Case cases[] = {
      {"null nickname", "nickname = NULL", "nickname", ""},
      {"blob nickname", "nickname = x'41'", "nickname", ""},
      {"blob status", "status = x'41'", "status", ""},
      {"null lxmf_hash", "lxmf_hash = NULL", "lxmf_hash", ""},
      {"blob mode", "propagation_mode = x'41'", "propagation_mode", "auto"},
      {"text favor static", "propagation_auto_favor_static = 'no'", "propagation_auto_favor_static", 1},
      {"text is_active", "is_active = 'yes'", "is_active", 0},
      {"null propagation_enabled", "propagation_enabled = NULL", "propagation_enabled", 0},
      {"null last_used", "last_used = NULL", "last_used", nullptr},
      {"integer created_at", "created_at = CAST(7 AS INTEGER)", "created_at", 7.0},
      {"infinite created_at", "created_at = 1e999", "created_at", nullptr},
      {"text last_used", "last_used = 'soon'", "", nullptr, true},
      {"text created_at", "created_at = 'then'", "", nullptr, true},
      {"blob lxmf_hash", "lxmf_hash = x'00'", "", nullptr, true},
      {"invalid utf-8 hash", "hash = CAST(x'ff' AS TEXT)", "", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps one assignment from leaking into the next.
    TestDatabase db;
    db.exec("INSERT INTO identities (hash, lxmf_hash, created_at, last_used) VALUES ('aa', 'bb', 1, 1)");
    // The update needs no WHERE because the plain row is the only one.
    db.exec(std::string("UPDATE identities SET ") + c.assignment);
    auto records = list_identities(db.pool());
    if (c.unreadable) {
      EXPECT_TRUE(records.empty());
      // In the invalid hash case the row is no longer called "aa", so there the empty list is the
      // check that counts.
      EXPECT_EQ(get_identity(db.pool(), "aa"), std::nullopt);
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][c.key], c.expected);
    // Both readers must apply the same fallbacks and give equal records.
    EXPECT_EQ(get_identity(db.pool(), "aa"), records[0]);
  }
}

TEST(IdentitiesTest, NamesAndPropagationNodeAreStoredAsGiven) {
  TestDatabase db;
  upsert_identity(db.pool(), "aa", "bb", "nick", "Name");
  // With neither name given the call still succeeds and leaves both names alone, as the next
  // checks show.
  ASSERT_TRUE(update_identity_names(db.pool(), "aa", std::nullopt, std::nullopt).has_value());
  ASSERT_TRUE(update_identity_names(db.pool(), "aa", std::nullopt, "Other").has_value());
  auto record = get_identity(db.pool(), "aa");
  EXPECT_EQ((*record)["nickname"], "nick");
  EXPECT_EQ((*record)["display_name"], "Other");
  // An unknown hash must not create a row, which the unchanged count confirms.
  EXPECT_TRUE(update_identity_names(db.pool(), "unknown", "x", "y").has_value());
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM identities"), 1);

  using namespace std::string_literals;
  // Joins length, quotes, SQL text, a NUL byte and a four-byte UTF-8 character in one value. The s
  // suffix keeps the NUL and what follows it, so a binding that stopped at the NUL would return a
  // shorter string.
  const std::string odd = std::string(100'000, 'n') + "'; DROP TABLE identities; --\"\0🙂"s;
  ASSERT_TRUE(update_identity_names(db.pool(), "aa", odd, "").has_value());
  ASSERT_TRUE(store_identity_propagation_node(db.pool(), "aa", odd).has_value());
  record = get_identity(db.pool(), "aa");
  EXPECT_EQ((*record)["nickname"], odd);
  EXPECT_EQ((*record)["display_name"], "");
  EXPECT_EQ((*record)["propagation_node"], odd);
  // The same value also has to work as the key of a row, for storing and for finding it.
  upsert_identity(db.pool(), odd, odd, odd, odd);
  EXPECT_EQ((*get_identity(db.pool(), odd))["lxmf_hash"], odd);
}

// Rows of every per-identity table for `id`, plus the shared tables the delete leaves alone.
void plant_identity_rows(TestDatabase& db, const std::string& id) {
  // The id is pasted into the SQL unescaped, so it must be a plain word such as "aa".
  const std::string q = "'" + id + "'";
  // Ids like 's', 'g' and 'm' repeat for each identity, so two planted sets differ only in
  // identity_id and a delete that matched on another column would hit both. The message text, such
  // as "findmeaa", is a single search word unique to the identity.
  db.exec("INSERT INTO identities (hash, created_at) VALUES (" + q + ", 1);"
          "INSERT INTO app_actions (session_id, identity_id, action_num, command, sender) VALUES ('s', " + q +
          ", 1, 'c', 'x');"
          "INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash) VALUES ('s', " + q + ", 'a', 'c');"
          "INSERT INTO games (game_id, game, contact_hash, identity_id, challenger, created_at, updated_at) "
          "VALUES ('g', 'chess', 'c', " + q + ", 'x', 1, 1);"
          "INSERT INTO reactions (message_id, sender, emoji, timestamp, identity_id) VALUES ('m', 'x', 'e', 1, " +
          q + ");"
          "INSERT INTO hidden_conversations (dest_hash, identity_id) VALUES ('d', " + q + ");"
          "INSERT INTO blocked_contacts (dest_hash, identity_id) VALUES ('d', " + q + ");"
          "INSERT INTO pending_blackholes (dest_hash, identity_id, queued_at) VALUES ('d', " + q + ", 1);"
          "INSERT INTO contacts (dest_hash, identity_id) VALUES ('d', " + q + ");"
          "INSERT INTO messages (id, source, destination, content, timestamp, identity_id) "
          "VALUES ('m', 's', 'd', 'findme" + id + "', 1, " + q + ");");
}

// Planting adds exactly one row per identity to each of these, which is why the counts below are 1
// or 0.
constexpr const char* kPerIdentityTables[] = {"app_actions",  "app_sessions",       "games",
                                              "reactions",    "hidden_conversations", "blocked_contacts",
                                              "pending_blackholes", "contacts",   "messages"};

// A table name cannot be a bound parameter, hence the concatenation.
int64_t rows_of(TestDatabase& db, const std::string& table, const std::string& id) {
  return db.query_int("SELECT COUNT(*) FROM " + table + " WHERE identity_id = '" + id + "'");
}

TEST(IdentitiesTest, DeleteRemovesTheRowAndWithCascadeOnlyThatIdentitysData) {
  TestDatabase db;
  plant_identity_rows(db, "aa");
  plant_identity_rows(db, "bb");
  db.exec("INSERT INTO identity_activity (dest_hash, identity_hash, last_seen, first_seen) VALUES ('d', 'aa', 1, 1);"
          "INSERT INTO connection_history (host, port, last_used) VALUES ('h', 1, 1)");

  ASSERT_TRUE(delete_identity(db.pool(), "aa", false).has_value());
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM identities WHERE hash = 'aa'"), 0);
  // Without the cascade the identity's data outlives its row.
  for (const char* table : kPerIdentityTables) EXPECT_EQ(rows_of(db, table, "aa"), 1) << table;

  ASSERT_TRUE(delete_identity(db.pool(), "aa", true).has_value());  // the row is gone already
  for (const char* table : kPerIdentityTables) {
    EXPECT_EQ(rows_of(db, table, "aa"), 0) << table;
    EXPECT_EQ(rows_of(db, table, "bb"), 1) << table;
  }
  // The full-text index is kept apart from the messages table, so deleted messages have to leave
  // it as well; a match here would mean a stale entry.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'findmeaa'"), 0);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'findmebb'"), 1);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM identities WHERE hash = 'bb'"), 1);
  // This row names "aa" in identity_hash, yet it belongs to the shared peer table and stays.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM identity_activity"), 1);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM connection_history"), 1);
}

// Each case breaks one statement of an operation, then checks the error's prefix and that the rows
// are as they were before.
TEST(IdentitiesTest, FailuresReportTheirContextAndRollBack) {
  struct Case {
    const char* name;
    const char* setup;  // on the pool's only connection
    std::function<std::expected<void, std::string>(DbPool&)> op;
    const char* error;
  };
  // With query_only on, reads still work and the first write fails, so the error names the first
  // writing statement.
  const char* kReadOnly = "PRAGMA query_only = ON";
  // The trigger fires only for updates that set last_used, so the deactivation passes and the
  // activation fails; the old active row must then come back. Dropping games lets the cascade
  // delete from app_actions first, and the planted row there must return too.
  const Case cases[] = {
      {"deactivate", kReadOnly, [](DbPool& p) { return set_active_identity(p, "bb"); },
       "deactivate: attempt to write a readonly database"},
      {"activate",
       "CREATE TRIGGER no_use BEFORE UPDATE OF last_used ON identities BEGIN SELECT RAISE(ABORT, 'boom'); END",
       [](DbPool& p) { return set_active_identity(p, "bb"); }, "activate: boom"},
      {"cascade first table", kReadOnly, [](DbPool& p) { return delete_identity(p, "aa", true); },
       "delete app_actions: attempt to write a readonly database"},
      {"cascade later table", "DROP TABLE games", [](DbPool& p) { return delete_identity(p, "aa", true); },
       "delete games: no such table: games"},
      {"identity row", kReadOnly, [](DbPool& p) { return delete_identity(p, "aa", false); },
       "delete identity: attempt to write a readonly database"},
      {"nickname", kReadOnly, [](DbPool& p) { return update_identity_names(p, "aa", "n", "d"); },
       "nickname: attempt to write a readonly database"},
      {"display name", kReadOnly, [](DbPool& p) { return update_identity_names(p, "aa", std::nullopt, "d"); },
       "display_name: attempt to write a readonly database"},
      {"propagation node", kReadOnly, [](DbPool& p) { return store_identity_propagation_node(p, "aa", "n"); },
       "propagation_node: attempt to write a readonly database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db({.connections = 1});
    plant_identity_rows(db, "aa");
    // Leaves "aa" active and "bb" inactive, so a deactivation that was not rolled back would turn
    // the 1 after "aa" into 0.
    db.exec("INSERT INTO identities (hash, created_at) VALUES ('bb', 2); UPDATE identities SET is_active = 1 "
            "WHERE hash = 'aa'");
    const std::string before = db.query_text("SELECT group_concat(hash || is_active) FROM identities");
    db.exec(c.setup);
    auto result = c.op(db.pool());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    db.exec("PRAGMA query_only = OFF");
    EXPECT_EQ(db.query_text("SELECT group_concat(hash || is_active) FROM identities"), before);
    EXPECT_EQ(rows_of(db, "app_actions", "aa"), 1);
  }
}

TEST(IdentitiesTest, UnreachableDatabaseGivesThePoolTextOrNothing) {
  TestDatabase db;
  // The row exists, so the empty answers below come from the pool and not from a missing identity.
  upsert_identity(db.pool(), "aa", "", "", "");
  ExhaustedPool exhausted(db);
  DbPool& pool = exhausted.pool();
  const std::string pool_error = std::string("pool: ") + kPoolTimeoutText;
  EXPECT_EQ(set_active_identity(pool, "aa").error(), pool_error);
  // Even with no names to store the pool's failure is reported, so the outcome does not depend on
  // the arguments.
  EXPECT_EQ(update_identity_names(pool, "aa", std::nullopt, std::nullopt).error(), pool_error);
  EXPECT_EQ(store_identity_propagation_node(pool, "aa", "").error(), pool_error);
  EXPECT_EQ(delete_identity(pool, "aa", true).error(), pool_error);
  EXPECT_EQ(get_identity(pool, "aa"), std::nullopt);
  EXPECT_TRUE(list_identities(pool).empty());
  upsert_identity(pool, "bb", "", "", "");
  // Counted through the working pool: the ignored upsert of "bb" wrote nothing.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM identities"), 1);
}

TEST(IdentitiesTest, GenerationRisesOncePerIdentityChangeEvenOnFailure) {
  struct Case {
    const char* name;
    std::function<void(DbPool&)> op;
    // How much one call must raise the counter, whether or not it succeeds.
    uint64_t rise;
  };
  // The cases share one database and run in order: the upsert stores the "aa" that the activation
  // finds, and the delete removes it before the rename and the readers run.
  const Case cases[] = {
      {"upsert", [](DbPool& p) { upsert_identity(p, "aa", "", "", ""); }, 1},
      {"activate", [](DbPool& p) { (void)set_active_identity(p, "aa"); }, 1},
      {"activate unknown", [](DbPool& p) { (void)set_active_identity(p, "zz"); }, 1},
      {"delete", [](DbPool& p) { (void)delete_identity(p, "aa", true); }, 1},
      {"rename", [](DbPool& p) { (void)update_identity_names(p, "aa", "n", "d"); }, 0},
      {"propagation node", [](DbPool& p) { (void)store_identity_propagation_node(p, "aa", "n"); }, 0},
      {"readers",
       [](DbPool& p) {
         (void)get_identity(p, "aa");
         (void)list_identities(p);
         (void)get_active_identity(p);
       },
       0},
  };
  TestDatabase db;
  ExhaustedPool exhausted(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On the second pool no operation gets a connection, so a rise there proves that the counter
    // moves before the database is reached.
    for (DbPool* pool : {&db.pool(), &exhausted.pool()}) {
      // The counter is shared by the process and other tests raise it too, so only the difference
      // means anything.
      const uint64_t before = identity_generation();
      c.op(*pool);
      EXPECT_EQ(identity_generation() - before, c.rise);
    }
  }
}

}  // namespace
}  // namespace corvanta::db::identities_test
