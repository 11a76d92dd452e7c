#include "corvanta-commands/commands/system/statistics.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;

// Column 0 of the statement's one row; 0 when it fails to prepare or to step.
int64_t count_of(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->column_int(0).value_or(0);
}

// The Bluetooth mesh peers connected now, as the peer relay counts them.
uint64_t ble_peer_count(const runtime::RuntimeState& state) { return state.ble_peer_count.load(); }

}  // namespace

DatabaseStats database_stats(db::DbPool& pool) {
  auto conn = pool.get();
  if (!conn) return {};
  return {.messages = count_of(**conn, "SELECT COUNT(*) FROM messages"),
          .contacts = count_of(**conn, "SELECT COUNT(*) FROM contacts"),
          .connection_history = count_of(**conn, "SELECT COUNT(*) FROM connection_history")};
}

std::string first_characters(std::string_view text, size_t chars) {
  // A character starts at every byte that is not a continuation byte.
  size_t seen = 0;
  size_t end = 0;
  for (; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (seen == chars) break;
    ++seen;
  }
  return std::string(text.substr(0, end));
}

nlohmann::json unread_count_payload(std::span<const db::UnreadBreakdownEntry> entries, bool foreground,
                                    uint64_t ble_peer_count) {
  int64_t count = 0;
  nlohmann::json senders = nlohmann::json::array();
  for (const auto& entry : entries) {
    count += entry.unread;
    senders.push_back({{"hash", entry.source},
                       {"display_name", entry.display_name ? nlohmann::json(*entry.display_name) : nlohmann::json()},
                       {"count", entry.unread},
                       {"preview", first_characters(entry.content, kUnreadPreviewChars)},
                       {"timestamp", std::isfinite(entry.ts) ? nlohmann::json(entry.ts) : nlohmann::json()}});
  }
  return {{"count", count}, {"foreground", foreground}, {"ble_peer_count", ble_peer_count}, {"senders", std::move(senders)}};
}

asio::awaitable<Result> api_database_stats(CommandContext context) {
  auto count = [pool = context.state->db] { return database_stats(*pool); };
  auto pending = db::run_db_task(context.state->blocking, std::move(count));
  auto stats = co_await std::move(pending);
  if (!stats) {
    BASE_LOG(error, kStatisticsLogTarget, "database_stats db task panicked", {"error", stats.error()});
    co_return nlohmann::json();
  }
  co_return nlohmann::json{{"messages", stats->messages},
                           {"contacts", stats->contacts},
                           {"connection_history", stats->connection_history}};
}

asio::awaitable<Result> api_unread_count(CommandContext context) {
  auto state = context.state;
  auto looking = runtime::active_identity_hashes_async(state);
  auto active = co_await std::move(looking);
  std::vector<db::UnreadBreakdownEntry> entries;
  if (active && !active->identity_hash.empty()) {
    auto read = [pool = state->db, id = active->identity_hash] { return db::get_unread_breakdown(*pool, id); };
    auto pending = db::run_db_task(state->blocking, std::move(read));
    auto rows = co_await std::move(pending);
    if (rows) {
      entries = std::move(*rows);
    } else {
      BASE_LOG(error, kStatisticsLogTarget, "unread-count db task panicked", {"error", rows.error()});
    }
  }
  co_return unread_count_payload(entries, state->app_foreground->load(), ble_peer_count(*state));
}

std::vector<CommandWrapper> statistics_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_database_stats", api_database_stats));
  out.push_back(task_command("api_unread_count", api_unread_count));
  return out;
}

}  // namespace corvanta::commands
