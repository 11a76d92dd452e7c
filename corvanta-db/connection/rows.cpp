/*
 * Turns columns of a statement's current row into JSON values or plain text. The readers rest on
 * the Statement accessors, which do not convert text to numbers or back, so a mismatch shows up as
 * an absent value. Where optional JSON is returned, an empty optional means a wrong type or
 * malformed text, while a JSON null is a proper value.
 */
#include "corvanta-db/connection/rows.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/text/utf8.hpp"

namespace corvanta::db {

nlohmann::json column_json(const Statement& stmt, int col) {
  switch (stmt.column_type(col)) {
    case ValueType::Integer:
      return *stmt.column_int(col);
    case ValueType::Real: {
      const double value = *stmt.column_number(col);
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

std::optional<std::string> utf8_text(const Statement& stmt, int col) {
  auto text = stmt.column_text(col);
  // SQLite does not verify stored text, and nlohmann::json by default throws when it serializes
  // malformed UTF-8.
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<nlohmann::json> nullable_text_json(const Statement& stmt, int col) {
  if (stmt.column_type(col) == ValueType::Null) return nlohmann::json(nullptr);
  auto text = utf8_text(stmt, col);
  if (!text) return std::nullopt;
  return nlohmann::json(std::move(*text));
}

std::optional<nlohmann::json> number_json(const Statement& stmt, int col) {
  const ValueType type = stmt.column_type(col);
  if (type != ValueType::Integer && type != ValueType::Real) return std::nullopt;
  // Integers widen to double, exact up to 2^53: 9007199254740993 becomes 9007199254740992.
  const double value = *stmt.column_number(col);
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

std::optional<nlohmann::json> nullable_number_json(const Statement& stmt, int col) {
  if (stmt.column_type(col) == ValueType::Null) return nlohmann::json(nullptr);
  return number_json(stmt, col);
}

// Unlike utf8_text, this lets malformed UTF-8 through.
std::string text_or(const Statement& stmt, int col, std::string_view fallback) {
  auto text = stmt.column_text(col);
  return text ? std::move(*text) : std::string(fallback);
}

}  // namespace corvanta::db
