#pragma once
// The contacts of each local identity, as JSON records (`ContactRecord`) with sorted keys.
// No operation reports a failure: a read gives none or the rows it could read, a write that
// fails leaves the table as it was.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// Splits a peer's comma-separated services text into trimmed, non-empty names, in order.
std::vector<std::string> services_list(std::string_view services);

// The record of the current row (the eight contacts columns, optionally the services text);
// the error names the column that could not be read.
std::expected<nlohmann::json, std::string> contact_row_to_json(const Statement& stmt);

// One contact of one identity, without services; none when missing or on any failure.
std::optional<nlohmann::json> get_contact(DbPool& pool, std::string_view dest_hash, std::string_view identity_id);
// Whether the identity has a contact row for the peer, however its texts read; false on any failure.
bool contact_exists(DbPool& pool, std::string_view dest_hash, std::string_view identity_id);

// The identity's contacts in display-name order, each with the peer's services.
std::vector<nlohmann::json> get_contacts(DbPool& pool, std::string_view identity_id);
// As get_contacts, on a connection the caller already holds.
std::vector<nlohmann::json> get_contacts_conn(Connection& conn, std::string_view identity_id);

// Adds the contact or refreshes it (name when given, key when given, last_seen); marks it trusted.
void upsert_contact(DbPool& pool, std::string_view dest_hash, std::optional<std::string_view> display_name,
                    std::optional<std::string_view> identity_pubkey, std::string_view identity_id);

// Names the identity's contact of `dest_hash` when it has no name yet, and marks it seen now;
// true when a row changed. Failures read as no change.
bool refresh_contact_display_name(DbPool& pool, std::string_view dest_hash, std::string_view display_name,
                                  std::string_view identity_id);

// Deletes the identity's contacts; an empty `identity_id` deletes every identity's.
void delete_contacts(DbPool& pool, std::string_view identity_id);

}  // namespace corvanta::db
