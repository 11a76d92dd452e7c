/*
 * Builds databases in several starting states, brings them up with init_schema or single steps,
 * and compares the result with a fresh database or the stored dump. LegacyFile makes the old files
 * by running the real steps over the version-1 layout, and a test adds its own rows between steps.
 * Checks read the database back through rows_of, which turns rows into text, while a log capture
 * shows which steps ran. Where a capture is opened matters: it counts what is logged after that
 * point, so opening it before or after the file is built changes what a count proves.
 */
#include "corvanta-db/schema/migrations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/schema/schema.hpp"

// Where the build keeps this test's data file (corvanta_build_paths in CMakeLists.txt).
extern "C" const char corvanta_path_schema_v34_sql[];

namespace corvanta::db::migrations_test {
namespace {

// The dump of a new database, written once from the schema script and checked by eye.
std::string golden_schema() {
  // A file that cannot be opened gives an empty string, so the comparison with the dump fails
  // instead of passing unnoticed.
  std::ifstream in(corvanta_path_schema_v34_sql);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every row of `sql` (with `arg` bound to ?1 when the statement has one), its columns as
// text joined by '|'.
std::vector<std::string> rows_of(TestDatabase& db, std::string_view sql, std::string_view arg = {}) {
  std::vector<std::string> rows;
  auto conn = db.pool().get();
  // Without a connection the list is empty, just as for a query with no rows. A statement that
  // does not prepare gives one row with its error, so a failed comparison prints the reason.
  if (!conn) return rows;
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return {"prepare failed: " + stmt.error().message};
  // An empty `arg` counts as none: ?1 then stays unbound, which SQLite reads as NULL.
  if (!arg.empty()) stmt->bind(1, arg);
  // An error from step ends the loop, and so does a step that reports no further row; the rows
  // read up to then are returned.
  while (auto row = stmt->step()) {
    if (!*row) break;
    std::string line;
    for (int col = 0; col < stmt->column_count(); ++col) {
      if (col > 0) line += '|';
      // Text is tried first, then integer, then floating point. The last goes through
      // std::to_string with its six decimals, so a REAL 100 reads "100.000000". Empty text adds
      // nothing between the bars, while SQL NULL is spelled out, which lets the expected rows tell
      // the two apart.
      if (auto text = stmt->column_text(col)) line += *text;
      else if (auto n = stmt->column_int(col)) line += std::to_string(*n);
      else if (auto d = stmt->column_number(col)) line += std::to_string(*d);
      else line += "NULL";
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

// Like the sqlite3 shell's .schema: each object's SQL in creation order, followed by ";\n".
std::string schema_dump(TestDatabase& db) {
  std::string dump;
  for (const auto& sql : rows_of(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")) {
    dump += sql + ";\n";
  }
  return dump;
}

// Turns each run of blanks, newlines and tabs into one space and drops a leading run, so that
// differently laid out SQL compares equal. A trailing run leaves one space: "  a\n\t b " becomes
// "a b ".
std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// The schema as a set: every table's columns (type, NOT NULL, default, key) and unique keys,
// and every index, trigger and virtual table definition. Migrated files add columns in
// another order than the script, so the order is left out.
std::set<std::string> schema_shape(TestDatabase& db) {
  std::set<std::string> shape;
  for (const auto& object : rows_of(db, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master")) {
    // Each row reads type|name|sql. Splitting at the first two bars is enough, since bars inside
    // the SQL come later.
    const auto first = object.find('|');
    const auto second = object.find('|', first + 1);
    const std::string type = object.substr(0, first);
    const std::string name = object.substr(first + 1, second - first - 1);
    // Indexes, triggers and virtual tables are compared by their SQL text. An ordinary table is
    // taken apart below instead, because its stored SQL depends on whether a column came from
    // CREATE TABLE or was added later.
    if (type != "table" || object.find("VIRTUAL") != std::string::npos) {
      // SQLite creates these indexes itself for primary and unique keys and stores no SQL for
      // them. The key query below covers what they enforce.
      if (name.starts_with("sqlite_autoindex")) continue;
      shape.insert(collapse_spaces(object));
      continue;
    }
    const char* columns_sql = "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)";
    // Gives entries such as "contacts.notes|TEXT|0|''|0" for the version-1 contacts table: name,
    // type, NOT NULL flag, default as written in SQL, and position in the primary key.
    for (auto& column : rows_of(db, columns_sql, name)) {
      shape.insert(name + "." + column);
    }
    // Origin 'c' marks indexes made by CREATE INDEX, which are already in the set by their SQL.
    // What remains comes from primary and unique keys: the version-1 contacts table gives
    // "contacts key pk|dest_hash".
    for (auto& key : rows_of(db,
                             "SELECT l.origin, group_concat(i.name) FROM pragma_index_list(?1) l, "
                             "pragma_index_info(l.name) i WHERE l.origin != 'c' GROUP BY l.name",
                             name)) {
      shape.insert(name + " key " + key);
    }
  }
  return shape;
}

// Compares with a second database created by the current script, so the expected shape follows the
// script without being repeated here. Every check is an EXPECT, so one run reports the version and
// all differences together.
void expect_current_schema(TestDatabase& db) {
  TestDatabase fresh;
  // A second version row would make the stored version ambiguous, so the count is checked as well
  // as the value.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(db.query_int("SELECT version FROM schema_version"), kCurrentSchemaVersion);
  const auto want = schema_shape(fresh);
  const auto got = schema_shape(db);
  std::vector<std::string> missing, extra;
  // set_difference needs sorted input, which std::set provides. It runs in both directions: the
  // first finds what the migrated file lacks, the second what it has left over from older
  // versions.
  std::ranges::set_difference(want, got, std::back_inserter(missing));
  std::ranges::set_difference(got, want, std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "missing: " << testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "extra: " << testing::PrintToString(extra);
}

// Counts the messages whose indexed text matches the word. With no row to read, as without a
// connection, the result is -1, which cannot be mistaken for zero hits.
int64_t fts_hits(TestDatabase& db, std::string_view word) {
  auto count = rows_of(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH ?1", word);
  return count.size() == 1 ? std::stoll(count[0]) : -1;
}

// This insert is a command to the full-text table and stores no row. SQLite reports a damaged
// index as an error of the statement, so success of exec is the answer.
bool fts_consistent(TestDatabase& db) {
  auto conn = db.pool().get();
  return conn && (*conn)->exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')").has_value();
}

// The layout of a file from before version 2: the only objects the steps rely on.
constexpr std::string_view kVersion1Layout = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (1);
CREATE TABLE contacts (
    dest_hash TEXT PRIMARY KEY, display_name TEXT, identity_pubkey TEXT, first_seen REAL, last_seen REAL,
    trust TEXT DEFAULT 'pending', notes TEXT DEFAULT '');
CREATE TABLE messages (
    id TEXT PRIMARY KEY, source TEXT NOT NULL, destination TEXT NOT NULL, content TEXT DEFAULT '',
    title TEXT DEFAULT '', timestamp REAL NOT NULL, state TEXT DEFAULT 'unknown', direction TEXT DEFAULT 'outbound');
INSERT INTO contacts VALUES ('aa11', 'Alice', 'pk-a', 10, 20, 'trusted', 'met at camp');
INSERT INTO contacts VALUES ('bb22', NULL, 'pk-b', 30, 40, 'pending', '');
INSERT INTO messages VALUES ('m1', 'aa11', 'me01', 'hello from version one', 'greeting', 100, 'delivered', 'inbound');
INSERT INTO messages VALUES ('m2', 'me01', 'aa11', 'answer to alice', '', 150, 'sent', 'outbound');
INSERT INTO messages VALUES ('m3', 'me01', 'cc33', 'note for carol', '', 300, 'sent', 'outbound');
)sql";

// A file at `version`, built from the version-1 layout by the real steps.
class LegacyFile {
 public:
  // The layout already stores version 1, so LegacyFile(1) runs no step. The steps are in migrate
  // because GoogleTest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit LegacyFile(int version) {
    db.exec(kVersion1Layout);
    migrate(1, version);
  }
  // Runs the steps after `from` up to and including `to`, so a test can stop at a version, add
  // rows in that version's layout and go on. A failed ASSERT leaves this function only; the
  // calling test continues.
  void migrate(int from, int to) {
    auto conn = db.pool().get();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto done = run_migrations_until(**conn, from, to);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // Takes the path of a real process start, so it also does what init_schema does besides the
  // numbered steps, such as installing the unread counts.
  void start() {
    auto ready = init_schema(db.pool());
    ASSERT_TRUE(ready.has_value()) << ready.error().message;
  }

  // Schema creation is switched off so that the version-1 layout meets an empty database. The
  // member is initialised before the constructor body uses it, although it is declared last.
  TestDatabase db{TestDatabase::Options{.init_schema = false}};
};

// What every older file keeps on its way to the current version.
void expect_version1_data_kept(TestDatabase& db) {
  // The filter on m1 to m3 lets a test add messages of its own. The empty last column is
  // identity_id, which version 1 did not have: migration leaves old rows without an owner.
  EXPECT_EQ(rows_of(db, "SELECT id, source, destination, content, title, timestamp, state, direction, identity_id "
                        "FROM messages WHERE id IN ('m1', 'm2', 'm3') ORDER BY id"),
            (std::vector<std::string>{
                "m1|aa11|me01|hello from version one|greeting|100.000000|delivered|inbound|",
                "m2|me01|aa11|answer to alice||150.000000|sent|outbound|",
                "m3|me01|cc33|note for carol||300.000000|sent|outbound|",
            }));
  // There is no filter here, so a test that adds or renames a contact cannot use this function.
  // bb22 keeps its NULL name, distinct from its empty notes.
  EXPECT_EQ(rows_of(db, "SELECT dest_hash, identity_id, display_name, trust, notes FROM contacts ORDER BY dest_hash"),
            (std::vector<std::string>{"aa11||Alice|trusted|met at camp", "bb22||NULL|pending|"}));
  // Both words occur in m1 alone, one in its content and one in its title, so the two counts show
  // that both columns are indexed. Messages added by a test must avoid these words.
  EXPECT_EQ(fts_hits(db, "version"), 1);
  EXPECT_EQ(fts_hits(db, "greeting"), 1);
  EXPECT_TRUE(fts_consistent(db));
}

TEST(InitSchemaTest, NewDatabaseMatchesTheGoldenSchemaAndARerunOnlyRecreatesTheUpdateTrigger) {
  // Opened before the database, whose constructor already runs init_schema; otherwise the first
  // initialisation message would be lost.
  base::log::Capture logs;
  TestDatabase db;
  EXPECT_EQ(schema_dump(db), golden_schema());
  EXPECT_EQ(rows_of(db, "SELECT version FROM schema_version"), std::vector<std::string>{"34"});
  EXPECT_EQ(logs.count("Database schema initialized (version 34)"), 1u);

  const auto before = rows_of(db, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  ASSERT_TRUE(init_schema(db.pool()).has_value());
  auto expected = before;
  // The second run should change nothing but the place of this trigger. Rotating from its position
  // moves it to the end and keeps the order of the rest: a, messages_au, b becomes a, b,
  // messages_au.
  auto update_trigger =
      std::ranges::find_if(expected, [](auto& row) { return row.starts_with("trigger|messages_au|"); });
  ASSERT_NE(update_trigger, expected.end());
  std::rotate(update_trigger, update_trigger + 1, expected.end());  // dropped and created again: now last
  EXPECT_EQ(rows_of(db, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"), expected);
  EXPECT_EQ(rows_of(db, "SELECT version FROM schema_version"), std::vector<std::string>{"34"});
  EXPECT_EQ(logs.count("Database schema initialized (version 34)"), 2u);
  // Both runs end at version 34, yet no step message appears: a new file gets the script, and the
  // second run finds nothing left to migrate.
  EXPECT_EQ(logs.count("Migrated to schema version 34 (handled_messages)"), 0u);
}

TEST(InitSchemaTest, UnreadableStoredVersionRefusesToStart) {
  TestDatabase db;
  // SQLite's column types are not strict: text that does not look like a number stays text in an
  // INTEGER column, so this update succeeds and the next start reads a value that is no integer.
  db.exec("UPDATE schema_version SET version = 'garbage'");
  db.exec("INSERT INTO settings (key, value) VALUES ('kept', 'yes')");
  auto result = init_schema(db.pool());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to read schema version: stored schema version is not an integer");
  // The refusal must leave the user's data as it was.
  EXPECT_EQ(db.query_text("SELECT value FROM settings WHERE key = 'kept'"), "yes");
}

// With the version table present but empty, the steps start from the beginning although their
// tables and columns already exist. Each step therefore has to cope with finding its own work done
// and must keep the rows.
TEST(InitSchemaTest, EmptyVersionTableRunsEveryStepOverACurrentSchema) {
  TestDatabase db;
  db.exec(
      "INSERT INTO messages (id, source, destination, content, timestamp, identity_id, delivery_method) "
      "VALUES ('m1', 'aa11', 'me01', 'still searchable', 5, 'me', 'direct');"
      "INSERT INTO identity_activity (dest_hash, last_seen, first_seen, display_name, services) "
      "VALUES ('aa11', 9, 1, 'Alice', 'lxmf.delivery');"
      "DELETE FROM schema_version;");
  base::log::Capture logs;
  ASSERT_TRUE(init_schema(db.pool()).has_value());

  expect_current_schema(db);
  EXPECT_EQ(logs.count("Migrated to schema version 2 (connection_history)"), 1u);
  EXPECT_EQ(logs.count("Migrated to schema version 18 (pruned 0 empty-SID sessions, 0 empty-SID actions)"), 1u);
  EXPECT_EQ(logs.count("Migrated to schema version 33 (LXMF peer compression capability)"), 1u);
  EXPECT_EQ(logs.count("Migrated to schema version 34 (handled_messages)"), 1u);
  // The step to version 30 rebuilds the messages table; a rebuild that copied only the older
  // columns would lose the identity and delivery method here.
  EXPECT_EQ(rows_of(db, "SELECT id, identity_id, delivery_method FROM messages"),
            std::vector<std::string>{"m1|me|direct"});
  EXPECT_EQ(fts_hits(db, "searchable"), 1);
  // The backfill adds me01, the destination of m1, with an announce count of 0. aa11 already has a
  // row, which keeps its name and its count of 1.
  EXPECT_EQ(rows_of(db, "SELECT dest_hash, display_name, services, announce_count FROM identity_activity"),
            (std::vector<std::string>{"aa11|Alice|lxmf.delivery|1", "me01||lxmf.delivery|0"}));
}

TEST(MigrationTest, Version1FileReachesTheCurrentSchemaWithItsData) {
  base::log::Capture logs;
  LegacyFile file(1);
  file.start();
  EXPECT_EQ(logs.count("Migrated to schema version 2 (connection_history)"), 1u);
  EXPECT_EQ(logs.count("Database schema initialized (version 34)"), 1u);
  expect_current_schema(file.db);
  expect_version1_data_kept(file.db);
}

TEST(MigrationTest, Version5FileMapsThenDiscardsGamesAndBackfillsPeerActivity) {
  LegacyFile file(5);
  // m4 at time 50 is older than m1 at 100 and widens the spans checked at the end: aa11 runs from
  // 50 (m4) to 150 (m2), me01 from 50 (m4) to 300 (m3). cc33 has just m3. The contact bb22 has no
  // message and so gets no row.
  file.db.exec(
      "INSERT INTO messages (id, source, destination, content, timestamp, state, direction, identity_id, "
      "attachment_name) VALUES ('m4', 'aa11', 'me01', 'photo attached', 50, 'delivered', 'inbound', 'me01', 'a.png')");
  file.migrate(5, 8);
  // g1 holds role words in all three columns: with challenger me01 and contact aa11, 'challenger'
  // must become me01 and 'opponent' aa11. g2 holds an unknown word and an empty winner, which must
  // stay as they are.
  file.db.exec(
      "INSERT INTO games (game_id, game, contact_hash, identity_id, challenger, winner, turn, first_turn, created_at, "
      "updated_at) VALUES ('g1', 'chess', 'aa11', 'me01', 'me01', 'opponent', 'challenger', 'opponent', 1, 2),"
      "('g2', 'chess', 'bb22', 'me01', 'me01', '', 'someone', 'challenger', 1, 2)");
  // Stops right after the mapping step, since the later steps empty the games table and the result
  // could no longer be seen.
  file.migrate(8, 9);
  EXPECT_EQ(file.db.query_int("SELECT version FROM schema_version"), 9);
  EXPECT_EQ(rows_of(file.db, "SELECT game_id, turn, first_turn, winner FROM games ORDER BY game_id"),
            (std::vector<std::string>{"g1|me01|aa11|aa11", "g2|someone|me01|"}));

  file.start();
  expect_current_schema(file.db);
  expect_version1_data_kept(file.db);
  EXPECT_EQ(file.db.query_int("SELECT COUNT(*) FROM games"), 0);
  EXPECT_EQ(rows_of(file.db, "SELECT identity_id, attachment_name FROM messages WHERE id = 'm4'"),
            std::vector<std::string>{"me01|a.png"});
  EXPECT_EQ(fts_hits(file.db, "photo"), 1);
  // One row per distinct source and destination: the span of its messages, never announced.
  EXPECT_EQ(rows_of(file.db,
                    "SELECT dest_hash, first_seen, last_seen, announce_count, services, display_name "
                    "FROM identity_activity ORDER BY dest_hash"),
            (std::vector<std::string>{
                "aa11|50.000000|150.000000|0|lxmf.delivery|Alice",
                "cc33|300.000000|300.000000|0|lxmf.delivery|",
                "me01|50.000000|300.000000|0|lxmf.delivery|",
            }));
}

TEST(MigrationTest, Version16FilePrunesEmptySessionsAndNamesPeersFromContacts) {
  LegacyFile file(16);
  // Three sessions have an empty id, one for each of the identities a, b and c. Their actions
  // number two, one and two, which gives the 3 and 5 in the log message. Session s1 and its single
  // action must survive.
  file.db.exec(
      "INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash) VALUES "
      "('', 'a', 'chess', 'aa11'), ('', 'b', 'chess', 'aa11'), ('', 'c', 'chess', 'bb22'),"
      "('s1', 'a', 'chess', 'bb22');"
      "INSERT INTO app_actions (session_id, identity_id, action_num, command, sender) VALUES "
      "('', 'a', 1, 'move', 'x'), ('', 'a', 2, 'move', 'x'), ('', 'b', 1, 'move', 'x'), ('', 'c', 1, 'move', 'x'),"
      "('', 'c', 2, 'move', 'x'), ('s1', 'a', 1, 'move', 'x');"
      "INSERT INTO identity_activity (dest_hash, last_seen, first_seen) VALUES ('dd44', 7, 7);"
      "UPDATE contacts SET display_name = 'Bob' WHERE dest_hash = 'bb22';");
  // Opened after the file was built, so the message of step 16 from the constructor is not in it.
  // The count of 0 below shows that start does not repeat that step.
  base::log::Capture logs;
  file.start();
  expect_current_schema(file.db);
  EXPECT_EQ(logs.count("Migrated to schema version 18 (pruned 3 empty-SID sessions, 5 empty-SID actions)"), 1u);
  EXPECT_EQ(logs.count("Migrated to schema version 16 (identity_activity + scaling indexes)"), 0u);
  EXPECT_EQ(rows_of(file.db, "SELECT session_id FROM app_sessions"), std::vector<std::string>{"s1"});
  EXPECT_EQ(rows_of(file.db, "SELECT session_id, action_num FROM app_actions"), std::vector<std::string>{"s1|1"});
  // The peer seen only by announce gets no service; the contact's name fills the empty one.
  EXPECT_EQ(rows_of(file.db, "SELECT dest_hash, display_name, services FROM identity_activity "
                             "WHERE dest_hash IN ('aa11', 'dd44') ORDER BY dest_hash"),
            (std::vector<std::string>{"aa11|Alice|lxmf.delivery", "dd44||"}));
}

TEST(MigrationTest, Version21FileLosesTheLastInterface) {
  LegacyFile file(21);
  // The name differs from the contact's 'Alice' on purpose: the steps clear the interface but must
  // not replace a name that is already set.
  file.db.exec(
      "UPDATE identity_activity SET last_interface = 'TCP Hub', display_name = 'Alicia' WHERE dest_hash = 'aa11'");
  file.start();
  expect_current_schema(file.db);
  EXPECT_EQ(rows_of(file.db, "SELECT last_interface, display_name FROM identity_activity WHERE dest_hash = 'aa11'"),
            std::vector<std::string>{"|Alicia"});
}

TEST(MigrationTest, Version29FileScopesMessagesByIdentity) {
  LegacyFile file(29);
  // SQLite accepts NULL in a TEXT primary key, so an old file can hold a message without an id.
  // The rebuild at version 30 copies m1, m2, m3 and m5 and leaves that one out, hence the count of
  // 4.
  file.db.exec(
      "INSERT INTO messages (id, source, destination, content, timestamp, identity_id, delivery_method) "
      "VALUES ('m5', 'aa11', 'me01', 'with delivery', 60, 'me01', 'direct');"
      "INSERT INTO messages (id, source, destination, timestamp) VALUES (NULL, 'aa11', 'me01', 70);");
  file.start();
  expect_current_schema(file.db);
  expect_version1_data_kept(file.db);
  EXPECT_EQ(rows_of(file.db, "SELECT rtt_ms, delivery_method FROM messages WHERE id = 'm5'"),
            std::vector<std::string>{"NULL|direct"});
  EXPECT_EQ(file.db.query_int("SELECT COUNT(*) FROM messages"), 4);  // the row without an id is left out
  // Under the old key, the id alone, this insert would clash with the m5 of me01. It succeeds once
  // the identity is part of the key.
  file.db.exec(
      "INSERT INTO messages (id, source, destination, timestamp, identity_id) VALUES ('m5', 'x', 'y', 1, 'other')");
  EXPECT_EQ(file.db.query_int("SELECT COUNT(*) FROM messages WHERE id = 'm5'"), 2);
}

// The counts are not part of the schema version: a file without them, or one whose triggers
// went with a rebuilt table, gets them at start, counted from its rows.
TEST(MigrationTest, AFileWithoutTheUnreadCountsGetsThemCountedAtStart) {
  LegacyFile file(33);
  // Expected counts: u1 and u2 make 2 for me01, u3 makes 1 for me02. u4 is already read and u5 is
  // outbound, so neither counts and bb22 gets no row.
  file.db.exec(
      "INSERT INTO messages (id, source, destination, timestamp, state, direction, identity_id) VALUES "
      "('u1', 'aa11', 'me01', 1, 'received', 'inbound', 'me01'), ('u2', 'aa11', 'me01', 2, 'received', 'inbound', "
      "'me01'), ('u3', 'aa11', 'me02', 3, 'received', 'inbound', 'me02'), ('u4', 'bb22', 'me01', 4, 'read', "
      "'inbound', 'me01'), ('u5', 'me01', 'bb22', 5, 'sent', 'outbound', 'me01')");
  file.start();
  expect_current_schema(file.db);
  expect_version1_data_kept(file.db);
  // m1 of the version-1 file is delivered, inbound and of no identity: unread as the recount reads it.
  EXPECT_EQ(rows_of(file.db, "SELECT identity_id, source, unread FROM unread_counts ORDER BY identity_id, source"),
            (std::vector<std::string>{"|aa11|1", "me01|aa11|2", "me02|aa11|1"}));
  // From here on the triggers keep them.
  file.db.exec("UPDATE messages SET state = 'read' WHERE id = 'u1'; DELETE FROM messages WHERE id = 'u3'");
  // Reading u1 takes me01 from 2 to 1, and deleting u3 takes me02 from 1 to 0. The query asks for
  // unread > 0, so it does not matter whether a count of zero keeps its row.
  const std::vector<std::string> kept{"|aa11|1", "me01|aa11|1"};
  const char* unread_rows =
      "SELECT identity_id, source, unread FROM unread_counts WHERE unread > 0 ORDER BY identity_id, source";
  EXPECT_EQ(rows_of(file.db, unread_rows), kept);

  // A writer that lost a trigger lets the counts drift; the next start puts both right.
  file.db.exec("DROP TRIGGER messages_unread_ad; DELETE FROM messages WHERE id = 'u2'");
  // Without the trigger, deleting u2 left me01 at 1 with nothing unread. The recount removes that.
  ASSERT_TRUE(init_schema(file.db.pool()).has_value());
  EXPECT_EQ(rows_of(file.db, unread_rows), (std::vector<std::string>{"|aa11|1"}));
  // Deleting the last unread message lowers its count only if the dropped trigger is back, so this
  // checks the reinstallation apart from the recount.
  file.db.exec("DELETE FROM messages WHERE id = 'm1'");
  EXPECT_EQ(rows_of(file.db, unread_rows), std::vector<std::string>{});
  EXPECT_EQ(rows_of(file.db, "SELECT version FROM schema_version"), std::vector<std::string>{"34"});
}

TEST(MigrationTest, StepsOnAMissingTableOnlySetTheVersion) {
  struct Case {
    int from;
    const char* drop;
    const char* table;
  };
  // Each case removes the table that the next step works on. The full-text table goes together
  // with messages, whose text it indexes.
  const Case cases[] = {
      {28, "DROP TABLE identity_activity", "identity_activity"},
      {29, "DROP TABLE messages_fts; DROP TABLE messages", "messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    LegacyFile file(c.from);
    file.db.exec(c.drop);
    // Runs the one step alone, because a full start would carry on to the current version and hide
    // what the step left behind. The step must record its version without creating the table.
    file.migrate(c.from, c.from + 1);
    EXPECT_EQ(file.db.query_int("SELECT version FROM schema_version"), c.from + 1);
    EXPECT_EQ(rows_of(file.db, "SELECT name FROM sqlite_master WHERE name = ?1", c.table), std::vector<std::string>{});
  }
}

TEST(MigrationTest, FailedStepRollsBackAndALaterStartResumesFromThere) {
  LegacyFile file(29);
  file.db.exec("CREATE TABLE messages_old (leftover TEXT)");  // the rebuild's rename target is taken
  base::log::Capture logs;
  auto failed = init_schema(file.db.pool());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("messages_old"), std::string::npos) << failed.error().message;
  // Version, columns, triggers and search must all be as they were at version 29, so nothing of
  // the half-done rebuild may remain.
  EXPECT_EQ(file.db.query_int("SELECT version FROM schema_version"), 29);
  EXPECT_EQ(file.db.query_int("SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'rtt_ms'"), 0);
  EXPECT_EQ(file.db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 3);
  EXPECT_EQ(fts_hits(file.db, "version"), 1);
  auto records = logs.records();
  // The record's `message` is the fixed wording, while `text` also carries the fields, which is
  // where the target version is found.
  EXPECT_TRUE(std::ranges::any_of(records, [](const base::log::Record& r) {
    return r.message == "migration step failed; rolled back" && r.text.find("to_version=30") != std::string::npos;
  }));
  EXPECT_EQ(logs.count("Migrated to schema version 30 (messages scoped by identity)"), 0u);
  EXPECT_EQ(logs.count("Database schema initialized (version 34)"), 0u);

  // With the obstacle gone, the next start takes up at step 30. The capture covers both starts, so
  // the single step 30 message belongs to the second, and the 0 for step 29 shows that finished
  // steps are not run again.
  file.db.exec("DROP TABLE messages_old");
  file.start();
  expect_current_schema(file.db);
  expect_version1_data_kept(file.db);
  EXPECT_EQ(logs.count("Migrated to schema version 30 (messages scoped by identity)"), 1u);
  EXPECT_EQ(logs.count("Migrated to schema version 29 (peer service aspects)"), 0u);
}

TEST(MigrationTest, FailedCommitRollsTheStepBackWithoutItsMessage) {
  TestDatabase db;
  // A deferred foreign key is checked only at COMMIT.
  db.exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  base::log::Capture logs;
  auto conn = db.pool().get();
  ASSERT_TRUE(conn.has_value());
  // The row refers to a parent 7 that does not exist. Being deferred, the foreign key lets the
  // body succeed and fails the COMMIT. The version update shares the transaction, so it must fall
  // back from 35 to 34 with the row.
  auto result = run_migration_step(**conn, 35, [](Connection& c) -> std::expected<std::string, SqlError> {
    if (auto done = c.exec("INSERT INTO child VALUES (7); UPDATE schema_version SET version = 35;"); !done) {
      return std::unexpected(done.error());
    }
    return std::string("step applied");
  });
  ASSERT_FALSE(result.has_value());
  // SQLite keeps the transaction open when a deferred foreign key makes COMMIT fail, so an
  // explicit ROLLBACK is needed before the connection can be used again.
  EXPECT_FALSE((*conn)->in_transaction());
  EXPECT_EQ(logs.count("step applied"), 0u);
  EXPECT_EQ(logs.count("migration step failed; rolled back"), 1u);
  EXPECT_EQ(db.query_int("SELECT version FROM schema_version"), 34);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM child"), 0);
}

TEST(SchemaTest, MessagesAreKeyedPerIdentityAndIndexedForSearch) {
  TestDatabase db;
  // The same id and text under two identities: both rows are accepted, and each word starts with
  // two hits.
  db.exec(
      "INSERT INTO messages (id, source, destination, content, title, timestamp, identity_id) VALUES "
      "('m1', 'aa', 'bb', 'purple elephant', 'zoo', 1, 'one'), ('m1', 'aa', 'bb', 'purple elephant', 'zoo', 1, 'two')");
  auto conn = db.pool().get();
  ASSERT_TRUE(conn.has_value());
  // Repeating the id within one identity must be refused, which shows that the key is the pair and
  // not looser.
  EXPECT_FALSE((*conn)
                   ->exec("INSERT INTO messages (id, source, destination, timestamp, identity_id) "
                          "VALUES ('m1', 'aa', 'bb', 2, 'one')")
                   .has_value());

  struct Case {
    const char* change;
    int64_t elephant, giraffe, zoo;
  };
  // The changes build on each other, so their order matters. The first only reads, for the
  // starting counts, and the second touches no indexed column. Then row 'one' swaps elephant for
  // giraffe and zoo for park, one hit each, and deleting row 'two' takes the last elephant and
  // zoo, leaving giraffe at 1.
  const Case cases[] = {
      {"SELECT 1", 2, 0, 2},
      {"UPDATE messages SET state = 'read', delivery_method = 'direct' WHERE identity_id = 'one'", 2, 0, 2},
      {"UPDATE messages SET content = 'purple giraffe' WHERE identity_id = 'one'", 1, 1, 2},
      {"UPDATE messages SET title = 'park' WHERE identity_id = 'one'", 1, 1, 1},
      {"DELETE FROM messages WHERE identity_id = 'two'", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE((*conn)->exec(c.change).has_value());
    EXPECT_EQ(fts_hits(db, "elephant"), c.elephant);
    EXPECT_EQ(fts_hits(db, "giraffe"), c.giraffe);
    EXPECT_EQ(fts_hits(db, "zoo"), c.zoo);
    EXPECT_TRUE(fts_consistent(db));
  }
}

TEST(SchemaTest, IdentityRowDefaults) {
  TestDatabase db;
  db.exec("INSERT INTO identities (hash, created_at) VALUES ('id1', 1)");
  // Read against the column list, the row says: empty nickname, display name and status, not
  // active, empty node, propagation off, mode auto, static preference on. lxmf_hash alone is NULL,
  // not empty.
  EXPECT_EQ(rows_of(db, "SELECT nickname, display_name, status, is_active, propagation_node, propagation_enabled, "
                        "propagation_mode, propagation_auto_favor_static, lxmf_hash FROM identities"),
            std::vector<std::string>{"|||0||0|auto|1|NULL"});
}

}  // namespace
}  // namespace corvanta::db::migrations_test
