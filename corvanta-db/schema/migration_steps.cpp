/*
 * Brings an older database to the current schema one version at a time. run_migrations_until walks
 * a table of steps in ascending order, passes over those already applied or beyond the target, and
 * hands each remaining one to run_migration_step as a callable that runs the body and then stores
 * the new version. Bodies combine fixed SQL texts with helpers that add only the columns a table
 * lacks, and yield a message or an SqlError. Later steps build on the tables and columns of
 * earlier ones, so the order is fixed and the first failure ends the run.
 */
#include "corvanta-db/schema/migration_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/schema/migrations.hpp"
#include "corvanta-db/schema/schema.hpp"

namespace corvanta::db {

namespace {

using StepResult = std::expected<std::string, SqlError>;
using StepFn = StepResult (*)(Connection&);

// Definitions as each step first created them; later steps change some of them, so these
// texts stay as they were even when the current schema script moves on.

constexpr std::string_view kMigConnectionHistory = R"sql(
CREATE TABLE IF NOT EXISTS connection_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    name TEXT DEFAULT '',
    last_used REAL NOT NULL,
    times_used INTEGER DEFAULT 1,
    UNIQUE(host, port)
);)sql";

// Holds only the columns of version 3; propagation_mode and propagation_auto_favor_static arrive
// in step 24 and status in step 31. IF NOT EXISTS leaves a table that is already there as it is,
// whatever its columns.
constexpr std::string_view kMigFirstIdentities = R"sql(
CREATE TABLE IF NOT EXISTS identities (
    hash TEXT PRIMARY KEY,
    lxmf_hash TEXT,
    nickname TEXT DEFAULT '',
    display_name TEXT DEFAULT '',
    created_at REAL NOT NULL,
    last_used REAL,
    is_active INTEGER DEFAULT 0,
    propagation_node TEXT DEFAULT '',
    propagation_enabled INTEGER DEFAULT 0
);)sql";

// SQLite cannot add a UNIQUE constraint to an existing table, so the rows are copied into a new
// one that takes over the name. Every copied row gets identity_id '', which makes dest_hash alone
// decide uniqueness during the copy: a repeated dest_hash is dropped by OR IGNORE.
constexpr std::string_view kMigScopeContacts = R"sql(
CREATE TABLE IF NOT EXISTS contacts_new (
    dest_hash TEXT NOT NULL,
    identity_id TEXT DEFAULT '',
    display_name TEXT,
    identity_pubkey TEXT,
    first_seen REAL,
    last_seen REAL,
    trust TEXT DEFAULT 'pending',
    notes TEXT DEFAULT '',
    UNIQUE(dest_hash, identity_id)
);
INSERT OR IGNORE INTO contacts_new
    (dest_hash, identity_id, display_name, identity_pubkey, first_seen, last_seen, trust, notes)
    SELECT dest_hash, '', display_name, identity_pubkey, first_seen, last_seen, trust, notes FROM contacts;
DROP TABLE contacts;
ALTER TABLE contacts_new RENAME TO contacts;)sql";

// The index holds search terms but not the texts, which it reads from messages by rowid, so
// triggers must mirror each change. The 'delete' command needs exactly the old values that were
// indexed; other values would leave stale terms behind. The triggers name identity_id, which
// messages has only from step 3 on.
constexpr std::string_view kMigFullText = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
    content,
    title,
    id UNINDEXED,
    identity_id UNINDEXED,
    content='messages',
    content_rowid='rowid'
);

CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
    INSERT INTO messages_fts(rowid, content, title, id, identity_id)
    VALUES (new.rowid, new.content, new.title, new.id, new.identity_id);
END;

CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content, title, id, identity_id)
    VALUES ('delete', old.rowid, old.content, old.title, old.id, old.identity_id);
END;
)sql";

// Follows kMigFullText with "CREATE TRIGGER IF NOT EXISTS" (step 5) or "CREATE TRIGGER" (step 30).
constexpr std::string_view kMigUpdateTriggerBody = R"sql( messages_au AFTER UPDATE OF content, title ON messages BEGIN
    INSERT INTO messages_fts(messages_fts, rowid, content, title, id, identity_id)
    VALUES ('delete', old.rowid, old.content, old.title, old.id, old.identity_id);
    INSERT INTO messages_fts(rowid, content, title, id, identity_id)
    VALUES (new.rowid, new.content, new.title, new.id, new.identity_id);
END;
INSERT INTO messages_fts(messages_fts) VALUES('rebuild');)sql";

// A sender can put several different emoji on one message, but each of them once per identity.
constexpr std::string_view kMigReactions = R"sql(
CREATE TABLE IF NOT EXISTS reactions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT NOT NULL,
    sender TEXT NOT NULL,
    emoji TEXT NOT NULL,
    timestamp REAL NOT NULL,
    identity_id TEXT DEFAULT '',
    UNIQUE(message_id, sender, emoji, identity_id)
);
CREATE INDEX IF NOT EXISTS idx_reactions_msg ON reactions(message_id);)sql";

// A separate text because steps 7 and 10 both need it: dropping a table drops its indexes with it.
constexpr std::string_view kMigGameIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_games_contact ON games(contact_hash, identity_id);
CREATE INDEX IF NOT EXISTS idx_games_status ON games(status);)sql";

