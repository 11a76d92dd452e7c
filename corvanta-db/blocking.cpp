#include "corvanta-db/blocking.hpp"

#include <nlohmann/json.hpp>

#include "corvanta-db/rows.hpp"

namespace corvanta::db {
namespace {

std::optional<nlohmann::json> blocked_entry_json(const Statement& stmt) {
  auto hash = utf8_text(stmt, 0);
  if (!hash) return std::nullopt;
  nlohmann::json entry = nlohmann::json::object();
  entry["hash"] = std::move(*hash);
  entry["display_name"] = utf8_text(stmt, 1).value_or("");
  entry["blocked_at"] = number_json(stmt, 2).value_or(nlohmann::json(0.0));
  return entry;
}

std::optional<PendingBlackhole> pending_blackhole_of(const Statement& stmt) {
  PendingBlackhole entry;
  auto dest_hash = utf8_text(stmt, 0);
  auto identity_id = utf8_text(stmt, 1);
  auto queued_at = stmt.column_number(4);
  if (!dest_hash || !identity_id || !queued_at) return std::nullopt;
  if (stmt.column_type(2) != ValueType::Null) {
    entry.reason_label = utf8_text(stmt, 2);
    if (!entry.reason_label) return std::nullopt;
  }
  if (stmt.column_type(3) != ValueType::Null) {
    entry.ttl_seconds = stmt.column_number(3);
    if (!entry.ttl_seconds) return std::nullopt;
  }
  entry.dest_hash = std::move(*dest_hash);
  entry.identity_id = std::move(*identity_id);
  entry.queued_at = *queued_at;
  return entry;
}

}  // namespace

bool is_blocked(DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return false;
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM blocked_contacts WHERE dest_hash = ?1 AND identity_id = ?2");
  if (!stmt) return false;
  stmt->bind(1, dest_hash).bind(2, identity_id);
  auto row = stmt->step();
  return row && *row && stmt->column_int(0).value_or(0) > 0;
}

void clear_blocked_contacts(DbPool& pool, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return;
  if (identity_id.empty()) {
    (void)(*conn)->exec("DELETE FROM blocked_contacts");
    return;
  }
  auto stmt = (*conn)->prepare("DELETE FROM blocked_contacts WHERE identity_id = ?1");
  if (!stmt) return;
  stmt->bind(1, identity_id);
  (void)stmt->run();
}

std::optional<nlohmann::json> blocked_contact_row(Statement& stmt) {
  return next_readable_row(stmt, blocked_entry_json);
}

bool delete_pending_blackhole(DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  auto conn = pool.get();
  if (!conn) return false;
  auto stmt = (*conn)->prepare("DELETE FROM pending_blackholes WHERE dest_hash = ?1 AND identity_id = ?2");
  if (!stmt) return false;
  stmt->bind(1, dest_hash).bind(2, identity_id);
  return stmt->run().has_value() && (*conn)->changes() != 0;
}

std::optional<PendingBlackhole> pending_blackhole_row(Statement& stmt) {
  return next_readable_row(stmt, pending_blackhole_of);
}

}  // namespace corvanta::db
