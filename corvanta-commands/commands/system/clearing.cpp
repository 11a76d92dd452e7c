#include "corvanta-commands/commands/system/clearing.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <optional>
#include <type_traits>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-commands/commands/messaging/withdrawal.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/messages/conversations.hpp"
#include "corvanta-db/peers/blocking.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-runtime/files_dir.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/local_query.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;
using StatePtr = std::shared_ptr<runtime::RuntimeState>;
namespace transport = rns::transport;

// An activity row stays while anything still refers to its peer.
constexpr std::string_view kPruneActivitySql = R"(
    DELETE FROM identity_activity AS ia
    WHERE NOT EXISTS (
      SELECT 1 FROM contacts c WHERE c.dest_hash = ia.dest_hash
    )
    AND NOT EXISTS (
      SELECT 1 FROM blocked_contacts b WHERE b.dest_hash = ia.dest_hash
    )
    AND NOT EXISTS (
      SELECT 1 FROM messages m WHERE m.source = ia.dest_hash
    )
    AND NOT EXISTS (
      SELECT 1 FROM messages m WHERE m.destination = ia.dest_hash
    )
    AND NOT EXISTS (
      SELECT 1 FROM identities i
      WHERE COALESCE(i.propagation_node, '') = ia.dest_hash
    ))";

// Runs one blocking job; a failure is logged with `panic_message` and reads as `fallback`.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> run_job(StatePtr state, std::string_view panic_message, F work, R fallback = {}) {
  auto pending = db::run_db_task(state->blocking, std::move(work));
  auto result = co_await std::move(pending);
  if (!result) {
    BASE_LOG(error, kClearingLogTarget, std::string(panic_message), {"error", result.error()});
    co_return fallback;
  }
  co_return std::move(*result);
}

template <typename F>
asio::awaitable<void> run_void_job(StatePtr state, std::string_view panic_message, F work) {
  auto pending = db::run_db_task(state->blocking, std::move(work));
  auto result = co_await std::move(pending);
  if (!result) BASE_LOG(error, kClearingLogTarget, std::string(panic_message), {"error", result.error()});
}

asio::awaitable<void> clear_contacts_and_blocked(StatePtr state, std::string scope, std::string_view contacts_panic,
                                                 std::string_view blocked_panic) {
  auto contacts = run_void_job(state, contacts_panic, [pool = state->db, scope] { clear_contacts_job(*pool, scope); });
  co_await std::move(contacts);
  auto blocked = run_void_job(state, blocked_panic, [pool = state->db, scope] { clear_blocked_job(*pool, scope); });
  co_await std::move(blocked);
}

using InstancePtr = std::shared_ptr<const rns::runtime::ReticulumInstance>;

InstancePtr running_instance(runtime::RuntimeState& state) {
  std::shared_lock lock(state.rns.mutex);
  if (!state.rns.value) return nullptr;
  return std::make_shared<const rns::runtime::ReticulumInstance>(*state.rns.value);
}

int64_t int_result(const std::optional<transport::RpcResponse>& answer) {
  const auto* count = answer ? std::get_if<transport::response::IntResult>(&*answer) : nullptr;
  return count ? count->value : 0;
}

// The own transport actor.
asio::awaitable<std::optional<transport::RpcResponse>> ask_local(StatePtr state, InstancePtr instance,
                                                         transport::RpcRequest request) {
  auto answer = transport::query_local_transport(instance->inbox, std::move(request), state->clock, state->timers);
  co_return co_await std::move(answer);
}

// The shared instance for a client, else the own actor.
asio::awaitable<std::optional<transport::RpcResponse>> ask_state(StatePtr state, InstancePtr instance,
                                                         transport::RpcRequest request) {
  auto answer = rns::runtime::query_transport_state(*instance, std::move(request),
                                                    rns::runtime::TransportQueryTime{state->clock, &state->timers});
  co_return co_await std::move(answer);
}

// The transport's recent announces, forgotten by the own actor and, for a client, by the
// shared instance too; the count both held.
asio::awaitable<int64_t> drop_recent_announces(StatePtr state, InstancePtr instance) {
  const bool client = instance->mode == rns::runtime::InstanceMode::Client;
  auto local = ask_local(state, instance, transport::request::DropRecentAnnounces{});
  int64_t cleared = int_result(co_await std::move(local));
  if (client) {
    auto shared = ask_state(state, instance, transport::request::DropRecentAnnounces{});
    cleared += int_result(co_await std::move(shared));
  }
  auto queues = ask_state(state, instance, transport::request::DropAnnounceQueues{});
  (void)co_await std::move(queues);
  co_return cleared;
}