// With game_id alone as the key, two local identities cannot both hold the same game; step 10
// changes that. first_turn is already part of this text, so step 8 adds it only to a games table
// that lacks it.
constexpr std::string_view kMigFirstGames = R"sql(
CREATE TABLE IF NOT EXISTS games (
    game_id TEXT PRIMARY KEY,
    game TEXT NOT NULL,
    contact_hash TEXT NOT NULL,
    identity_id TEXT DEFAULT '',
    challenger TEXT NOT NULL,
    state TEXT DEFAULT '',
    status TEXT DEFAULT 'pending',
    winner TEXT DEFAULT '',
    turn TEXT DEFAULT '',
    first_turn TEXT DEFAULT 'challenger',
    move_count INTEGER DEFAULT 0,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);)sql";

// Existing games are dropped and not copied, so the table is empty after step 10. Its key pairs
// the game with the identity, and first_turn now defaults to '' because step 9 replaced role words
// with hashes.
constexpr std::string_view kMigGames = R"sql(
DROP TABLE IF EXISTS games;
CREATE TABLE IF NOT EXISTS games (
    game_id TEXT NOT NULL,
    game TEXT NOT NULL,
    contact_hash TEXT NOT NULL,
    identity_id TEXT DEFAULT '',
    challenger TEXT NOT NULL,
    state TEXT DEFAULT '',
    status TEXT DEFAULT 'pending',
    winner TEXT DEFAULT '',
    turn TEXT DEFAULT '',
    first_turn TEXT DEFAULT '',
    move_count INTEGER DEFAULT 0,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL,
    PRIMARY KEY (game_id, identity_id)
);)sql";

// No foreign key ties actions to sessions, so deleting a session leaves its actions behind and
// both tables have to be cleaned separately, as step 18 does. The unique key lets an action number
// occur once per session and identity.
constexpr std::string_view kMigAppTables = R"sql(
CREATE TABLE IF NOT EXISTS app_sessions (
    session_id TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    app_id TEXT NOT NULL,
    app_version INTEGER NOT NULL DEFAULT 1,
    contact_hash TEXT NOT NULL,
    initiator TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    metadata TEXT NOT NULL DEFAULT '{}',
    unread INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL DEFAULT 0,
    updated_at REAL NOT NULL DEFAULT 0,
    last_action_at REAL NOT NULL DEFAULT 0,
    PRIMARY KEY (session_id, identity_id)
);
CREATE INDEX IF NOT EXISTS idx_app_sessions_contact ON app_sessions(contact_hash, identity_id);
CREATE INDEX IF NOT EXISTS idx_app_sessions_status ON app_sessions(status);
CREATE INDEX IF NOT EXISTS idx_app_sessions_app ON app_sessions(app_id);
CREATE TABLE IF NOT EXISTS app_actions (
    session_id TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    action_num INTEGER NOT NULL,
    command TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    sender TEXT NOT NULL,
    timestamp REAL NOT NULL DEFAULT 0,
    UNIQUE(session_id, identity_id, action_num)
);)sql";

// NOT NULL on the key columns matters: SQLite otherwise accepts NULL in such a primary key and
// treats every NULL as different, so duplicates could slip in.
constexpr std::string_view kMigBlockedContacts = R"sql(
CREATE TABLE IF NOT EXISTS blocked_contacts (
    dest_hash TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    display_name TEXT DEFAULT '',
    blocked_at REAL,
    PRIMARY KEY (dest_hash, identity_id)
);)sql";

// Each peer hash once, its time span over its messages, merged into rows already present.
constexpr std::string_view kMigIdentityActivity = R"sql(
CREATE TABLE IF NOT EXISTS identity_activity (
    dest_hash TEXT PRIMARY KEY,
    last_seen REAL NOT NULL,
    first_seen REAL NOT NULL,
    announce_count INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_identity_activity_last_seen ON identity_activity(last_seen);
CREATE INDEX IF NOT EXISTS idx_contacts_identity ON contacts(identity_id);
CREATE INDEX IF NOT EXISTS idx_contacts_identity_name ON contacts(identity_id, display_name);
CREATE INDEX IF NOT EXISTS idx_blocked_identity ON blocked_contacts(identity_id);
CREATE INDEX IF NOT EXISTS idx_identities_active ON identities(is_active) WHERE is_active = 1;
INSERT INTO identity_activity (dest_hash, last_seen, first_seen, announce_count)
    SELECT source, MAX(timestamp), MIN(timestamp), 0 FROM messages WHERE source != '' GROUP BY source
    ON CONFLICT(dest_hash) DO UPDATE SET
        last_seen = MAX(last_seen, excluded.last_seen), first_seen = MIN(first_seen, excluded.first_seen);
INSERT INTO identity_activity (dest_hash, last_seen, first_seen, announce_count)
    SELECT destination, MAX(timestamp), MIN(timestamp), 0 FROM messages WHERE destination != '' GROUP BY destination
    ON CONFLICT(dest_hash) DO UPDATE SET
        last_seen = MAX(last_seen, excluded.last_seen), first_seen = MIN(first_seen, excluded.first_seen);)sql";

