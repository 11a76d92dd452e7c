/*
 * Answers the queries of the network screens with JSON built from the runtime state. Lists shared
 * with other tasks are copied under their own lock and shaped after it is released, so a slow
 * answer does not hold up the writers. The interface snapshot needs file access and goes through
 * the blocking pool, while the propagation status is passed on as the runtime builds it.
 */
#include "corvanta-commands/commands/network/network_views.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "corvanta-commands/commands/interfaces/transport_mode.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/static_nodes.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"

namespace corvanta::commands {
namespace {

// A record without a text "hash", or with one that does not parse, counts as not static rather
// than as an error.
bool is_static_node(const nlohmann::json& record) {
  const auto hash = record.find("hash");
  if (hash == record.end() || !hash->is_string()) return false;
  const auto bytes = runtime::parse_hash_hex16(hash->get_ref<const std::string&>());
  return bytes && db::static_node_hashes().contains(*bytes);
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, AppError>> api_hub_interfaces(CommandContext context) {
  // The file and the transport mode setting are read on the blocking pool.
  auto read = [state = context.state] {
    return build_hub_interfaces_snapshot(*state, runtime::config_interfaces_json(runtime::rns_config_dir(*state)));
  };
  auto snapshot = co_await db::run_db_task(context.state->blocking, std::move(read));
  // An empty result means that the task gave no snapshot, which is reported as an internal error
  // and not as an empty list.
  if (!snapshot) co_return std::unexpected(app_error_internal("api_hub_interfaces task panicked"));
  co_return std::move(*snapshot);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_propagation_nodes(CommandContext context) {
  auto& state = *context.state;
  // Comes before the copy, so that stale nodes do not reach the answer.
  runtime::prune_stale_propagation_nodes(state);
  (void)db::static_node_hashes();  // the first call loads the list: not under the lock
  std::map<std::string, nlohmann::json> nodes;
  {
    std::lock_guard lock(state.discovered_propagation_nodes.mutex);
    // Copying lets the static check, which parses a hash per node, run without the lock. The map
    // also puts the answer in key order.
    nodes = state.discovered_propagation_nodes.value;
  }
  nlohmann::json out = nlohmann::json::array();
  for (auto& [key, record] : nodes) {
    // Only an object can take the extra key; any other value goes out unchanged. A "static"
    // already in the record is overwritten.
    if (record.is_object()) record["static"] = is_static_node(record);
    out.push_back(std::move(record));
  }
  co_return out;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_propagation(CommandContext context) {
  // Both the payload and a failure reach the caller unchanged.
  auto payload = runtime::propagation_status_payload(context.state);
  co_return co_await std::move(payload);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_alerts(CommandContext context) {
  auto& state = *context.state;
  std::vector<nlohmann::json> alerts;
  {
    std::lock_guard lock(state.alerts.mutex);
    // The conversion to a JSON array waits until the lock is free.
    alerts = state.alerts.value;
  }
  co_return nlohmann::json(std::move(alerts));
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_announces(CommandContext context) {
  auto& state = *context.state;
  std::vector<nlohmann::json> records;
  {
    // A shared lock is enough for reading and lets other readers in at the same time.
    std::shared_lock lock(state.announce_cache.mutex);
    // Room for all records is taken once, so the vector does not grow again during the copying.
    records.reserve(state.announce_cache.value.size());
    // The cache keys are dropped, so a reader has only what the record itself holds.
    for (const auto& [key, record] : state.announce_cache.value) records.push_back(record);
  }
  co_return nlohmann::json(std::move(records));
}

std::vector<CommandWrapper> network_view_screens_commands() {
  std::vector<CommandWrapper> out;
  // None of these commands declares a parameter; each handler gets just the context.
  out.push_back(task_command("api_hub_interfaces", api_hub_interfaces));
  out.push_back(task_command("api_propagation_nodes", api_propagation_nodes));
  out.push_back(task_command("api_propagation", api_propagation));
  out.push_back(task_command("api_alerts", api_alerts));
  out.push_back(task_command("api_announces", api_announces));
  return out;
}

}  // namespace corvanta::commands