asio::awaitable<int64_t> drop_paths(StatePtr state, InstancePtr instance) {
  const bool client = instance->mode == rns::runtime::InstanceMode::Client;
  auto dropped = ask_state(state, instance, transport::request::DropPathTable{});
  int64_t cleared = int_result(co_await std::move(dropped));
  if (client) {
    auto local = ask_local(state, instance, transport::request::DropPathTable{});
    cleared += int_result(co_await std::move(local));
  }
  // Paths learned since the drop go one by one.
  auto listing = ask_state(state, instance, transport::request::GetPathTable{});
  const auto listed = co_await std::move(listing);
  const auto* table = listed ? std::get_if<transport::response::PathTable>(&*listed) : nullptr;
  if (!table) co_return cleared;
  for (const auto& row : table->rows) {
    auto drop = ask_state(state, instance, transport::request::DropPath{row.hash});
    (void)co_await std::move(drop);
    ++cleared;
  }
  co_return cleared;
}

// The cached status without paths; a value that is no object is passed on unchanged.
std::optional<nlohmann::json> stats_without_paths(runtime::RuntimeState& state) {
  std::unique_lock lock(state.stats_snapshot.mutex);
  auto& cached = state.stats_snapshot.value;
  if (!cached) return std::nullopt;
  if (cached->is_object()) {
    (*cached)["path_table"] = nlohmann::json::array();
    (*cached)["path_index"] = nlohmann::json::object();
    (*cached)["path_table_total"] = 0;
    (*cached)["path_table_truncated"] = false;
  }
  return *cached;
}

}  // namespace

bool is_identity_hash_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::vector<std::filesystem::path> attachment_folders(const std::filesystem::path& app_dir, const std::string& scope) {
  std::vector<std::filesystem::path> folders;
  const std::filesystem::path identities = app_dir / "identities";
  if (scope.empty()) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(identities, error), end; !error && it != end; it.increment(error)) {
      if (is_identity_hash_text(it->path().filename().string())) folders.push_back(it->path() / "files");
    }
  } else if (is_identity_hash_text(scope)) {
    folders.push_back(identities / scope / "files");
  }
  folders.push_back(runtime::files_dir(app_dir));
  return folders;
}

std::vector<std::string> clear_messages_job(db::DbPool& pool, const std::string& scope) {
  return db::delete_messages(pool, scope);
}

void clear_contacts_job(db::DbPool& pool, const std::string& scope) { db::delete_contacts(pool, scope); }

void clear_blocked_job(db::DbPool& pool, const std::string& scope) { db::clear_blocked_contacts(pool, scope); }

uint64_t prune_identity_activity_job(db::DbPool& pool) {
  auto conn = pool.get();
  if (!conn) return 0;
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return 0;
  uint64_t pruned = 0;
  if ((*conn)->exec(kPruneActivitySql)) pruned = static_cast<uint64_t>((*conn)->changes());
  // A failed commit rolls back when the transaction goes; the count is reported all the same.
  (void)tx->commit();
  return pruned;
}

asio::awaitable<std::string> clearing_scope(StatePtr state) {
  auto reading = runtime::active_identity_hashes_async(state);
  auto active = co_await std::move(reading);
  co_return active ? active->identity_hash : std::string();
}

asio::awaitable<void> clear_messages_and_files(StatePtr state, std::string scope, std::string_view panic_message,
                                               ClearMessagesJob job) {
  auto list = [pool = state->db, scope] { return open_outbound_sends(*pool, std::nullopt, scope); };
  auto listing = db::run_db_task(state->blocking, std::move(list));
  auto open = co_await std::move(listing);
  auto work = [pool = state->db, scope, job = std::move(job)] { return job(*pool, scope); };
  auto clearing = run_job(state, panic_message, std::move(work));
  const std::vector<std::string> names = co_await std::move(clearing);
  // Whatever the job reported, the sends whose rows went are not sent later.
  if (open && !open->empty()) {
    auto withdraw = [state, sends = std::move(*open)]() mutable {
      const auto deleted = still_missing(*state->db, std::move(sends));
      {
        std::lock_guard lock(state->lxmf.mutex);
        withdraw_deleted_sends(*state, deleted);
      }
      forget_deleted_sends(*state, deleted);
    };
    auto withdrawing = db::run_db_task(state->blocking, std::move(withdraw));
    (void)co_await std::move(withdrawing);
  }
  if (names.empty()) co_return;
  // Only after the deletion ran: a file never goes while its row stays.
  auto remove = [app_dir = state->app_dir, scope, names] {
    for (const auto& folder : attachment_folders(app_dir, scope)) remove_stored_attachment_files(folder, names);
  };
  auto removing = base::run_blocking(state->blocking, std::move(remove));
  (void)co_await std::move(removing);
}

