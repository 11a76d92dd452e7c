#pragma once
// Every peer destination the node has seen (announces, messages), shared by all local
// identities: sightings merge into one row per destination, and peers are read back as one
// local identity sees them (its contacts' names, its blocks).
//
//   record_identity_activity(pool, sightings);
//   auto peers = get_peers_by_hashes(pool, hashes, identity_id);

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// One sighting of a peer destination.
struct ActivityRecord {
  std::string dest_hash;
  std::vector<std::string> services;
  std::optional<std::string> display_name;    // absent or empty keeps the stored name
  std::optional<std::string> status;          // absent keeps the stored status, empty clears it
  std::optional<std::string> last_interface;  // absent or empty keeps the stored interface
  std::optional<std::string> identity_hash;
  std::optional<std::string> lxmf_compression_support;  // "supported" or "unsupported", else kept
  double last_seen = 0;
  // Drops the stored "corvanta." services first, so they follow the latest delivery announce.
  bool replace_product_services = false;
};

// One announced destination of record_identity_activity_batch.
struct AnnouncedDestination {
  std::string dest_hash;
  std::optional<std::string> display_name;
  double last_seen = 0;
  std::optional<std::string> last_interface;
};

// One peer as a local identity sees it.
struct PeerRow {
  std::string dest_hash;
  std::optional<double> last_seen;
  std::optional<double> first_seen;
  std::string display_name;
  std::string profile_status;
  bool is_contact = false;
  std::string last_interface;
  std::string identity_hash;
  std::vector<std::string> services;

  bool operator==(const PeerRow&) const = default;
};

// Merges the sightings into their rows in one transaction; records without services write
// nothing. On an error (pool, transaction, statements, commit) none of the batch stays.
std::expected<void, std::string> record_identity_activity(DbPool& pool, std::span<const ActivityRecord> records);

// Records the destinations of one identity hash, all with the one `service`.
std::expected<void, std::string> record_identity_activity_batch(DbPool& pool,
                                                                std::span<const AnnouncedDestination> destinations,
                                                                std::string_view identity_hash,
                                                                std::string_view service);

// The peers among `dest_hashes` that are contacts of `identity_id` or offer messaging or
// telephony, without those it blocked; unreadable rows and failed chunks are left out.
std::vector<PeerRow> get_peers_by_hashes(DbPool& pool, std::span<const std::string> dest_hashes,
                                         std::string_view identity_id);

// Steps a peers query (the nine peer columns) to its next readable row.
std::optional<PeerRow> peers_snapshot_row(Statement& cursor);

// Deletes the destinations' rows in one transaction; the number deleted, 0 when the commit failed.
// The identity hash text stored for a destination: nothing without a row, for a NULL or
// non-text value, or when the database fails.
std::optional<std::string> get_identity_hash_for_dest(DbPool& pool, std::string_view dest_hash);

uint64_t delete_identity_activity(DbPool& pool, std::span<const std::string> dest_hashes);

// Whether the node has seen `hash` as a peer destination, and as the identity behind one; both
// false when the database fails.
struct HashSightings {
  bool as_destination = false;
  bool as_identity = false;
};
HashSightings get_hash_sightings(DbPool& pool, std::string_view hash);

}  // namespace corvanta::db
