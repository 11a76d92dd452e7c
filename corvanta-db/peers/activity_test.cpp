#include "corvanta-db/peers/activity.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "base/log.hpp"
#include "corvanta-db/db_testing.hpp"

namespace corvanta::db::activity_test {
namespace {

// The merge cases start from these values: identity idA, last seen 100, first seen 50, count 3.
// The view spans a whole literal, so its data() is null-terminated and can serve as a C string in
// the case table.
constexpr std::string_view kStoredPeer =
    "INSERT INTO identity_activity (dest_hash, identity_hash, last_seen, first_seen, announce_count, display_name, "
    "status, last_interface, services, lxmf_compression_support) VALUES ('d', 'idA', 100, 50, 3, 'Old', 'busy', "
    "'tcp0', 'lxmf.delivery,corvanta.games', 'supported')";

// identity|last_seen|first_seen|count|name|status|interface|services|compression
std::string activity_of(TestDatabase& db, std::string_view dest) {
  // In SQL, joining with a NULL gives NULL, so one NULL column would blank the whole text. A full
  // match therefore also shows that none of these columns is NULL. The hash is pasted into the
  // query, which suits only plain keys such as "d".
  return db.query_text(
      "SELECT identity_hash || '|' || last_seen || '|' || first_seen || '|' || announce_count || '|' || display_name "
      "|| '|' || status || '|' || last_interface || '|' || services || '|' || lxmf_compression_support "
      "FROM identity_activity WHERE dest_hash = '" +
      std::string(dest) + "'");
}

// Fields not named here keep their defaults, which the merge takes as "nothing new"; each case
// then sets just what it wants to change.
ActivityRecord sighting(std::vector<std::string> services, double last_seen) {
  return {.dest_hash = "d", .services = std::move(services), .last_seen = last_seen};
}

// Merges one record into an absent or planted row and compares every column of the result.
TEST(IdentityActivityTest, SightingsMergeIntoTheStoredRow) {
  struct Case {
    const char* name;
    const char* stored;  // planted first, or nullptr
    ActivityRecord record;
    std::string expected;
  };
  // Covers service clean-up on a first sighting: the padded name is trimmed, its repeat dropped,
  // and the ideographic space trims to nothing, leaving two services. With no earlier row, 200
  // becomes both first and last seen.
  ActivityRecord first = sighting({" lxmf.delivery ", "lxst.telephony", "lxmf.delivery", "\u3000"}, 200);
  ActivityRecord older = sighting({"lxmf.delivery", "corvanta.client"}, 80);
  // An empty name or interface and a whitespace-only identity must not wipe stored values, so Old,
  // tcp0 and idA survive. The time 80 lies between the stored 50 and 100 and moves neither, yet
  // the count still goes from 3 to 4.
  older.display_name = "";
  older.last_interface = "";
  older.identity_hash = " \t";
  ActivityRecord replacing = older;
  // With this flag the stored corvanta.games gives way to the record's corvanta.client, while
  // lxmf.delivery stays. Without it, the same record leaves both corvanta entries in place.
  replacing.replace_product_services = true;
  ActivityRecord newer = sighting({"lxst.telephony"}, 300);
  newer.display_name = "New";
  // Status differs from the name: an empty one that is set clears the stored text, whereas a
  // status left unset, as in `older`, keeps "busy".
  newer.status = "";
  newer.last_interface = "udp";
  // The identity and the compression word are trimmed before they are stored, giving idB and
  // unsupported.
  newer.identity_hash = " idB\n";
  newer.lxmf_compression_support = " unsupported ";
  ActivityRecord odd_word = sighting({"lxmf.delivery"}, 100);
  // The time equals the stored 100, and the new status is still taken.
  odd_word.status = "away";
  // The compression word is matched with its case, so "Supported" is not recognised and the stored
  // "supported" remains.
  odd_word.lxmf_compression_support = "Supported";

  // Expected texts follow the column order given above activity_of. In the last case all services
  // are blank, so the record is dropped whole: the time stays 100 despite the 900, and the count
  // stays 3.
  const Case cases[] = {
      {"first sighting", nullptr, first, "|200.0|200.0|1||||lxmf.delivery,lxst.telephony|"},
      {"older sighting keeps times and adds services", kStoredPeer.data(), older,
       "idA|100.0|50.0|4|Old|busy|tcp0|lxmf.delivery,corvanta.games,corvanta.client|supported"},
      {"product services replaced", kStoredPeer.data(), replacing,
       "idA|100.0|50.0|4|Old|busy|tcp0|lxmf.delivery,corvanta.client|supported"},
      {"newer sighting takes new values, empty status clears", kStoredPeer.data(), newer,
       "idB|300.0|50.0|4|New||udp|lxmf.delivery,corvanta.games,lxst.telephony|unsupported"},
      {"other compression word keeps the stored one", kStoredPeer.data(), odd_word,
       "idA|100.0|50.0|4|Old|away|tcp0|lxmf.delivery,corvanta.games|supported"},
      {"blank services write nothing", kStoredPeer.data(), sighting({"", "  ", "\t"}, 900),
       "idA|100.0|50.0|3|Old|busy|tcp0|lxmf.delivery,corvanta.games|supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    if (c.stored) db.exec(c.stored);
    ASSERT_TRUE(record_identity_activity(db.pool(), std::span(&c.record, 1)).has_value());
    EXPECT_EQ(activity_of(db, "d"), c.expected);
  }
}

TEST(IdentityActivityTest, StoredServicesTextIsNormalisedWhenMerged) {
  TestDatabase db;
  // The planted list has padding, a blank entry, a repeat and a trailing comma. Merging must clean
  // the stored text too, not just the incoming names.
  db.exec("INSERT INTO identity_activity (dest_hash, last_seen, first_seen, services) "
          "VALUES ('d', 1, 1, ' lxmf.delivery , ,corvanta.chat,lxmf.delivery,')");
  // Both records name the same peer in one call, so the second has to merge into the result of the
  // first; otherwise corvanta.games would be lost.
  const ActivityRecord records[] = {sighting({"corvanta.games"}, 2), sighting({"lxst.telephony"}, 3)};
  ASSERT_TRUE(record_identity_activity(db.pool(), records).has_value());
  EXPECT_EQ(db.query_text("SELECT services FROM identity_activity"),
            "lxmf.delivery,corvanta.chat,corvanta.games,lxst.telephony");
  // The planted row gives no count; 3 after two sightings means it began at 1.
  EXPECT_EQ(db.query_int("SELECT announce_count FROM identity_activity"), 3);
}

TEST(IdentityActivityTest, IdentityLookupLeavesNoReadSnapshotOnItsConnection) {
  TestDatabase db;
  db.exec(kStoredPeer);
  // A pool of one connection on the same file, and another writer between its lookup and its
  // next write: a statement left open would hold an old snapshot and the write would be refused.
  PoolOptions one;
  // With one connection, the get() further down can only return the one the lookup used. A larger
  // pool could hand out a fresh connection, and the check would pass without proving anything.
  one.max_size = 1;
  one.background_sweep = false;
  auto lookups = open_database(db.data_dir(), one);
  ASSERT_TRUE(lookups.has_value()) << lookups.error();
  EXPECT_EQ(get_identity_hash_for_dest(**lookups, "d"), "idA");
  db.exec("UPDATE identity_activity SET announce_count = 4");
  auto conn = (*lookups)->get();
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto written = (*conn)->exec("UPDATE identity_activity SET announce_count = 5");
  EXPECT_TRUE(written.has_value()) << written.error().message;
}

TEST(IdentityActivityTest, BatchRecordsOneServiceForOneIdentity) {
  struct Case {
    const char* name;
    const char* service;
    int64_t rows;
  };
  // The padded service is trimmed and stored for both destinations. The blank one still counts as
  // success but writes no row.
  const Case cases[] = {{"service", " lxst.telephony ", 2}, {"blank service", " \t", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    // Destination "b" has neither name nor interface; both must end up as empty text, not NULL,
    // for activity_of to match.
    const AnnouncedDestination destinations[] = {{"a", "Ann", 10, "tcp"}, {"b", std::nullopt, 11, std::nullopt}};
    ASSERT_TRUE(record_identity_activity_batch(db.pool(), destinations, "idX", c.service).has_value());
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM identity_activity"), c.rows);
    if (c.rows == 0) continue;
    EXPECT_EQ(activity_of(db, "a"), "idX|10.0|10.0|1|Ann||tcp|lxst.telephony|");
    EXPECT_EQ(activity_of(db, "b"), "idX|11.0|11.0|1||||lxst.telephony|");
  }
}

TEST(IdentityActivityTest, PeersAreListedAsTheIdentitySeesThem) {
  TestDatabase db;
  // Each row tests one rule. p1 takes its contact name over the announced one; p2 offers only
  // corvanta.games and is left out; p3 has no services and an empty contact name. p4 has the same
  // service as the listed p6 but is blocked by "me". p5 contains lxmf.delivery only as part of
  // longer names, which must not match. p6 is a contact of, and blocked by, "them" alone, which
  // must not affect "me".
  db.exec(
      "INSERT INTO identity_activity (dest_hash, identity_hash, last_seen, first_seen, display_name, status, "
      "last_interface, services) VALUES "
      "('p1', 'i1', 20, 10.5, 'Ann', 'hi', 'tcp', 'lxmf.delivery, corvanta.chat'),"
      "('p2', '', 1, 1, 'Games only', '', '', 'corvanta.games'),"
      "('p3', '', 1, 1, 'Bob', '', '', ''),"
      "('p4', '', 1, 1, 'Blocked', '', '', 'lxst.telephony'),"
      "('p5', '', 1, 1, 'Lookalike', '', '', 'xlxmf.delivery,lxmf.deliveryx'),"
      "('p6', '', 1, 1, 'Other', '', '', 'lxst.telephony');"
      "INSERT INTO contacts (dest_hash, identity_id, display_name) VALUES "
      "('p1', 'me', 'Annie'), ('p3', 'me', ''), ('p6', 'them', 'Theirs');"
      "INSERT INTO blocked_contacts (dest_hash, identity_id) VALUES ('p4', 'me'), ('p6', 'them')");
  const std::vector<std::string> hashes = {"p1", "p2", "p3", "p4", "p5", "p6", "unknown"};
  auto peers = get_peers_by_hashes(db.pool(), hashes, "me");
  // Sorting by hash makes the indexes below independent of the order in which the rows are
  // returned.
  std::ranges::sort(peers, {}, &PeerRow::dest_hash);
  ASSERT_EQ(peers.size(), 3u);
  const PeerRow ann{.dest_hash = "p1",
                    .last_seen = 20.0,
                    .first_seen = 10.5,
                    .display_name = "Annie",
                    .profile_status = "hi",
                    .is_contact = true,
                    .last_interface = "tcp",
                    .identity_hash = "i1",
                    .services = {"lxmf.delivery", "corvanta.chat"}};
  EXPECT_EQ(peers[0], ann);
  EXPECT_EQ(peers[1].display_name, "Bob");
  // A row with empty services text is read as offering lxmf.delivery, which is also why p3 is
  // listed at all.
  EXPECT_EQ(peers[1].services, std::vector<std::string>{"lxmf.delivery"});
  // The contact row counts even though its name is empty; only the name falls back to the
  // announced "Bob".
  EXPECT_TRUE(peers[1].is_contact);
  EXPECT_EQ(peers[2].dest_hash, "p6");
  EXPECT_EQ(peers[2].display_name, "Other");
  EXPECT_FALSE(peers[2].is_contact);
  EXPECT_TRUE(get_peers_by_hashes(db.pool(), {}, "me").empty());
}

TEST(IdentityActivityTest, AnyTextIsStoredAndReadBackAsGiven) {
  TestDatabase db;
  // Quotes, a semicolon, a comment mark, a backslash, an emoji, a newline and 100,000 more
  // characters would break or alter SQL assembled from text. The value survives only if it is
  // bound as a parameter and never cut.
  const std::string odd = "'); DROP TABLE identity_activity; --\"\\ 🙂\n" + std::string(100'000, 'x');
  ActivityRecord record = sighting({"lxmf.delivery"}, 5);
  record.dest_hash = odd;
  record.display_name = odd;
  record.status = odd;
  record.last_interface = odd;
  // Identities are trimmed on write, but this text starts with a quote and ends in "x", so
  // trimming takes nothing off.
  record.identity_hash = odd;
  ASSERT_TRUE(record_identity_activity(db.pool(), std::span(&record, 1)).has_value());
  const std::string hashes[] = {odd};
  auto peers = get_peers_by_hashes(db.pool(), hashes, odd);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].dest_hash, odd);
  EXPECT_EQ(peers[0].display_name, odd);
  EXPECT_EQ(peers[0].profile_status, odd);
  EXPECT_EQ(peers[0].last_interface, odd);
  EXPECT_EQ(peers[0].identity_hash, odd);
  EXPECT_EQ(delete_identity_activity(db.pool(), hashes), 1u);
}

TEST(IdentityActivityTest, SnapshotRowsOfTheWrongShapeAreSkipped) {
  TestDatabase db;
  auto conn = db.pool().get();
  ASSERT_TRUE(conn.has_value());
  // The rows before 'good' each have one value of the wrong kind: text for a time, NULL for the
  // name, invalid UTF-8, text for the flag, a blob for the services. The blob x'61' holds the same
  // byte as the text 'a', so the column type decides, not the content. In 'good', a NULL time is
  // allowed.
  auto stmt = (*conn)->prepare(
      "SELECT 'text time', 'noon', 1, 'n', 's', 0, 'i', 'h', 'a' "
      "UNION ALL SELECT 'null name', 1, 1, NULL, 's', 0, 'i', 'h', 'a' "
      "UNION ALL SELECT 'bad utf-8', 1, 1, CAST(x'ff' AS TEXT), 's', 0, 'i', 'h', 'a' "
      "UNION ALL SELECT 'text flag', 1, 1, 'n', 's', '1', 'i', 'h', 'a' "
      "UNION ALL SELECT 'blob services', 1, 1, 'n', 's', 1, 'i', 'h', x'61' "
      "UNION ALL SELECT 'good', NULL, 7, 'n', '', 2, '', '', ' a , ,b,\u00a0a ,' ");
  ASSERT_TRUE(stmt.has_value());
  // One call steps past the bad rows to reach the good one, so the next call finds the end.
  auto good = peers_snapshot_row(*stmt);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->dest_hash, "good");
  EXPECT_EQ(good->last_seen, std::nullopt);
  EXPECT_EQ(good->first_seen, 7.0);
  // The flag column holds 2 here, so it need not be exactly 1 to count as true.
  EXPECT_TRUE(good->is_contact);
  // Names are trimmed, including the no-break space, and blanks are dropped, but the repeated "a"
  // stays: reading does not remove duplicates as merging does.
  EXPECT_EQ(good->services, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(peers_snapshot_row(*stmt), std::nullopt);
}

// Trace callback for SQLITE_TRACE_STMT, where the last argument is the statement's SQL text and
// ctx is the vector handed to sqlite3_trace_v2. The text is copied because the pointer belongs to
// SQLite.
int activity_count_statements(unsigned, void* ctx, void*, void* sql) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(static_cast<const char*>(sql));
  return 0;
}

TEST(IdentityActivityTest, LongHashListsRunOneStatementPerChunk) {
  // The trace is set on one connection, so the pool may hold just that one, or the calls under
  // test could run elsewhere uncounted.
  TestDatabase db({.connections = 1});
  // Plants 1100 rows, h0000 to h1099.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1099) "
          "INSERT INTO identity_activity (dest_hash, last_seen, first_seen, services) "
          "SELECT printf('h%04d', i), i, i, 'lxst.telephony' FROM n");
  std::vector<std::string> hashes;
  for (int i = 0; i < 1200; ++i) {
    std::string digits = std::to_string(i);
    // Pads to four digits to match the planted keys, so 7 becomes h0007.
    hashes.push_back("h" + std::string(4 - digits.size(), '0') + digits);  // the last 100 have no row
  }