namespace {

asio::awaitable<Result> clearing_messages_with_job(CommandContext context, ClearMessagesJob job) {
  auto state = context.state;
  auto scoping = clearing_scope(state);
  std::string scope = co_await std::move(scoping);
  auto clearing = clear_messages_and_files(state, std::move(scope), "clear_messages db task panicked", std::move(job));
  co_await std::move(clearing);
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Result> clearing_reset_database_with_job(CommandContext context, ClearMessagesJob job) {
  BASE_LOG(debug, kClearingLogTarget, "command.api_reset_database");
  auto state = context.state;
  auto scoping = clearing_scope(state);
  std::string scope = co_await std::move(scoping);
  auto messages = clear_messages_and_files(state, scope, "reset_database clear_messages panicked", std::move(job));
  co_await std::move(messages);
  auto contacts = clear_contacts_and_blocked(state, std::move(scope), "reset_database clear_contacts panicked",
                                             "reset_database clear_blocked panicked");
  co_await std::move(contacts);
  co_return nlohmann::json(nullptr);
}

}  // namespace

asio::awaitable<Result> api_clear_messages(CommandContext context) {
  return clearing_messages_with_job(std::move(context), clear_messages_job);
}

asio::awaitable<Result> api_clear_contacts(CommandContext context) {
  auto state = context.state;
  auto scoping = clearing_scope(state);
  std::string scope = co_await std::move(scoping);
  auto clearing = clear_contacts_and_blocked(state, std::move(scope), "clear_contacts db task panicked",
                                             "clear_blocked db task panicked");
  co_await std::move(clearing);
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Result> api_reset_database(CommandContext context) {
  return clearing_reset_database_with_job(std::move(context), clear_messages_job);
}

asio::awaitable<Result> api_clear_announces(CommandContext context) {
  auto state = context.state;
  int64_t recent_cleared = 0;
  if (auto instance = running_instance(*state)) {
    auto dropping = drop_recent_announces(state, std::move(instance));
    recent_cleared = co_await std::move(dropping);
  }
  {
    std::unique_lock lock(state->announce_cache.mutex);
    state->announce_cache.value.clear();
  }
  {
    std::lock_guard lock(state->seen_announce_destinations.mutex);
    state->seen_announce_destinations.value.clear();
  }
  state->announces_seeded.store(false, std::memory_order_relaxed);
  auto pruning =
      run_job(state, "clear_announces db task panicked", [pool = state->db] { return prune_identity_activity_job(*pool); });
  const uint64_t peers_cleared = co_await std::move(pruning);
  const nlohmann::json payload = {{"peers_cleared", peers_cleared}, {"recent_cleared", recent_cleared}};
  state->emitter->emit("announces_cleared", payload);
  state->state_task_wake.notify_one();
  co_return payload;
}

asio::awaitable<Result> api_clear_paths(CommandContext context) {
  auto state = context.state;
  int64_t cleared = 0;
  if (auto instance = running_instance(*state)) {
    auto dropping = drop_paths(state, std::move(instance));
    cleared = co_await std::move(dropping);
  }
  {
    std::lock_guard lock(state->known_path_destinations.mutex);
    state->known_path_destinations.value.clear();
  }
  state->path_table_seeded.store(false, std::memory_order_relaxed);
  runtime::refresh_hops_cache(*state, {});
  if (auto stats = stats_without_paths(*state)) state->emitter->emit("stats_update", *stats);
  const nlohmann::json payload = {{"cleared", cleared}};
  state->emitter->emit("paths_cleared", payload);
  state->state_task_wake.notify_one();
  co_return payload;
}

std::vector<CommandWrapper> clearing_commands(ClearMessagesJob clear_messages) {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_clear_messages", [clear_messages](CommandContext context) {
    return clearing_messages_with_job(std::move(context), clear_messages);
  }));
  out.push_back(task_command("api_clear_contacts", api_clear_contacts));
  out.push_back(task_command("api_reset_database", [clear_messages](CommandContext context) {
    return clearing_reset_database_with_job(std::move(context), clear_messages);
  }));
  out.push_back(task_command("api_clear_announces", api_clear_announces));
  out.push_back(task_command("api_clear_paths", api_clear_paths));
  return out;
}

}  // namespace corvanta::commands