// Exists only from step 17 until step 26 drops it; a database coming from version 16 still passes
// through both.
constexpr std::string_view kMigKibuPendingSends = R"sql(
CREATE TABLE IF NOT EXISTS kibu_pending_sends (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    identity_id TEXT NOT NULL,
    contact_hash TEXT NOT NULL,
    app_id TEXT NOT NULL,
    command TEXT NOT NULL,
    envelope_mp BLOB NOT NULL,
    envelope_hash TEXT NOT NULL,
    fallback_text TEXT NOT NULL,
    session_snapshot_json TEXT,
    first_attempt_at REAL NOT NULL,
    last_attempt_at REAL NOT NULL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    last_transport_tried TEXT,
    msg_id TEXT,
    UNIQUE (session_id, identity_id, command, envelope_hash)
);
CREATE INDEX IF NOT EXISTS idx_kibu_pending_session ON kibu_pending_sends(session_id, identity_id);)sql";

// Exists only between step 19, which creates it, and step 20, which drops it with its index.
constexpr std::string_view kMigInterfaceActivity = R"sql(
CREATE TABLE IF NOT EXISTS identity_interface_activity (
    dest_hash TEXT NOT NULL,
    interface_name TEXT NOT NULL,
    last_seen REAL NOT NULL,
    first_seen REAL NOT NULL,
    PRIMARY KEY (dest_hash, interface_name)
);
CREATE INDEX IF NOT EXISTS idx_iia_interface ON identity_interface_activity(interface_name);)sql";

// A contact's name fills a peer's empty one; NULL counts as empty.
constexpr std::string_view kMigDropInterfaceActivity = R"sql(
DROP INDEX IF EXISTS idx_iia_interface;
DROP TABLE IF EXISTS identity_interface_activity;
UPDATE identity_activity SET display_name = (
    SELECT c.display_name FROM contacts c
    WHERE c.dest_hash = identity_activity.dest_hash AND COALESCE(c.display_name, '') != '' LIMIT 1)
WHERE display_name = '' AND EXISTS (
    SELECT 1 FROM contacts c
    WHERE c.dest_hash = identity_activity.dest_hash AND COALESCE(c.display_name, '') != '');)sql";

constexpr std::string_view kMigPendingBlackholes = R"sql(
CREATE TABLE IF NOT EXISTS pending_blackholes (
    dest_hash TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    reason_label TEXT DEFAULT NULL,
    ttl_seconds REAL DEFAULT NULL,
    queued_at REAL NOT NULL,
    PRIMARY KEY (dest_hash, identity_id)
);
CREATE INDEX IF NOT EXISTS idx_pending_blackholes_dest ON pending_blackholes(dest_hash);
CREATE INDEX IF NOT EXISTS idx_pending_blackholes_identity ON pending_blackholes(identity_id);)sql";

// Marks peers that are known from a message in either direction or from a contact. Only rows with
// empty services are touched, so a value that is already there is never overwritten and a second
// run changes nothing.
constexpr std::string_view kMigServicesBackfill = R"sql(
UPDATE identity_activity SET services = 'lxmf.delivery'
WHERE services = '' AND (
    dest_hash IN (SELECT source FROM messages WHERE source != '')
    OR dest_hash IN (SELECT destination FROM messages WHERE destination != '')
    OR dest_hash IN (SELECT dest_hash FROM contacts));)sql";

// Rows repeating an (id, identity_id) pair or without an id are left out by OR IGNORE.
constexpr std::string_view kMigRebuildMessages = R"sql(
DROP TRIGGER IF EXISTS messages_ai;
DROP TRIGGER IF EXISTS messages_ad;
DROP TRIGGER IF EXISTS messages_au;
DROP TABLE IF EXISTS messages_fts;
ALTER TABLE messages RENAME TO messages_old;
CREATE TABLE messages (
    id TEXT NOT NULL,
    source TEXT NOT NULL,
    destination TEXT NOT NULL,
    content TEXT DEFAULT '',
    title TEXT DEFAULT '',
    timestamp REAL NOT NULL,
    state TEXT DEFAULT 'unknown',
    direction TEXT DEFAULT 'outbound',
    rtt_ms REAL,
    hops INTEGER,
    path TEXT,
    identity_id TEXT NOT NULL DEFAULT '',
    attachment_name TEXT DEFAULT '',
    attachment_stored_name TEXT DEFAULT '',
    image_name TEXT DEFAULT '',
    image_stored_name TEXT DEFAULT '',
    reply_to_id TEXT DEFAULT '',
    reply_to_preview TEXT DEFAULT '',
    game_id TEXT DEFAULT '',
    game_action TEXT DEFAULT '',
    game_move_san TEXT DEFAULT '',
    delivery_method TEXT,
    PRIMARY KEY (id, identity_id)
);
INSERT OR IGNORE INTO messages (
    id, source, destination, content, title, timestamp, state, direction, rtt_ms, hops, path, identity_id,
    attachment_name, attachment_stored_name, image_name, image_stored_name, reply_to_id, reply_to_preview,
    game_id, game_action, game_move_san, delivery_method)
