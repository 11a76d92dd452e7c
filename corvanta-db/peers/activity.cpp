/*
 * Keeps one identity_activity row per peer destination and reads the rows back as one local
 * identity sees them. Recording runs a batch in one transaction: for a record with services, the
 * stored list is read, merged in memory with the new one and written by an upsert whose SQL
 * decides which other columns keep their old value. Peer reads and deletions work in chunks of
 * hashes, one statement per chunk. Recording returns its errors, while the other functions log or
 * drop theirs. Cached statements outlive the call that uses them, so they are reset before it
 * returns.
 */
#include "corvanta-db/peers/activity.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-db/log_targets.hpp"
#include "corvanta-db/connection/rows.hpp"

namespace corvanta::db {

namespace {

// Marks the services that activity_merged_services removes when a sighting replaces them.
constexpr std::string_view kActivityProductPrefix = "corvanta.";

const std::string& activity_services_query() {
  // COALESCE makes a row with NULL services read like a destination without a row: both start from
  // an empty list.
  static const std::string sql = "SELECT COALESCE(services, '') FROM identity_activity WHERE dest_hash = ?1";
  return sql;
}

const std::string& activity_upsert() {
  // In the update part, excluded.x is the new value and a bare x the stored one. After sightings
  // at 100 and then 90, last_seen stays 100, announce_count is 2 and first_seen is still 100, as
  // the update never sets it. Status tests ?5 itself because COALESCE has already turned an absent
  // status into '', which must stay distinct from a deliberate clearing. Services are overwritten
  // outright, since the caller passes the merged list.
  static const std::string sql =
      "INSERT INTO identity_activity(dest_hash, identity_hash, last_seen, first_seen, announce_count, display_name, "
      "status, last_interface, services, lxmf_compression_support)\n"
      "  VALUES (?1, ?2, ?3, ?3, 1, COALESCE(?4, ''), COALESCE(?5, ''), COALESCE(?6, ''), ?7, COALESCE(?8, ''))\n"
      "  ON CONFLICT(dest_hash) DO UPDATE SET\n"
      "  last_seen = MAX(excluded.last_seen, last_seen),\n"
      "  announce_count = announce_count + 1,\n"
      "  identity_hash = CASE\n  WHEN excluded.identity_hash != '' THEN excluded.identity_hash\n"
      "  ELSE identity_hash\n  END,\n"
      "  display_name = CASE\n  WHEN excluded.display_name != '' THEN excluded.display_name\n"
      "  ELSE display_name\n  END,\n"
      "  status = CASE\n  WHEN ?5 IS NOT NULL THEN excluded.status\n  ELSE status\n  END,\n"
      "  last_interface = CASE\n  WHEN excluded.last_interface != '' THEN excluded.last_interface\n"
      "  ELSE last_interface\n  END,\n"
      "  services = excluded.services,\n"
      "  lxmf_compression_support = CASE\n"
      "  WHEN ?8 IS NOT NULL AND ?8 != '' THEN excluded.lxmf_compression_support\n"
      "  ELSE lxmf_compression_support\n  END";
  return sql;
}

// A peer is listed when it offers one of these as a whole element of its services text.
constexpr std::string_view kActivityPeerServicesTest =
    "(instr(',' || COALESCE(ia.services, '') || ',', ',lxmf.delivery,') > 0 OR "
    "instr(',' || COALESCE(ia.services, '') || ',', ',lxst.telephony,') > 0)";

// Hashes are bound as ?1..?k and the identity as ?(k+1).
std::string activity_peers_sql(size_t k) {
  // With two hashes the identity is ?3. Both the contact join and the block list use that number,
  // so it is bound once.
  const std::string identity = "?" + std::to_string(k + 1);
  // The column order is what activity_peer_from_row reads by index. The identity test belongs in
  // the join's ON part: in WHERE it would drop the peers that are not contacts. A contact's own
  // name wins unless it is empty, and a contact without known services is shown with
  // lxmf.delivery.
  return "SELECT\n ia.dest_hash,\n ia.last_seen,\n ia.first_seen,\n"
         " COALESCE(NULLIF(c.display_name, ''), ia.display_name, '') AS display_name,\n"
         " COALESCE(ia.status, '') AS profile_status,\n"
         " CASE WHEN c.dest_hash IS NOT NULL THEN 1 ELSE 0 END AS is_contact,\n"
         " ia.last_interface,\n ia.identity_hash,\n CASE\n"
         " WHEN c.dest_hash IS NOT NULL AND COALESCE(ia.services, '') = '' THEN 'lxmf.delivery'\n"
         " ELSE COALESCE(ia.services, '')\n END AS services\n FROM identity_activity ia\n"
         " LEFT JOIN contacts c ON c.dest_hash = ia.dest_hash AND c.identity_id = " +
         identity + "\n WHERE ia.dest_hash IN (" + placeholders(k) + ")\n AND (c.dest_hash IS NOT NULL OR " +
         std::string(kActivityPeerServicesTest) +
         ")\n AND ia.dest_hash NOT IN (SELECT dest_hash FROM blocked_contacts WHERE identity_id = " + identity + ")";
}

// The pieces of a comma-separated services text, trimmed, empty ones dropped, repeats kept.
std::vector<std::string> activity_split_services(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // Without a further comma, comma is npos and the length is huge, but substr stops at the end
    // of the text. "a, ,b" gives "a" and "b"; a trailing comma leaves an empty last piece, which
    // is dropped.
    const std::string_view piece = base::trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

void activity_push_unique(std::vector<std::string>& list, std::string_view service) {
  // Keeps the order of first appearance; the search is linear.
  if (!service.empty() && std::find(list.begin(), list.end(), service) == list.end()) list.emplace_back(service);
}

std::vector<std::string> activity_unique(const std::vector<std::string>& services) {
  std::vector<std::string> out;
  for (const auto& s : services) activity_push_unique(out, base::trim_white_space(s));
  return out;
}

std::vector<std::string> activity_stored_services(Statement& query, std::string_view dest_hash) {
  // SQLite refuses to bind values while a statement is in the middle of a run, so it is reset
  // before each use.
  query.reset();
  query.bind(1, dest_hash);
  auto row = query.step();
  // The text has to be taken before the reset below, which ends the current row.
  std::string text = row && *row ? text_or(query, 0) : "";
  query.reset();  // ends the read, so the cached statement holds nothing open
  return activity_unique(activity_split_services(text));
}

// The merged services text of one sighting: stored list (product services dropped when the
// sighting replaces them), then the new services it lacks.
std::string activity_merged_services(std::vector<std::string> stored, const std::vector<std::string>& fresh,
                                     bool replace_product) {
  // Stored "corvanta.a,lxmf.delivery" and new "corvanta.b" give "lxmf.delivery,corvanta.b" with
  // the flag, and "corvanta.a,lxmf.delivery,corvanta.b" without it. The removal comes first, so a
  // product service that is announced again is added back.
  if (replace_product) {
    std::erase_if(stored, [](const std::string& s) { return s.starts_with(kActivityProductPrefix); });
  }
  for (const auto& s : fresh) activity_push_unique(stored, s);
  std::string joined;
  for (const auto& s : stored) {
    if (!joined.empty()) joined += ',';
    joined += s;
  }
  return joined;
}

void activity_bind_non_empty(Statement& stmt, int index, const std::optional<std::string>& text) {
  if (text && !text->empty()) {
    stmt.bind(index, *text);
  } else {
    // The upsert turns this NULL into '', which its CASE takes as a sign to keep the stored text.
    stmt.bind_null(index);
  }
}

void activity_bind_compression(Statement& stmt, int index, const std::optional<std::string>& value) {
  const std::string_view trimmed = value ? base::trim_white_space(*value) : std::string_view();
  // The match is exact apart from surrounding white space: "Supported" is bound as NULL and leaves
  // the stored value alone.
  if (trimmed == "supported" || trimmed == "unsupported") {
    stmt.bind(index, trimmed);
  } else {
    stmt.bind_null(index);
  }
}

void activity_upsert_one(Statement& upsert, const ActivityRecord& record, const std::string& services) {
  upsert.reset();
  upsert.bind(1, record.dest_hash);
  // A literal, not an empty view: a view without data would bind NULL.
  upsert.bind(2, record.identity_hash ? base::trim_white_space(*record.identity_hash) : std::string_view(""));
  upsert.bind(3, record.last_seen);
  activity_bind_non_empty(upsert, 4, record.display_name);
  // Not passed through activity_bind_non_empty as the name and interface are: an empty status has
  // to arrive as text to clear the stored one.
  upsert.bind(5, record.status);
  activity_bind_non_empty(upsert, 6, record.last_interface);
  upsert.bind(7, services);
  activity_bind_compression(upsert, 8, record.lxmf_compression_support);
  (void)upsert.run();  // a failed record is left out; the rest of the batch goes on
  upsert.reset();
}

std::unexpected<std::string> activity_error(std::string_view message) {
  return std::unexpected("record_identity_activity: " + std::string(message));
}

// NULL gives none; a value that is not a number fails the row.
std::optional<std::optional<double>> activity_optional_time(const Statement& row, int col) {
  // The outer optional tells whether the column was readable, the inner one whether it held a
  // time. An absent time is therefore valid and does not reject the row.
  if (row.column_type(col) == ValueType::Null) return std::optional<double>();
  auto value = row.column_number(col);
  if (!value) return std::nullopt;
  return value;
}

std::optional<PeerRow> activity_peer_from_row(const Statement& row) {
  auto dest_hash = utf8_text(row, 0);
  auto last_seen = activity_optional_time(row, 1);
  auto first_seen = activity_optional_time(row, 2);
  auto display_name = utf8_text(row, 3);
  auto profile_status = utf8_text(row, 4);
  auto is_contact = row.column_int(5);
  auto last_interface = utf8_text(row, 6);
  auto identity_hash = utf8_text(row, 7);
  auto services = utf8_text(row, 8);
  // All columns are checked before one is dereferenced, so a single unreadable value rejects the
  // whole peer instead of giving a half-filled one.
  if (!dest_hash || !last_seen || !first_seen || !display_name || !profile_status || !is_contact ||
      !last_interface || !identity_hash || !services) {
    return std::nullopt;
  }
  return PeerRow{.dest_hash = std::move(*dest_hash),
                 .last_seen = *last_seen,
                 .first_seen = *first_seen,
                 .display_name = std::move(*display_name),
                 .profile_status = std::move(*profile_status),
                 .is_contact = *is_contact != 0,
                 .last_interface = std::move(*last_interface),
                 .identity_hash = std::move(*identity_hash),
                 .services = activity_split_services(*services)};
}

void activity_read_peer_chunk(Connection& conn, std::span<const std::string> chunk, std::string_view identity_id,
                              std::vector<PeerRow>& out) {
  // The SQL text depends on the number of hashes, so it is built for each chunk.
  auto stmt = conn.prepare(activity_peers_sql(chunk.size()));
  if (!stmt) {
    BASE_LOG(warn, kDbLogTarget, "get_peers_by_hashes: prepare failed", {"error", stmt.error().message});
    return;
  }
  // SQLite numbers parameters from 1: chunk[0] goes to ?1, and after three hashes the identity
  // goes to ?4.
  for (size_t i = 0; i < chunk.size(); ++i) stmt->bind(static_cast<int>(i + 1), chunk[i]);
  stmt->bind(static_cast<int>(chunk.size() + 1), identity_id);
  while (auto peer = peers_snapshot_row(*stmt)) out.push_back(std::move(*peer));
}

std::expected<int64_t, SqlError> activity_delete_chunk(Connection& conn, std::span<const std::string> chunk) {
  auto stmt = conn.prepare("DELETE FROM identity_activity WHERE dest_hash IN (" + placeholders(chunk.size()) + ")");
  if (!stmt) return std::unexpected(stmt.error());
  for (size_t i = 0; i < chunk.size(); ++i) stmt->bind(static_cast<int>(i + 1), chunk[i]);
  if (auto done = stmt->run(); !done) return std::unexpected(done.error());
  // Counts the rows of the connection's latest finished statement, so it must be read before
  // another write runs on it.
  return conn.changes();
}

}  // namespace

std::expected<void, std::string> record_identity_activity(DbPool& pool, std::span<const ActivityRecord> records) {
  if (records.empty()) return {};
  auto conn = pool.get();
  if (!conn) return activity_error(conn.error());
  // IMMEDIATE: a deferred batch that reads a row before writing it fails outright (busy
  // snapshot) when another writer commits in between, and would silently drop its records.
  auto tx = Transaction::begin(**conn, Transaction::Mode::Immediate);
  // conn is declared before tx, so on an early return the transaction object is destroyed before
  // the connection is released.
  if (!tx) return activity_error(tx.error().message);
  auto services_query = (*conn)->prepare_cached(activity_services_query());
  if (!services_query) return activity_error(services_query.error().message);
  auto upsert = (*conn)->prepare_cached(activity_upsert());
  if (!upsert) return activity_error(upsert.error().message);

  for (const auto& record : records) {
    const std::vector<std::string> fresh = activity_unique(record.services);
    // Blank services count as none: such a record changes neither last_seen nor announce_count.
    if (fresh.empty()) continue;
    // Read inside the transaction and after the earlier upserts, so repeats within a batch build
    // on each other: for a new destination, "a" followed by "b" stores "a,b".
    auto stored = activity_stored_services(**services_query, record.dest_hash);
    activity_upsert_one(**upsert, record, activity_merged_services(std::move(stored), fresh,
                                                                   record.replace_product_services));
  }
  // A failed commit rolls the whole batch back; the caller learns it was not stored.
  if (auto done = tx->commit(); !done) return activity_error(done.error().message);
  return {};
}

std::expected<void, std::string> record_identity_activity_batch(DbPool& pool,
                                                                std::span<const AnnouncedDestination> destinations,
                                                                std::string_view identity_hash,
                                                                std::string_view service) {
  if (destinations.empty()) return {};
  const std::string_view trimmed = base::trim_white_space(service);
  std::vector<ActivityRecord> records;
  records.reserve(destinations.size());
  for (const auto& d : destinations) {
    // Status and compression support stay unset, so the stored values are kept, and stored product
    // services are not replaced.
    ActivityRecord record{.dest_hash = d.dest_hash,
                          .display_name = d.display_name,
                          .last_interface = d.last_interface,
                          .identity_hash = std::string(identity_hash),
                          .last_seen = d.last_seen};
    // With a blank service the records carry no services, so record_identity_activity skips them
    // all and still reports success.
    if (!trimmed.empty()) record.services.emplace_back(trimmed);
    records.push_back(std::move(record));
  }
  return record_identity_activity(pool, records);
}

std::vector<PeerRow> get_peers_by_hashes(DbPool& pool, std::span<const std::string> dest_hashes,
                                         std::string_view identity_id) {
  std::vector<PeerRow> peers;
  if (dest_hashes.empty()) return peers;
  auto conn = pool.get();
  if (!conn) return peers;
  // Peers are appended chunk by chunk, and the query has no ORDER BY, so the result need not
  // follow the order of dest_hashes.
  for_each_chunk(dest_hashes, [&](std::span<const std::string> chunk) {
    activity_read_peer_chunk(**conn, chunk, identity_id, peers);
  });
  return peers;
}

std::optional<PeerRow> peers_snapshot_row(Statement& cursor) {
  for (;;) {
    auto row = cursor.step();
    // The end of the rows and a failed step look the same to the caller. An unreadable row does
    // not end the reading, because the loop steps on to the next one.
    if (!row || !*row) return std::nullopt;
    if (auto peer = activity_peer_from_row(cursor)) return peer;
  }
}

uint64_t delete_identity_activity(DbPool& pool, std::span<const std::string> dest_hashes) {
  if (dest_hashes.empty()) return 0;
  auto conn = pool.get();
  if (!conn) return 0;
  auto tx = Transaction::begin(**conn);
  if (!tx) return 0;
  uint64_t total = 0;
  for_each_chunk(dest_hashes, [&](std::span<const std::string> chunk) {
    auto deleted = activity_delete_chunk(**conn, chunk);
    // A failed chunk adds nothing and does not stop the others: if three chunks delete 5, fail and
    // delete 2, the total is 7.
    if (deleted) {
      total += static_cast<uint64_t>(*deleted);
      return;
    }
    BASE_LOG(warn, kDbLogTarget, "delete_identity_activity chunk failed; remaining chunks will still be attempted",
             {"error", deleted.error().message}, {"chunk_len", chunk.size()});
  });
  if (auto done = tx->commit(); !done) {
    BASE_LOG(error, kDbLogTarget, "delete_identity_activity commit failed — deletions discarded",
             {"error", done.error().message});
    // The failed commit keeps the rows in place, so the total counted so far must not be reported.
    return 0;
  }
  return total;
}

}  // namespace corvanta::db

namespace corvanta::db {

std::optional<std::string> get_identity_hash_for_dest(DbPool& pool, std::string_view dest_hash) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare_cached("SELECT identity_hash FROM identity_activity WHERE dest_hash = ?1");
  if (!stmt) return std::nullopt;
  (*stmt)->reset();
  (*stmt)->bind(1, dest_hash);
  auto row = (*stmt)->step();
  std::optional<std::string> text;
  // Stored in a string of its own, so the value outlives the reset that ends the row. One step is
  // enough, as the upsert's conflict rule needs dest_hash to be unique.
  if (row && *row) text = (*stmt)->column_text(0);
  // Left stepped, the cached statement would keep a read snapshot open on the pooled
  // connection, and the next writer that borrows it fails with "database is locked".
  (*stmt)->reset();
  return text;
}

namespace {

bool any_row(Connection& conn, const std::string& sql, std::string_view value) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return false;
  (*stmt)->reset();
  (*stmt)->bind(1, value);
  // The first row settles the answer, so no more are read. A failed step counts as not found.
  auto row = (*stmt)->step();
  const bool found = row && *row;
  (*stmt)->reset();  // a stepped cached statement would hold a read snapshot open
  return found;
}

}  // namespace

HashSightings get_hash_sightings(DbPool& pool, std::string_view hash) {
  auto conn = pool.get();
  // Without a connection both flags keep their default, false. Otherwise the two lookups are
  // independent, and both can be true for one hash.
  if (!conn) return {};
  // The identity column has no index: the table is bounded by the pruning cap, and this runs
  // once per hash a person enters.
  return HashSightings{
      .as_destination = any_row(**conn, "SELECT 1 FROM identity_activity WHERE dest_hash = ?1", hash),
      .as_identity = any_row(**conn, "SELECT 1 FROM identity_activity WHERE identity_hash = ?1 LIMIT 1", hash),
  };
}

}  // namespace corvanta::db
