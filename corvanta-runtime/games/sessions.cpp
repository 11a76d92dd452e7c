#include "corvanta-runtime/games/sessions.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>

#include "base/log.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/sqlite.hpp"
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

db::AppSessionRow session_row(const InboundGameAction& action, const nlohmann::json::object_t& session,
                              int64_t unread) {
  const double now = std::max(0.0, action.now);
  db::AppSessionRow row;
  row.session_id = action.session_id;
  row.identity_id = action.identity_id;
  row.app_id = action.app_id;
  row.app_version = 1;
  row.contact_hash = action.sender;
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
  out.session_existed = db::get_app_session(pool, action.session_id, action.identity_id).has_value();

  // Numbered and stored in one transaction: a count taken apart from the insert could replace a
  // stored action.
  db::AppActionRow row{.session_id = action.session_id,
                       .identity_id = action.identity_id,
                       .action_num = 0,
                       .command = action.command,
                       .payload_json = compact_json_or_empty_object(action.payload),
                       .sender = action.sender,
                       .timestamp = action.timestamp};
  if (auto stored = db::append_app_action(pool, row); !stored) {
    BASE_LOG(warn, kRuntimeLogTarget, "inbound game action not stored", {"session_id", action.session_id},
             {"error", stored.error()});
  }

  const auto stored_session = db::get_app_session(pool, action.session_id, action.identity_id);
  const int64_t unread = plus_one(stored_unread(stored_session));
  if (action.session) {
    db::upsert_app_session(pool, session_row(action, *action.session, unread));
  } else if (stored_session) {
    touch_session(pool, action, unread);
  }

  out.contact_sessions = db::list_app_sessions(pool, action.identity_id, std::string_view(action.sender));
  out.all_sessions = db::list_app_sessions(pool, action.identity_id);
  return out;
}

}  // namespace corvanta::runtime
