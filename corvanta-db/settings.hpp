#pragma once
// The settings store: text values under text keys. Each key belongs to the subsystem that
// uses it; a caller that keeps a number or a flag converts it itself.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-db/connection/pool.hpp"

namespace corvanta::db {

// The value stored under `key`; nothing for a missing key, a NULL value or any failure.
std::optional<std::string> get_setting(DbPool& pool, std::string_view key);

// Stores `value` under `key`, replacing an earlier value. The error is the pool's or
// SQLite's text, without a prefix.
std::expected<void, std::string> set_setting(DbPool& pool, std::string_view key, std::string_view value);

}  // namespace corvanta::db
