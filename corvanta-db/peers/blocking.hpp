#pragma once
// Blocked peers and the blackhole escalations queued until a peer's identity is known, both
// per local identity. No operation reports a failure.
//
//   auto stmt = conn.prepare("SELECT dest_hash, display_name, blocked_at FROM blocked_contacts ...");
//   while (auto entry = blocked_contact_row(*stmt)) entries.push_back(std::move(*entry));

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// One queued escalation.
struct PendingBlackhole {
  std::string dest_hash;
  std::string identity_id;
  std::optional<std::string> reason_label;
  std::optional<double> ttl_seconds;
  double queued_at = 0.0;

  friend bool operator==(const PendingBlackhole&, const PendingBlackhole&) = default;
};

// True when the peer is blocked for that identity; false on any failure.
bool is_blocked(DbPool& pool, std::string_view dest_hash, std::string_view identity_id);

// Unblocks every peer of the identity; an empty `identity_id` unblocks for every identity.
void clear_blocked_contacts(DbPool& pool, std::string_view identity_id);

// The next readable row of (dest_hash, display_name, blocked_at) as a listing entry with the
// keys "blocked_at", "display_name" and "hash"; nothing at the end.
std::optional<nlohmann::json> blocked_contact_row(Statement& stmt);

// Removes one queued escalation; true only when this call deleted a row.
bool delete_pending_blackhole(DbPool& pool, std::string_view dest_hash, std::string_view identity_id);

// The next readable row of (dest_hash, identity_id, reason_label, ttl_seconds, queued_at);
// nothing at the end.
std::optional<PendingBlackhole> pending_blackhole_row(Statement& stmt);

// Queues an escalation at the pool's current time, replacing one queued earlier for the same
// peer and identity; an absent label or TTL is stored as NULL. False, with a warning, when the
// row was not written.
bool enqueue_pending_blackhole(DbPool& pool, std::string_view dest_hash, std::string_view identity_id,
                               std::optional<std::string_view> reason_label, std::optional<double> ttl_seconds);

// The block's writes on a held connection, each statement's failure ignored: the contact's
// display name is read ("" when none) and the block row written (or refreshed) with it at
// `blocked_at`; the contact row is kept and the contact lists leave it out. Returns the name.
std::string block_contact_conn(Connection& conn, std::string_view dest_hash, std::string_view identity_id,
                               double blocked_at);

// Deletes the block row; a failure is ignored.
void unblock_contact_conn(Connection& conn, std::string_view dest_hash, std::string_view identity_id);

// The identity's blocked peers, newest block first, as blocked_contact_row reads them; nothing
// when no connection can be had or the query cannot be prepared.
std::optional<std::vector<nlohmann::json>> list_blocked_contacts(DbPool& pool, std::string_view identity_id);

// The identity's queued escalations, newest first; nothing when no connection can be had or
// the query cannot be prepared.
std::optional<std::vector<PendingBlackhole>> list_pending_blackholes(DbPool& pool, std::string_view identity_id);

}  // namespace corvanta::db
