#pragma once
// Typed reads of one result column for the JSON records: each gives nothing when the column
// holds a value of another type, so that the caller decides between a fallback and leaving
// the row out.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "corvanta-db/sqlite.hpp"

namespace corvanta::db {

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

}  // namespace corvanta::db
