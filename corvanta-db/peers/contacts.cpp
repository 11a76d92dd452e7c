/*
 * Stores and reads the contacts of each local identity, where a peer is identified by dest_hash
 * together with identity_id. Reads pass each row through contact_row_to_json, which works by
 * column position and so ties the column order of the queries to its indexes. Writes set last_seen
 * from the pool's clock. Functions taking a pool get their own connection, while get_contacts_conn
 * works on the one it is handed.
 */
#include "corvanta-db/peers/contacts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/text/utf8.hpp"
#include "corvanta-db/connection/rows.hpp"

namespace corvanta::db {
namespace {

// The first eight columns stand in the order contact_row_to_json reads them, with services as
// index 8. The LEFT JOIN keeps contacts that have no activity row, and COALESCE gives those an
// empty services text. Blocking is looked up per identity, so a peer blocked by one identity is
// still listed for another.
constexpr std::string_view kContactListSql =
    "SELECT\n"
    "  c.dest_hash,\n"
    "  c.identity_id,\n"
    "  c.display_name,\n"
    "  c.identity_pubkey,\n"
    "  c.first_seen,\n"
    "  c.last_seen,\n"
    "  c.trust,\n"
    "  c.notes,\n"
    "  COALESCE(ia.services, '') AS services\n"
    "  FROM contacts c\n"
    "  LEFT JOIN identity_activity ia ON ia.dest_hash = c.dest_hash\n"
    "  WHERE c.identity_id = ?1\n"
    "    AND c.dest_hash NOT IN (SELECT dest_hash FROM blocked_contacts WHERE identity_id = ?1)\n"
    "  ORDER BY c.display_name";

void contact_bind_optional(Statement& stmt, int index, std::optional<std::string_view> text) {
  if (text) {
    stmt.bind(index, *text);
  } else {
    stmt.bind_null(index);
  }
}

// COUNT(*) yields a row even when nothing matches, so the answer lies in the value and not in
// whether a row came back.
bool contact_exists(Connection& conn, std::string_view dest_hash, std::string_view identity_id) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM contacts WHERE dest_hash = ?1 AND identity_id = ?2");
  if (!stmt) return false;
  stmt->bind(1, dest_hash).bind(2, identity_id);
  auto row = stmt->step();
  return row && *row && stmt->column_int(0).value_or(0) > 0;
}

}  // namespace

