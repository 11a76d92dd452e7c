/*
 * Checks what schema initialisation leaves in a new database, and how a repeated run treats a
 * valid and a damaged version. TestDatabase has already initialised the schema once it is
 * constructed, so the init_schema calls here are repeats.
 */
#include "corvanta-db/migrations.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "corvanta-db/db_testing.hpp"
#include "corvanta-db/schema.hpp"

namespace corvanta::db::migrations_test {
namespace {

TEST(InitSchemaTest, NewDatabaseGetsTheCurrentVersionOnce) {
  // Must be declared before db, whose construction logs the line counted below.
  base::log::Capture logs;
  TestDatabase db;
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(db.query_int("SELECT version FROM schema_version"), kCurrentSchemaVersion);
  EXPECT_EQ(logs.count("Database schema initialized (version 33)"), 1u);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'messages_fts%' "
                         "AND name != 'sqlite_sequence'"),
            14);
  // SQLite stores no sql text for the indexes it creates itself for UNIQUE and PRIMARY KEY
  // constraints, so those are not counted.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 23);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 3);

  ASSERT_TRUE(init_schema(db.pool()).has_value());
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM schema_version"), 1);
}

TEST(InitSchemaTest, UnreadableStoredVersionRefusesToStart) {
  TestDatabase db;
  db.exec("UPDATE schema_version SET version = 'garbage'");
  // A marker row, to show that the refusal leaves existing data in place.
  db.exec("INSERT INTO settings (key, value) VALUES ('kept', 'yes')");
  auto result = init_schema(db.pool());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "failed to read schema version: stored schema version is not an integer");
  EXPECT_EQ(db.query_text("SELECT value FROM settings WHERE key = 'kept'"), "yes");
}

}  // namespace
}  // namespace corvanta::db::migrations_test