  std::vector<std::string> statements;
  {
    // The inner block gives the connection back before the next call, which needs the pool's only
    // one.
    auto conn = db.pool().get();
    ASSERT_TRUE(conn.has_value());
    sqlite3_trace_v2((*conn)->handle(), SQLITE_TRACE_STMT, activity_count_statements, &statements);
  }
  auto peers = get_peers_by_hashes(db.pool(), hashes, "me");
  EXPECT_EQ(peers.size(), 1100u);
  // Counts by opening text, so other statements on the connection, such as those of a transaction,
  // do not disturb the result.
  auto counted = [&](std::string_view start) {
    return std::ranges::count_if(statements, [&](const std::string& sql) { return sql.starts_with(start); });
  };
  // Three statements for 1200 hashes fit chunks of 500: 500, 500 and 200.
  EXPECT_EQ(counted("SELECT\n ia.dest_hash"), 3);
  statements.clear();

  // 501 is one more than a chunk of 500 holds, so it needs a second statement for a single hash.
  const std::span<const std::string> first_501(hashes.data(), 501);
  EXPECT_EQ(delete_identity_activity(db.pool(), first_501), 501u);
  EXPECT_EQ(delete_identity_activity(db.pool(), hashes), 599u);  // only the rows that existed
  // Two statements for the 501 hashes and three for the 1200. Chunks follow the hashes passed, not
  // the rows still present.
  EXPECT_EQ(counted("DELETE"), 5);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM identity_activity"), 0);
  auto conn = db.pool().get();
  ASSERT_TRUE(conn.has_value());
  // The vector is destroyed before db, so the trace must be off by then, or SQL run while the
  // database closes would write into a dead object.
  sqlite3_trace_v2((*conn)->handle(), 0, nullptr, nullptr);
}

TEST(IdentityActivityTest, FailedCommitKeepsNothingAndReportsIt) {
  struct Case {
    const char* name;
    bool record;  // else delete
  };
  const Case cases[] = {{"record", true}, {"delete", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture logs;
    TestDatabase db({.connections = 1});
    db.exec(kStoredPeer);
    // A reader on another connection holds its lock, so a rollback-journal COMMIT cannot finish.
    db.exec("PRAGMA journal_mode = DELETE; PRAGMA busy_timeout = 0");
    // Opened directly on the file, outside the one-connection pool, and only after the journal
    // mode is set, since leaving WAL needs the file free of other connections.
    auto reader = Connection::open(db.file());
    ASSERT_TRUE(reader.has_value());
    // A plain BEGIN takes no lock; the SELECT takes the shared lock, which then lasts until the
    // reader commits. The writer can still change rows, but its COMMIT needs exclusive access and
    // fails at once with a zero timeout.
    ASSERT_TRUE(reader->exec("BEGIN; SELECT COUNT(*) FROM identity_activity").has_value());

    const std::string hashes[] = {"d"};
    if (c.record) {
      const ActivityRecord records[] = {sighting({"lxst.telephony"}, 500), sighting({"x"}, 1)};
      auto failed = record_identity_activity(db.pool(), records);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error(), "record_identity_activity: database is locked");
    } else {
      // The DELETE itself matched a row, but the answer must be 0 because the deletion was never
      // committed.
      EXPECT_EQ(delete_identity_activity(db.pool(), hashes), 0u);
      EXPECT_EQ(logs.count("delete_identity_activity commit failed — deletions discarded"), 1u);
    }
    {
      auto conn = db.pool().get();
      ASSERT_TRUE(conn.has_value());
      // A COMMIT refused as busy leaves SQLite's transaction open. Without a rollback the
      // connection would return to the pool in mid-transaction.
      EXPECT_FALSE((*conn)->in_transaction());
    }
    ASSERT_TRUE(reader->exec("COMMIT").has_value());
    // The count is still 3 and the time still 100, so neither sighting of the batch left a trace.
    EXPECT_EQ(activity_of(db, "d"), "idA|100.0|50.0|3|Old|busy|tcp0|lxmf.delivery,corvanta.games|supported");
  }
}

}  // namespace
}  // namespace corvanta::db::activity_test
