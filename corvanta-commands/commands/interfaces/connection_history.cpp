/*
 * Lists and deletes remembered connections through small jobs given to db::run_db_task, whose
 * results the commands await. A job that gets no connection or statement ends early and quietly,
 * while a job that itself fails is logged; the caller still gets an ordinary answer in both cases.
 */
#include "corvanta-commands/commands/interfaces/connection_history.hpp"

#include <utility>

#include "base/log.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/connection_history.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

asio::awaitable<std::expected<nlohmann::json, AppError>> api_connection_history(CommandContext context) {
  auto read = [pool = context.state->db] {
    // Created first so that the early returns below give [] and not null, the same shape as a
    // table without rows.
    auto rows = nlohmann::json::array();
    auto conn = pool->get();
    if (!conn) return rows;
    // The limit is bound as ?1. With 12 readable rows, the two with the lowest last_used are left
    // out.
    auto stmt = (*conn)->prepare("SELECT * FROM connection_history ORDER BY last_used DESC LIMIT ?1");
    if (!stmt) return rows;
    stmt->bind(1, kConnectionHistoryLimit);
    while (auto row = db::connection_history_row(*stmt)) rows.push_back(std::move(*row));
    return rows;
  };
  auto listing = db::run_db_task(context.state->blocking, std::move(read));
  auto listed = co_await std::move(listing);
  if (!listed) {
    BASE_LOG(error, "corvanta_commands::interfaces", "connection_history db task panicked",
             {"error", listed.error()});
    co_return nlohmann::json::array();
  }
  co_return std::move(*listed);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_delete_connection_history(CommandContext context,
                                                                                       int64_t id) {
  // The job holds its own pool handle and id and returns nothing, so an id that matches no row
  // looks the same as a deletion.
  auto remove = [pool = context.state->db, id] {
    auto conn = pool->get();
    if (!conn) return;
    auto stmt = (*conn)->prepare("DELETE FROM connection_history WHERE id = ?1");
    if (!stmt) return;
    stmt->bind(1, id);
    (void)stmt->run();
  };
  auto removing = db::run_db_task(context.state->blocking, std::move(remove));
  auto removed = co_await std::move(removing);
  if (!removed)
    BASE_LOG(error, "corvanta_commands::interfaces", "delete_connection_history db task panicked",
             {"error", removed.error()});
  // Also reached after a failed job, which shows in the log alone.
  co_return nlohmann::json(nullptr);
}

std::vector<CommandWrapper> connection_history_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_connection_history", api_connection_history));
  out.push_back(task_command("api_delete_connection_history", api_delete_connection_history, param<int64_t>("id")));
  return out;
}

}  // namespace corvanta::commands
