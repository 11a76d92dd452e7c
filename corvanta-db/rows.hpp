#pragma once
// Shared pieces of the database operations: reading columns into JSON values, the clock
// every write uses, and binding long hash lists in chunks.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta-db/pool.hpp"
#include "corvanta-db/sqlite.hpp"

namespace corvanta::db {

// The column as the JSON records carry it: text as a string, an integer as an integer, a real
// as a number (null when not finite), NULL and blobs as null.
nlohmann::json column_json(const Statement& stmt, int col);

// The column's text when it holds text that is valid UTF-8, else nothing.
std::optional<std::string> column_utf8(const Statement& stmt, int col);

// The column's text, or `fallback` when it does not hold text.
std::string text_or(const Statement& stmt, int col, std::string_view fallback = "");

// Wall-clock seconds since the epoch with fraction (0.0 before the epoch), from the pool's clock.
inline double now_timestamp(const DbPool& pool) { return pool.clock().now_timestamp(); }

// Calls `fn` with consecutive slices of at most kMaxPlaceholders items.
template <typename T, typename Fn>
void for_each_chunk(std::span<const T> items, Fn&& fn) {
  for (size_t start = 0; start < items.size(); start += kMaxPlaceholders) {
    const size_t n = std::min(kMaxPlaceholders, items.size() - start);
    fn(items.subspan(start, n));
  }
}

}  // namespace corvanta::db