SELECT
    id, COALESCE(source, ''), COALESCE(destination, ''), COALESCE(content, ''), COALESCE(title, ''),
    COALESCE(timestamp, 0), COALESCE(state, 'unknown'), COALESCE(direction, 'outbound'), rtt_ms, hops, path,
    COALESCE(identity_id, ''), COALESCE(attachment_name, ''), COALESCE(attachment_stored_name, ''),
    COALESCE(image_name, ''), COALESCE(image_stored_name, ''), COALESCE(reply_to_id, ''),
    COALESCE(reply_to_preview, ''), COALESCE(game_id, ''), COALESCE(game_action, ''),
    COALESCE(game_move_san, ''), delivery_method
FROM messages_old;
DROP TABLE messages_old;
CREATE INDEX IF NOT EXISTS idx_messages_dest ON messages(destination);
CREATE INDEX IF NOT EXISTS idx_messages_source ON messages(source);
CREATE INDEX IF NOT EXISTS idx_messages_timestamp ON messages(timestamp);
CREATE INDEX IF NOT EXISTS idx_messages_identity ON messages(identity_id);
CREATE INDEX IF NOT EXISTS idx_messages_identity_ts ON messages(identity_id, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_messages_unread ON messages(identity_id, direction, state, source);
CREATE INDEX IF NOT EXISTS idx_messages_identity_state ON messages(identity_id, state);
CREATE INDEX IF NOT EXISTS idx_messages_source_identity ON messages(source, identity_id, timestamp ASC);
CREATE INDEX IF NOT EXISTS idx_messages_dest_identity ON messages(destination, identity_id, timestamp ASC);)sql";

// Step 30 creates the same two indexes again, because its rebuild drops the table they belong to.
constexpr std::string_view kMigConversationIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_source_identity ON messages(source, identity_id, timestamp ASC);
CREATE INDEX IF NOT EXISTS idx_messages_dest_identity ON messages(destination, identity_id, timestamp ASC);)sql";

// The ids of received messages applied without a stored message row (game actions, reactions).
constexpr std::string_view kMigHandledMessages = R"sql(
CREATE TABLE IF NOT EXISTS handled_messages (
    id TEXT NOT NULL,
    identity_id TEXT NOT NULL DEFAULT '',
    handled_at REAL NOT NULL,
    PRIMARY KEY (id, identity_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_handled_messages_at ON handled_messages(handled_at);)sql";

// One column to add to an existing table. The name is also what is looked up to decide whether the
// column is missing.
struct MigColumn {
  std::string_view name;
  // Pasted after the name in ADD COLUMN. SQLite refuses NOT NULL there without a default other
  // than NULL, so every NOT NULL definition below carries one, and existing rows read that
  // default.
  std::string_view definition;
};

constexpr MigColumn kMigAttachmentColumns[] = {
    {"attachment_name", "TEXT DEFAULT ''"},
    {"attachment_stored_name", "TEXT DEFAULT ''"},
    {"image_name", "TEXT DEFAULT ''"},
    {"image_stored_name", "TEXT DEFAULT ''"},
};

// Every messages column that the rebuild copies but a v1 table lacks, in the order they are added.
constexpr MigColumn kMigLateMessageColumns[] = {
    {"rtt_ms", "REAL"},
    {"hops", "INTEGER"},
    {"path", "TEXT"},
    {"identity_id", "TEXT DEFAULT ''"},
    {"attachment_name", "TEXT DEFAULT ''"},
    {"attachment_stored_name", "TEXT DEFAULT ''"},
    {"image_name", "TEXT DEFAULT ''"},
    {"image_stored_name", "TEXT DEFAULT ''"},
    {"reply_to_id", "TEXT DEFAULT ''"},
    {"reply_to_preview", "TEXT DEFAULT ''"},
    {"game_id", "TEXT DEFAULT ''"},
    {"game_action", "TEXT DEFAULT ''"},
    {"game_move_san", "TEXT DEFAULT ''"},
    {"delivery_method", "TEXT"},
};

// Shared by steps 31 and 32, for both identities and identity_activity.
constexpr MigColumn kMigStatusColumn[] = {{"status", "TEXT NOT NULL DEFAULT ''"}};
// Used by steps 21 and 23, since step 22 drops the column in between.
constexpr MigColumn kMigLastInterfaceColumn[] = {{"last_interface", "TEXT NOT NULL DEFAULT ''"}};

// A strict guard fails the step when the column list cannot be read; a lenient one takes an
// unreadable list as empty and lets the ADD COLUMN decide.
enum class ColumnGuard { Strict, Lenient };

// Returns the names of the columns that the table has now; the guard decides what an unreadable
// list means.
std::expected<std::vector<std::string>, SqlError> mig_columns(Connection& conn, std::string_view table,
                                                              ColumnGuard guard) {
  auto columns = table_columns(conn, table);
  if (!columns && guard == ColumnGuard::Lenient) return std::vector<std::string>{};
  return columns;
}

// The comparison is exact, while SQLite ignores case in column names. A column stored as "Status"
// would count as missing here and the ADD COLUMN would then fail as a duplicate, so spellings must
// match.
bool mig_has(const std::vector<std::string>& columns, std::string_view name) {
  return std::ranges::find(columns, name) != columns.end();
}

// Table and column texts are this file's constants, never caller text.
std::expected<void, SqlError> mig_add_missing(Connection& conn, std::string_view table, ColumnGuard guard,
                                              std::span<const MigColumn> wanted) {
  // Read once before the loop and not refreshed, so a name listed twice in `wanted` would be added
  // twice and fail the second time.
  auto columns = mig_columns(conn, table, guard);
  if (!columns) return std::unexpected(columns.error());
  for (const MigColumn& column : wanted) {
    // Makes the call repeatable: a column added by an earlier step or an earlier definition of the
    // table is simply passed over.
    if (mig_has(*columns, column.name)) continue;
    auto added = conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column.name, column.definition));
    // Stops at the first failure; columns that the loop has already added are not taken back here.
    if (!added) return added;
  }
  return {};
}

