/*
 * Reads single SQLite columns as JSON values or strings; a column of an unexpected type gives
 * null, nothing or the caller's fallback instead of an error.
 */
#include "corvanta-db/rows.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/utf8.hpp"

namespace corvanta::db {

nlohmann::json column_json(const Statement& stmt, int col) {
  switch (stmt.column_type(col)) {
    case ValueType::Integer:
      // The switch has settled the type, so the optional holds a value.
      return *stmt.column_int(col);
    case ValueType::Real: {
      const double value = *stmt.column_number(col);
      // JSON has no infinity, so a stored 1e999 becomes null.
      return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
    }
    case ValueType::Text:
      return *stmt.column_text(col);
    case ValueType::Blob:
    case ValueType::Null:
      break;
  }
  return nullptr;
}

std::optional<std::string> column_utf8(const Statement& stmt, int col) {
  auto text = stmt.column_text(col);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::string text_or(const Statement& stmt, int col, std::string_view fallback) {
  auto text = stmt.column_text(col);
  return text ? std::move(*text) : std::string(fallback);
}

}  // namespace corvanta::db