std::vector<std::string> services_list(std::string_view services) {
  std::vector<std::string> names;
  // The piece is taken before the end test, so the text after the last comma counts too: "a,,b "
  // gives "a", then an empty piece that is dropped, then "b". With no comma left, substr(0, npos)
  // takes all the rest.
  while (true) {
    const size_t comma = services.find(',');
    const std::string_view piece = base::trim_white_space(services.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    services.remove_prefix(comma + 1);
  }
  return names;
}

bool contact_exists(DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  auto conn = pool.get();
  return conn && contact_exists(**conn, dest_hash, identity_id);
}

// Columns are read in order and the first bad one is the error. A NULL name, key or time becomes
// JSON null, but a value of the wrong type fails the row; identity_id, trust and notes fall back
// instead.
std::expected<nlohmann::json, std::string> contact_row_to_json(const Statement& stmt) {
  auto dest_hash = utf8_text(stmt, 0);
  if (!dest_hash) return std::unexpected("dest_hash");
  auto display_name = nullable_text_json(stmt, 2);
  if (!display_name) return std::unexpected("display_name");
  auto identity_pubkey = nullable_text_json(stmt, 3);
  if (!identity_pubkey) return std::unexpected("identity_pubkey");
  auto first_seen = nullable_number_json(stmt, 4);
  if (!first_seen) return std::unexpected("first_seen");
  auto last_seen = nullable_number_json(stmt, 5);
  if (!last_seen) return std::unexpected("last_seen");

  nlohmann::json record = nlohmann::json::object();
  record["dest_hash"] = std::move(*dest_hash);
  record["identity_id"] = utf8_text(stmt, 1).value_or("");
  record["display_name"] = std::move(*display_name);
  record["identity_pubkey"] = std::move(*identity_pubkey);
  record["first_seen"] = std::move(*first_seen);
  record["last_seen"] = std::move(*last_seen);
  record["trust"] = utf8_text(stmt, 6).value_or("pending");
  record["notes"] = utf8_text(stmt, 7).value_or("");
  // A plain select from contacts has eight columns, so index 8 may only be read after this check.
  // The key is set either way, as an empty array when there is no services text.
  const auto services = stmt.column_count() > 8 ? utf8_text(stmt, 8) : std::nullopt;
  record["services"] = services ? services_list(*services) : std::vector<std::string>{};
  return record;
}

std::optional<nlohmann::json> get_contact(DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare("SELECT * FROM contacts WHERE dest_hash = ?1 AND identity_id = ?2");
  if (!stmt) return std::nullopt;
  stmt->bind(1, dest_hash).bind(2, identity_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto record = contact_row_to_json(*stmt);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::vector<nlohmann::json> get_contacts(DbPool& pool, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return {};
  return get_contacts_conn(**conn, identity_id);
}

std::vector<nlohmann::json> get_contacts_conn(Connection& conn, std::string_view identity_id) {
  std::vector<nlohmann::json> records;
  auto stmt = conn.prepare(kContactListSql);
  if (!stmt) return records;
  stmt->bind(1, identity_id);
  // An unreadable row is skipped and the loop goes on, whereas a failed step ends it and keeps the
  // records gathered so far.
  for (auto row = stmt->step(); row && *row; row = stmt->step()) {
    if (auto record = contact_row_to_json(*stmt)) records.push_back(std::move(*record));
  }
  return records;
}

void upsert_contact(DbPool& pool, std::string_view dest_hash, std::optional<std::string_view> display_name,
                    std::optional<std::string_view> identity_pubkey, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return;
  const double now = now_timestamp(pool);
  const bool exists = contact_exists(**conn, dest_hash, identity_id);
  std::expected<Statement, SqlError> stmt;
  // A name that is given but empty still takes this branch and overwrites the stored one with "";
  // only nullopt keeps it. The key works through COALESCE: a missing key is bound as NULL, which
  // leaves the stored key in place. Neither update touches first_seen or notes.
  if (exists && display_name) {
    stmt = (*conn)->prepare(
        "UPDATE contacts\n  SET display_name = ?1,\n  identity_pubkey = COALESCE(?2, identity_pubkey),\n"
        "  trust = ?3,\n  last_seen = ?4\n  WHERE dest_hash = ?5 AND identity_id = ?6");
    if (!stmt) return;
    stmt->bind(1, *display_name).bind(3, "trusted").bind(4, now).bind(5, dest_hash).bind(6, identity_id);
    contact_bind_optional(*stmt, 2, identity_pubkey);
  } else if (exists) {
    stmt = (*conn)->prepare(
        "UPDATE contacts\n  SET identity_pubkey = COALESCE(?1, identity_pubkey),\n  trust = ?2,\n"
        "  last_seen = ?3\n  WHERE dest_hash = ?4 AND identity_id = ?5");
    if (!stmt) return;
    stmt->bind(2, "trusted").bind(3, now).bind(4, dest_hash).bind(5, identity_id);
    contact_bind_optional(*stmt, 1, identity_pubkey);
  } else {
    stmt = (*conn)->prepare(
        "INSERT INTO contacts (dest_hash, identity_id, display_name, identity_pubkey, first_seen, last_seen, trust, "
        "notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '')");
    if (!stmt) return;
    // A missing name is stored as '' and not NULL, and refresh_contact_display_name accepts both
    // as having no name. Both times start out equal.
    stmt->bind(1, dest_hash).bind(2, identity_id).bind(3, display_name.value_or("")).bind(5, now).bind(6, now);
    stmt->bind(7, "trusted");
    contact_bind_optional(*stmt, 4, identity_pubkey);
  }
  (void)stmt->run();
}

bool refresh_contact_display_name(DbPool& pool, std::string_view dest_hash, std::string_view display_name,
                                  std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return false;
  // A clock reading below zero is stored as 0.
  const double now = std::max(0.0, now_timestamp(pool));
  // The test for a missing name is part of the UPDATE, so a named contact keeps both its name and
  // its last_seen.
  auto stmt = (*conn)->prepare(
      "UPDATE contacts SET display_name = ?1, last_seen = ?4\n"
      "         WHERE dest_hash = ?2 AND identity_id = ?3\n"
      "         AND (display_name IS NULL OR display_name = '')");
  if (!stmt) return false;
  stmt->bind(1, display_name).bind(2, dest_hash).bind(3, identity_id).bind(4, now);
  if (!stmt->run()) return false;
  // changes() reports on the latest write of this connection, so it must be read before another
  // one runs there. It is 0 when the contact is missing or already named.
  return (*conn)->changes() > 0;
}

void delete_contacts(DbPool& pool, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return;
  // This case needs its own statement: the bound DELETE below would, given "", match just the rows
  // whose identity_id is empty.
  if (identity_id.empty()) {
    (void)(*conn)->exec("DELETE FROM contacts");
    return;
  }
  auto stmt = (*conn)->prepare("DELETE FROM contacts WHERE identity_id = ?1");
  if (!stmt) return;
  stmt->bind(1, identity_id);
  (void)stmt->run();
}

}  // namespace corvanta::db