// Turns a plain success or failure into a step's result: the message appears only on success and
// an error passes through unchanged.
StepResult mig_done(std::expected<void, SqlError> result, std::string_view message) {
  if (!result) return std::unexpected(result.error());
  return std::string(message);
}

StepResult mig_batch(Connection& conn, std::string_view sql, std::string_view message) {
  return mig_done(conn.exec(sql), message);
}

StepResult mig_add_columns(Connection& conn, std::string_view table, ColumnGuard guard,
                           std::span<const MigColumn> wanted, std::string_view message) {
  return mig_done(mig_add_missing(conn, table, guard, wanted), message);
}

// Runs `change` only when `table` exists; a missing table leaves the step with its version update alone.
template <typename Change>
std::expected<void, SqlError> mig_if_table(Connection& conn, std::string_view table, Change&& change) {
  // A failed lookup is an error and not a missing table; treating the two alike would raise the
  // version without the change.
  auto exists = table_exists(conn, table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  return change();
}

// Creates the identities table, then gives contacts and messages the identity_id column that ties
// their rows to an identity. Rows from before get '', so they belong to no particular identity.
StepResult mig_step3_identities(Connection& conn) {
  if (auto created = conn.exec(kMigFirstIdentities); !created) return std::unexpected(created.error());
  auto contacts = mig_columns(conn, "contacts", ColumnGuard::Strict);
  if (!contacts) return std::unexpected(contacts.error());
  // Without this check, contacts that are already tied to an identity would be copied with
  // identity_id '' and lose that tie.
  if (!mig_has(*contacts, "identity_id")) {
    if (auto rebuilt = conn.exec(kMigScopeContacts); !rebuilt) return std::unexpected(rebuilt.error());
  }
  constexpr MigColumn identity_id[] = {{"identity_id", "TEXT DEFAULT ''"}};
  // Has to come before the index below, which cannot be created on a missing column.
  if (auto added = mig_add_missing(conn, "messages", ColumnGuard::Strict, identity_id); !added) {
    return std::unexpected(added.error());
  }
  return mig_batch(conn, "CREATE INDEX IF NOT EXISTS idx_messages_identity ON messages(identity_id);",
                   "Migrated to schema version 3 (identities)");
}

StepResult mig_step5_full_text(Connection& conn) {
  // The joined text ends with the 'rebuild' command, which indexes the messages stored before the
  // triggers existed; no insert trigger ever ran for them. The update trigger watches only content
  // and title, so a change of a message's state costs no index work.
  const std::string sql = fmt::format("{}CREATE TRIGGER IF NOT EXISTS{}", kMigFullText, kMigUpdateTriggerBody);
  return mig_batch(conn, sql, "Migrated to schema version 5 (FTS5)");
}

// Creates the reactions table and gives messages the two reply columns. A new table needs only IF
// NOT EXISTS, while columns need the lookup because SQLite has no such clause for ADD COLUMN.
StepResult mig_step6_reactions(Connection& conn) {
  if (auto created = conn.exec(kMigReactions); !created) return std::unexpected(created.error());
  constexpr MigColumn reply[] = {{"reply_to_id", "TEXT DEFAULT ''"}, {"reply_to_preview", "TEXT DEFAULT ''"}};
  return mig_add_columns(conn, "messages", ColumnGuard::Strict, reply,
                         "Migrated to schema version 6 (reactions, reply-to)");
}

StepResult mig_step7_games(Connection& conn) {
  if (auto created = conn.exec(fmt::format("{}{}", kMigFirstGames, kMigGameIndexes)); !created) {
    return std::unexpected(created.error());
  }
  // Lets a message name the game it belongs to; messages stored earlier read '' here.
  constexpr MigColumn game_id[] = {{"game_id", "TEXT DEFAULT ''"}};
  return mig_add_columns(conn, "messages", ColumnGuard::Strict, game_id, "Migrated to schema version 7 (games)");
}

// A copy of one games row, so that nothing refers to the reading statement once the updates begin.
struct MigGameRoles {
  std::string game_id, identity_id, challenger, contact_hash, turn, first_turn, winner;
};

// For a game with challenger "ab" and contact_hash "cd", "challenger" becomes "ab" and "opponent"
// becomes "cd". Any other text is returned as it is, so '' stays empty and a hash that was already
// converted survives a second pass.
std::string mig_role_to_hash(const std::string& value, const MigGameRoles& game) {
  if (value == "challenger") return game.challenger;
  if (value == "opponent") return game.contact_hash;
  return value;
}

// Collects all rows before anything is written, so the updates do not change the table under a
// running SELECT.
std::expected<std::vector<MigGameRoles>, SqlError> mig_read_game_roles(Connection& conn) {
  auto stmt =
      conn.prepare("SELECT game_id, identity_id, challenger, contact_hash, turn, first_turn, winner FROM games");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<MigGameRoles> games;
  for (;;) {
    auto row = stmt->step();
    // A failed step and the end of the rows are different outcomes: the first discards what was
    // collected, the second returns it.
    if (!row) return std::unexpected(row.error());
    if (!*row) return games;
    auto game_id = stmt->column_text(0);
    auto identity_id = stmt->column_text(1);
    // Both columns can be NULL in the first games table, and the update's `=` never matches NULL,
    // so such a row could not be addressed anyway. It keeps its old words.
    if (!game_id || !identity_id) continue;
    // A NULL role reads as "" and is written back as "", so after the step these three columns are
    // not NULL in any converted row.
    auto text = [&](int col) { return stmt->column_text(col).value_or(""); };
    games.push_back({*game_id, *identity_id, text(2), text(3), text(4), text(5), text(6)});
  }
}

// Turn, first turn and winner held role words before; they now hold the player's hash.
StepResult mig_step9_roles(Connection& conn) {
  auto games = mig_read_game_roles(conn);
  if (!games) return std::unexpected(games.error());
  auto update = conn.prepare(
      "UPDATE games SET turn = ?1, first_turn = ?2, winner = ?3 WHERE game_id = ?4 AND identity_id = ?5");
  if (!update) return std::unexpected(update.error());
  for (const MigGameRoles& game : *games) {
    // One prepared statement serves every game. SQLite rejects new bindings on a statement that
    // has been run and not reset, so this must come before the binds; all five are replaced each
    // round.
    update->reset();
    update->bind(1, mig_role_to_hash(game.turn, game))
        .bind(2, mig_role_to_hash(game.first_turn, game))
        .bind(3, mig_role_to_hash(game.winner, game))
        .bind(4, game.game_id)
        .bind(5, game.identity_id);
    if (auto done = update->run(); !done) return std::unexpected(done.error());
  }
  return std::string("Migrated to schema version 9 (role→hash)");
}

// changes() reports the rows of the latest finished statement on this connection, so it is read
// straight after the DELETE. The text should hold a single DELETE, or only the last one would be
// counted.
std::expected<int64_t, SqlError> mig_delete_counting(Connection& conn, std::string_view sql) {
  if (auto done = conn.exec(sql); !done) return std::unexpected(done.error());
  return conn.changes();
}

// Removes sessions and actions whose session id is empty, and puts both counts into the message,
// for example 2 sessions and 5 actions.
StepResult mig_step18_prune_empty_sessions(Connection& conn) {
  auto sessions = mig_delete_counting(conn, "DELETE FROM app_sessions WHERE session_id = ''");
  if (!sessions) return std::unexpected(sessions.error());
  auto actions = mig_delete_counting(conn, "DELETE FROM app_actions WHERE session_id = ''");
  if (!actions) return std::unexpected(actions.error());
  return fmt::format("Migrated to schema version 18 (pruned {} empty-SID sessions, {} empty-SID actions)", *sessions,
                     *actions);
}

StepResult mig_step20_activity_names(Connection& conn) {
  constexpr MigColumn display_name[] = {{"display_name", "TEXT NOT NULL DEFAULT ''"}};
  // The batch below writes display_name, so the column has to exist first.
  if (auto added = mig_add_missing(conn, "identity_activity", ColumnGuard::Lenient, display_name); !added) {
    return std::unexpected(added.error());
  }
  // Only peers with an empty name and at least one named contact are updated. Without the EXISTS
  // test a peer with no such contact would get NULL from the subquery, which the NOT NULL column
  // rejects. If several identities named the peer differently, one of the names is taken, with no
  // order set.
  return mig_batch(conn, kMigDropInterfaceActivity,
                   "Migrated to schema version 20 (display_name on identity_activity, dropped "
                   "identity_interface_activity)");
}

StepResult mig_step22_drop_last_interface(Connection& conn) {
  auto columns = mig_columns(conn, "identity_activity", ColumnGuard::Lenient);
  if (!columns) return std::unexpected(columns.error());
  constexpr std::string_view message = "Migrated to schema version 22 (dropped last_interface)";
  // DROP COLUMN fails on a missing column, so its absence counts as done. The lenient guard turns
  // an unreadable list into an empty one, which also ends here without a change.
  if (!mig_has(*columns, "last_interface")) return std::string(message);
  return mig_batch(conn, "ALTER TABLE identity_activity DROP COLUMN last_interface;", message);
}

// Adds the two columns and then fills services from messages and contacts; with no
// identity_activity table the step does neither and still succeeds.
StepResult mig_step29_services(Connection& conn) {
  auto changed = mig_if_table(conn, "identity_activity", [&]() -> std::expected<void, SqlError> {
    constexpr MigColumn columns[] = {{"identity_hash", "TEXT NOT NULL DEFAULT ''"},
                                     {"services", "TEXT NOT NULL DEFAULT ''"}};
    // The backfill reads and writes services, so adding it comes first.
    if (auto added = mig_add_missing(conn, "identity_activity", ColumnGuard::Lenient, columns); !added) return added;
    return conn.exec(kMigServicesBackfill);
  });
  return mig_done(changed, "Migrated to schema version 29 (peer service aspects)");
}

// Rebuilds messages with the key (id, identity_id), so that two local identities can each hold a
// row with the same message id.
StepResult mig_step30_scope_messages(Connection& conn) {
  auto changed = mig_if_table(conn, "messages", [&]() -> std::expected<void, SqlError> {
    // The copy names every one of these columns, so one missing from an older table would fail the
    // whole statement.
    if (auto added = mig_add_missing(conn, "messages", ColumnGuard::Lenient, kMigLateMessageColumns); !added) {
      return added;
    }
    // The order inside this text matters. Triggers and index go first, so the copy does not feed
    // the old index, and one 'rebuild' at the end fills the new one. Index names are unique in the
    // database, so messages_old must be dropped before the CREATE INDEX lines, or IF NOT EXISTS
    // would find the old names and skip them. The update trigger needs no IF NOT EXISTS because
    // its name has just been freed.
    return conn.exec(fmt::format("{}{}CREATE TRIGGER{}", kMigRebuildMessages, kMigFullText, kMigUpdateTriggerBody));
  });
  return mig_done(changed, "Migrated to schema version 30 (messages scoped by identity)");
}

// Serves two steps: where step 31 has added status to both tables, step 32 finds it and changes
// nothing. Each table is checked by itself, so a missing identities table does not keep
// identity_activity from getting its column.
std::expected<void, SqlError> mig_add_status_columns(Connection& conn) {
  for (std::string_view table : {"identities", "identity_activity"}) {
    auto changed = mig_if_table(conn, table, [&] {
      return mig_add_missing(conn, table, ColumnGuard::Lenient, kMigStatusColumn);
    });
    if (!changed) return changed;
  }
  return {};
}

StepResult mig_step33_compression(Connection& conn) {
  // A missing identity_activity table is accepted; otherwise peers already stored read '' in the
  // new column.
  auto changed = mig_if_table(conn, "identity_activity", [&] {
    constexpr MigColumn compression[] = {{"lxmf_compression_support", "TEXT NOT NULL DEFAULT ''"}};
    return mig_add_missing(conn, "identity_activity", ColumnGuard::Lenient, compression);
  });
  return mig_done(changed, "Migrated to schema version 33 (LXMF peer compression capability)");
}

struct MigStep {
  // The version that the database has once the step is done. Steps run in table order, so these
  // numbers must ascend.
  int version;
  StepFn body;  // everything but the version update
};

// One entry for each version from 2 up. A new schema version needs its entry at the end, together
// with a higher kCurrentSchemaVersion.
constexpr MigStep kMigSteps[] = {
    {2, [](Connection& c) {
       return mig_batch(c, kMigConnectionHistory, "Migrated to schema version 2 (connection_history)");
     }},
    {3, mig_step3_identities},
    {4, [](Connection& c) {
       return mig_add_columns(c, "messages", ColumnGuard::Strict, kMigAttachmentColumns,
                              "Migrated to schema version 4 (attachment columns)");
     }},
    {5, mig_step5_full_text},
    {6, mig_step6_reactions},
    {7, mig_step7_games},
    {8, [](Connection& c) {
       // A games table created by step 7 has this column already, so the step then changes nothing
       // but the version.
       constexpr MigColumn first_turn[] = {{"first_turn", "TEXT DEFAULT 'challenger'"}};
       return mig_add_columns(c, "games", ColumnGuard::Strict, first_turn,
                              "Migrated to schema version 8 (first_turn)");
     }},
    {9, mig_step9_roles},
    {10, [](Connection& c) {
       // The indexes are listed again because the DROP at the start of the first text removes them
       // with the old table.
       return mig_batch(c, fmt::format("{}{}", kMigGames, kMigGameIndexes),
                        "Migrated to schema version 10 (games composite PK)");
     }},
    {11, [](Connection& c) {
       constexpr MigColumn game_action[] = {{"game_action", "TEXT DEFAULT ''"}, {"game_move_san", "TEXT DEFAULT ''"}};
       return mig_add_columns(c, "messages", ColumnGuard::Strict, game_action,
                              "Migrated to schema version 11 (game_action columns)");
     }},
    {12, [](Connection& c) { return mig_batch(c, kMigAppTables, "Migrated to schema version 12 (KIBU tables)"); }},
    {13, [](Connection& c) {
       // Both indexes cover identity_id, which contacts and messages have since step 3.
       return mig_batch(c,
                        "CREATE INDEX IF NOT EXISTS idx_contacts_dest_identity ON contacts(dest_hash, identity_id);"
                        "CREATE INDEX IF NOT EXISTS idx_messages_identity_state ON messages(identity_id, state);",
                        "Migrated to schema version 13 (additional indexes)");
     }},
    {14, [](Connection& c) {
       return mig_batch(c, kMigBlockedContacts, "Migrated to schema version 14 (blocked_contacts)");
     }},
    {15, [](Connection& c) {
       return mig_batch(c, kMigConversationIndexes, "Migrated to schema version 15 (conversation query indexes)");
     }},
    {16, [](Connection& c) {
       // Messages seed the peer table from both directions. A peer that sent at 5 and 9 and was
       // sent to at 3 first gets first_seen 5 and last_seen 9, and the second insert widens that
       // to 3 and 9. New rows start with announce_count 0, since a message is not an announce; a
       // row already present keeps its count.
       return mig_batch(c, kMigIdentityActivity, "Migrated to schema version 16 (identity_activity + scaling indexes)");
     }},
    {17, [](Connection& c) {
       return mig_batch(c, kMigKibuPendingSends, "Migrated to schema version 17 (kibu_pending_sends)");
     }},
    {18, mig_step18_prune_empty_sessions},
    {19, [](Connection& c) {
       return mig_batch(c, kMigInterfaceActivity,
                        "Migrated to schema version 19 (identity_interface_activity for per-interface peer tracking)");
     }},
    {20, mig_step20_activity_names},
    {21, [](Connection& c) {
       return mig_add_columns(c, "identity_activity", ColumnGuard::Lenient, kMigLastInterfaceColumn,
                              "Migrated to schema version 21 (last_interface on identity_activity)");
     }},
    {22, mig_step22_drop_last_interface},
    {23, [](Connection& c) {
       // Adds the column again after step 22 removed it; its former values are gone, so every row
       // starts with ''.
       return mig_add_columns(c, "identity_activity", ColumnGuard::Lenient, kMigLastInterfaceColumn,
                              "Migrated to schema version 23 (last_interface restored, atomic with announce)");
     }},
    {24, [](Connection& c) {
       // Existing identities read 'auto' and 1 from these defaults without any UPDATE.
       constexpr MigColumn propagation[] = {{"propagation_mode", "TEXT NOT NULL DEFAULT 'auto'"},
                                            {"propagation_auto_favor_static", "INTEGER NOT NULL DEFAULT 1"}};
       return mig_add_columns(c, "identities", ColumnGuard::Lenient, propagation,
                              "Migrated to schema version 24 (propagation_mode + auto_favor_static)");
     }},
    {25, [](Connection& c) {
       constexpr MigColumn delivery_method[] = {{"delivery_method", "TEXT"}};
       return mig_add_columns(c, "messages", ColumnGuard::Lenient, delivery_method,
                              "Migrated to schema version 25 (messages.delivery_method)");
     }},
    {26, [](Connection& c) {
       // IF EXISTS lets the step pass on a database that does not have the table.
       return mig_batch(c, "DROP TABLE IF EXISTS kibu_pending_sends;",
                        "Migrated to schema version 26 (drop kibu_pending_sends)");
     }},
    {27, [](Connection& c) {
       // No default, so actions stored earlier have NULL here.
       constexpr MigColumn envelope[] = {{"envelope_mp", "BLOB"}};
       return mig_add_columns(c, "app_actions", ColumnGuard::Lenient, envelope,
                              "Migrated to schema version 27 (app_actions.envelope_mp)");
     }},
    {28, [](Connection& c) {
       return mig_batch(c, kMigPendingBlackholes, "Migrated to schema version 28 (pending_blackholes)");
     }},
    {29, mig_step29_services},
    {30, mig_step30_scope_messages},
    {31, [](Connection& c) {
       return mig_done(mig_add_status_columns(c), "Migrated to schema version 31 (announce status metadata)");
     }},
    {32, [](Connection& c) {
       return mig_done(mig_add_status_columns(c), "Migrated to schema version 32 (repair identity status columns)");
     }},
    {33, mig_step33_compression},
    {34, [](Connection& c) {
       return mig_batch(c, kMigHandledMessages, "Migrated to schema version 34 (handled_messages)");
     }},
};

// Version 1 is the starting schema and has no step, so 33 entries go with version 34. This catches
// a raised version without a step, or the reverse, but checks only the count and not the numbers
// or their order.
static_assert(std::size(kMigSteps) == kCurrentSchemaVersion - 1);

// There is no WHERE because the table is expected to hold one row. That row must exist already: on
// an empty table the update matches nothing and still reports success.
std::expected<void, SqlError> mig_set_version(Connection& conn, int version) {
  auto stmt = conn.prepare("UPDATE schema_version SET version = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, version);
  return stmt->run();
}

}  // namespace

std::expected<void, SqlError> run_migrations(Connection& conn, int64_t stored_version) {
  return run_migrations_until(conn, stored_version, kCurrentSchemaVersion);
}

// Also usable with a lower target, which leaves the database at an intermediate version. A stored
// version at or above the target runs no step and succeeds.
std::expected<void, SqlError> run_migrations_until(Connection& conn, int64_t stored_version, int target_version) {
  for (const MigStep& step : kMigSteps) {
    // With 31 stored and a target of 34, steps 32, 33 and 34 run; with 31 and 32, only step 32
    // does.
    if (step.version <= stored_version || step.version > target_version) continue;
    auto done = run_migration_step(conn, step.version, [&](Connection& c) -> StepResult {
      auto message = step.body(c);
      if (!message) return message;
      // Comes after the body and inside the same callable, so a body that fails returns before the
      // version moves and the next start tries the step again.
      if (auto updated = mig_set_version(c, step.version); !updated) return std::unexpected(updated.error());
      return message;
    });
    // Later bodies rely on what this one should have created, so none of them may run after a
    // failure.
    if (!done) return done;
  }
  return {};
}

}  // namespace corvanta::db
