#pragma once
// Game sessions between a local identity and one contact, and the numbered actions of each
// session. Sessions and actions are read back as JSON records for the interface and the games.
//
//   auto num = append_app_action(pool, action, envelope);   // numbers and stores in one go
//   auto session = get_app_session(pool, session_id, identity_id);

// The session row carries a JSON map, so this header needs the full JSON type.
#include <nlohmann/json.hpp>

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

// One session, written whole by upsert_app_session.
struct AppSessionRow {
  std::string session_id;
  std::string identity_id;
  std::string app_id;
  uint32_t app_version = 1;
  std::string contact_hash;
  std::string initiator;
  std::string status;
  nlohmann::json::object_t metadata;
  int64_t unread = 0;
  double created_at = 0;
  double updated_at = 0;
  double last_action_at = 0;
};

// One action of a session; `payload_json` is the text of a JSON object.
struct AppActionRow {
  std::string session_id;
  std::string identity_id;
  int64_t action_num = 0;
  std::string command;
  std::string payload_json;
  std::string sender;
  double timestamp = 0;
};

// The session as an AppSessionRecord; nothing when missing, unreadable or on any failure.
std::optional<nlohmann::json> get_app_session(DbPool& pool, std::string_view session_id, std::string_view identity_id);

// The identity's sessions (only those with `contact_hash` when given), latest action first.
std::vector<nlohmann::json> list_app_sessions(DbPool& pool, std::string_view identity_id,
                                              std::optional<std::string_view> contact_hash = std::nullopt);

// Inserts the session or replaces the whole stored row; failures leave the table unchanged.
void upsert_app_session(DbPool& pool, const AppSessionRow& row);

// Removes the session's actions, then the session.
void delete_app_session(DbPool& pool, std::string_view session_id, std::string_view identity_id);

// Stores the action under its own number; refuses a number already stored for the session.
std::expected<void, std::string> save_app_action(DbPool& pool, const AppActionRow& row,
                                                 std::optional<std::span<const uint8_t>> envelope = std::nullopt);

// Numbers the action with the count of the session's stored actions and stores it, both in one
// write transaction; the number given, or the error (refused when that number is taken).
std::expected<int64_t, std::string> append_app_action(DbPool& pool, const AppActionRow& row,
                                                      std::optional<std::span<const uint8_t>> envelope = std::nullopt);
// As above, and writes `session` whole in the same transaction; when the action cannot be
// stored, the session is still written on its own.
std::expected<int64_t, std::string> append_app_action(DbPool& pool, const AppActionRow& row,
                                                      std::optional<std::span<const uint8_t>> envelope,
                                                      const AppSessionRow& session);

// The number of stored actions of the session; 0 on any failure.
int64_t count_app_actions(DbPool& pool, std::string_view session_id, std::string_view identity_id);

// Maps a row of the twelve app_sessions columns in table order; nothing when the row fails.
std::optional<nlohmann::json> app_session_row_to_json(const Statement& row);

// Steps an action query (app_actions columns in table order) to its next readable row.
std::optional<nlohmann::json> app_action_row_to_json(Statement& cursor);

}  // namespace corvanta::db
