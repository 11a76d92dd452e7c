#pragma once
// The local identities: one row per identity hash, exactly one of them active after a
// successful activation. Records are JSON objects (`IdentityRecord`) with sorted keys.
//
//   upsert_identity(pool, hash, lxmf_hash, "", "Alice");
//   if (auto err = set_active_identity(pool, hash); !err) log(err.error());

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-db/connection/pool.hpp"

namespace corvanta::db {

// Process-wide change counter: raised when an operation that can change which identity is
// active, or an identity's lxmf_hash, starts. A cache of active-identity facts stays valid
// while the counter holds the value read before the query.
uint64_t identity_generation();
// Raises the counter; for writers outside this file that wipe the identities (factory reset).
void bump_identity_generation();

// Adds the identity, or refreshes its hashes, names and last_used; failures are ignored.
void upsert_identity(DbPool& pool, std::string_view hash, std::string_view lxmf_hash, std::string_view nickname,
                     std::string_view display_name);

// One identity's record; nothing when missing, unreadable or on any failure.
std::optional<nlohmann::json> get_identity(DbPool& pool, std::string_view hash);

// Every readable identity, oldest first; empty on failure.
std::vector<nlohmann::json> list_identities(DbPool& pool);

// The active identity's record; nothing when none is active or on any failure.
std::optional<nlohmann::json> get_active_identity(DbPool& pool);

// Makes `hash` the only active identity; "identity not found" when it is not stored.
std::expected<void, std::string> set_active_identity(DbPool& pool, std::string_view hash);

// Stores the names that are given; an unknown hash changes nothing and succeeds.
std::expected<void, std::string> update_identity_names(DbPool& pool, std::string_view hash,
                                                       std::optional<std::string_view> nickname,
                                                       std::optional<std::string_view> display_name);

// Stores the chosen propagation node's hash ("" for none).
std::expected<void, std::string> store_identity_propagation_node(DbPool& pool, std::string_view hash,
                                                                 std::string_view node);

// Deletes the identity row and, with `cascade`, every per-identity row it owns, all or nothing.
std::expected<void, std::string> delete_identity(DbPool& pool, std::string_view hash, bool cascade);

}  // namespace corvanta::db
