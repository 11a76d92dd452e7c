#include "corvanta-runtime/games/sessions.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>

#include "base/log.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/messages/handled.hpp"
#include "corvanta-runtime/log_targets.hpp"

namespace corvanta::runtime {
namespace {

std::string compact_json_or_empty_object(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

// The stored unread counter when it is a signed 64-bit integer, else 0.
int64_t stored_unread(const std::optional<nlohmann::json>& row) {
  if (!row || !row->is_object()) return 0;
  auto it = row->find("unread");
  if (it == row->end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  return 0;
}

int64_t plus_one(int64_t value) { return value == INT64_MAX ? value : value + 1; }

void touch_session(db::DbPool& pool, const InboundGameAction& action, int64_t unread) {
  auto conn = pool.get();
  if (!conn) return;
  auto stmt = (*conn)->prepare(
      "UPDATE app_sessions SET unread = ?1, last_action_at = ?2 WHERE session_id = ?3 AND identity_id = ?4");
  if (!stmt) return;
  stmt->bind(1, unread);
  stmt->bind(2, action.timestamp);
  stmt->bind(3, action.session_id);
  stmt->bind(4, action.identity_id);
  (void)stmt->step();
}

// The peer's action does not tell this side how its own last action travelled.
void keep_own_delivery_state(db::AppSessionRow& row, const std::optional<nlohmann::json>& stored) {
  if (!stored || !stored->is_object()) return;
  auto metadata = stored->find("metadata");
  if (metadata == stored->end() || !metadata->is_object()) return;
  if (auto state = metadata->find("delivery_state"); state != metadata->end()) row.metadata["delivery_state"] = *state;
}

std::string stored_text(const std::optional<nlohmann::json>& row, const char* key) {
  if (!row || !row->is_object()) return {};
  auto it = row->find(key);
  return it != row->end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr std::string_view kNeverStarted = "status IN ('pending', 'declined', 'expired')";

// Rows of (session_id, app_id[, contact_hash]) for ?1 = the sender (when the text has it) and
// ?2 = the identity; with `unknown_keys_only`, those whose contact's key is not known.
std::vector<EvictedSession> select_sessions(db::DbPool& pool, const std::string& sql, const InboundGameAction& action,
                                            bool unknown_keys_only) {
  std::vector<EvictedSession> out;
  auto conn = pool.get();
  if (!conn) return out;
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return out;
  if (sql.find("?1") != std::string::npos) stmt->bind(1, action.sender);
  stmt->bind(2, action.identity_id);
  while (auto row = stmt->step()) {
    if (!*row) break;
    auto sid = stmt->column_text(0);
    auto app = stmt->column_text(1);
    if (!sid || !app) continue;
    if (unknown_keys_only) {
      auto contact = stmt->column_text(2);
      if (contact && action.key_known && action.key_known(*contact)) continue;
    }
    out.push_back({std::move(*sid), std::move(*app)});
  }
  return out;
}

// The challenges that count against the action's budget, newest first: the sender's own when
// its key is known, else those of every sender whose key is unknown now.
std::vector<EvictedSession> challenges_in_budget(db::DbPool& pool, const InboundGameAction& action) {
  if (action.sender_key_known) {
    return select_sessions(pool,
                           "SELECT session_id, app_id FROM app_sessions WHERE contact_hash = ?1 AND identity_id = ?2 "
                           "AND initiator = ?1 AND " + std::string(kNeverStarted) +
                               " ORDER BY last_action_at DESC, created_at DESC, rowid DESC",
                           action, false);
  }
  return select_sessions(pool,
                         "SELECT session_id, app_id, contact_hash FROM app_sessions WHERE identity_id = ?2 "
                         "AND initiator = contact_hash AND " + std::string(kNeverStarted) +
                             " ORDER BY last_action_at DESC, created_at DESC, rowid DESC",
                         action, true);
}

size_t budget_of(const InboundGameAction& action) {
  return action.sender_key_known ? kPendingChallengesPerSender : kUnknownKeyChallenges;
}

// Those beyond room for one more, from `sessions` (newest first), that `taken` does not hold.
void beyond_room(std::vector<EvictedSession> sessions, size_t limit, std::vector<EvictedSession>& taken) {
  for (size_t i = limit > 0 ? limit - 1 : 0; i < sessions.size(); ++i) {
    if (std::find(taken.begin(), taken.end(), sessions[i]) == taken.end()) taken.push_back(std::move(sessions[i]));
  }
}

// Room for the new session: the oldest challenges of its budget and the contact's oldest
// sessions not under way go.
std::vector<EvictedSession> make_room_for_session(db::DbPool& pool, const InboundGameAction& action) {
  std::vector<EvictedSession> out;
  beyond_room(challenges_in_budget(pool, action), budget_of(action), out);
  beyond_room(select_sessions(pool,
                              "SELECT session_id, app_id FROM app_sessions WHERE contact_hash = ?1 AND identity_id = ?2 "
                              "AND status != 'active' ORDER BY last_action_at DESC, created_at DESC, rowid DESC",
                              action, false),
              kEndedSessionsPerContact, out);
  for (const auto& evicted : out) db::delete_app_session(pool, evicted.session_id, action.identity_id);
  return out;
}

// A challenger acting on its own unanswered challenge (withdrawing it) while its budget is full
// is not notified: a sender could otherwise raise two notifications per challenge forever.
bool notify_on_own_challenge(db::DbPool& pool, const InboundGameAction& action,
                             const std::optional<nlohmann::json>& stored) {
  if (stored_text(stored, "status") != "pending" || stored_text(stored, "initiator") != action.sender) return true;
  return challenges_in_budget(pool, action).size() < budget_of(action);
}

db::AppSessionRow session_row(const InboundGameAction& action, const nlohmann::json::object_t& session,
                              int64_t unread) {
  const double now = std::max(0.0, action.now);
  db::AppSessionRow row;
  row.session_id = action.session_id;
  row.identity_id = action.identity_id;
  row.app_id = action.app_id;
  row.app_version = 1;
  row.contact_hash = action.sender;  // the caller checked that a stored session's contact sent it
  auto status = session.find("status");
  row.status = status != session.end() && status->second.is_string() ? status->second.get<std::string>() : "pending";
  auto initiator = session.find("initiator");
  row.initiator =
      initiator != session.end() && initiator->second.is_string() ? initiator->second.get<std::string>() : action.sender;
  if (auto metadata = session.find("metadata"); metadata != session.end() && metadata->second.is_object()) {
    row.metadata = metadata->second.get<nlohmann::json::object_t>();
  }
  row.unread = unread;
  auto created = session.find("created_at");
  row.created_at =
      created != session.end() && created->second.is_number() ? created->second.get<double>() : now;
  row.updated_at = now;
  row.last_action_at = now;
  return row;
}

}  // namespace

InboundSessionUpdate update_app_session_on_inbound(db::DbPool& pool, const InboundGameAction& action) {
  InboundSessionUpdate out;
  const auto stored_session = db::get_app_session(pool, action.session_id, action.identity_id);
  out.session_existed = stored_session.has_value();
  if (!out.session_existed && action.session) {
    out.evicted = make_room_for_session(pool, action);
    out.notify = out.evicted.empty();
  } else if (out.session_existed) {
    out.notify = notify_on_own_challenge(pool, action, stored_session);
  }

  // Numbered and stored in one transaction with the session: a count taken apart from the
  // insert could replace a stored action.
  db::AppActionRow row{.session_id = action.session_id,
                       .identity_id = action.identity_id,
                       .action_num = 0,
                       .command = action.command,
                       .payload_json = compact_json_or_empty_object(action.payload),
                       .sender = action.sender,
                       .timestamp = action.timestamp};
  const int64_t unread = plus_one(stored_unread(stored_session));
  std::expected<int64_t, std::string> stored;
  if (action.session) {
    db::AppSessionRow session = session_row(action, *action.session, unread);
    keep_own_delivery_state(session, stored_session);
    if (const std::string contact = stored_text(stored_session, "contact_hash"); !contact.empty()) {
      session.contact_hash = contact;
    }
    stored = db::append_app_action(pool, row, std::nullopt, session);
  } else {
    stored = db::append_app_action(pool, row);
    if (stored_session) touch_session(pool, action, unread);
  }
  if (!stored) {
    BASE_LOG(warn, kRuntimeLogTarget, "inbound game action not stored", {"session_id", action.session_id},
             {"error", stored.error()});
  }
  if (!action.message_id.empty()) {
    db::record_handled_message(pool, action.message_id, action.message_identity_id, std::max(0.0, action.now),
                               action.timestamp);
  }
  out.session = db::get_app_session(pool, action.session_id, action.identity_id);
  return out;
}

}  // namespace corvanta::runtime
