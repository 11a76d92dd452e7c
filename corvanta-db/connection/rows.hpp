#pragma once
// Shared pieces of the database operations: reading columns into JSON values, the clock
// every write uses, and binding long hash lists in chunks.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"

namespace corvanta::db {

// The column as the JSON records carry it: text as a string, an integer as an integer, a real
// as a number (null when not finite), NULL and blobs as null.
nlohmann::json column_json(const Statement& stmt, int col);

// Typed reads for the JSON records: each gives nothing when the column holds a value of another
// type, so that the caller decides between a fallback and leaving the row out.

// The column's text when it is text and well-formed UTF-8.
std::optional<std::string> utf8_text(const Statement& stmt, int col);

// Text as a string, NULL as null.
std::optional<nlohmann::json> nullable_text_json(const Statement& stmt, int col);

// An integer or a real as a floating-point number (null when not finite).
std::optional<nlohmann::json> number_json(const Statement& stmt, int col);

// As number_json, and NULL as null.
std::optional<nlohmann::json> nullable_number_json(const Statement& stmt, int col);

// Steps to the next row that `read` maps (an optional result) and returns its value; nothing
// when the rows are exhausted or a step fails, since a failed step would restart the query.
template <typename Read>
auto next_readable_row(Statement& stmt, Read&& read) -> decltype(read(stmt)) {
  for (auto row = stmt.step(); row && *row; row = stmt.step()) {
    if (auto value = read(stmt)) return value;
  }
  return std::nullopt;
}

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
