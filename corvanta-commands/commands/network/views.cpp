#include "corvanta-commands/commands/network/views.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/shared/blackholes.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/json_numbers.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {


nlohmann::json path_error(std::string_view text) { return {{"has_path", false}, {"error", text}}; }

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return text;
}

nlohmann::json found_path(const rns::transport::PathTableRpcEntry& row) {
  return {{"has_path", true},
          {"hops", row.hops},
          {"interface", row.interface},
          {"expires", runtime::finite_or_null(row.expires)},
          {"via", row.via ? nlohmann::json(base::to_hex(*row.via)) : nlohmann::json(nullptr)}};
}

double created_or_zero(const nlohmann::json& entry) {
  const auto& created = entry["created"];
  return created.is_number() ? created.get<double>() : 0.0;
}

}  // namespace

asio::awaitable<std::optional<std::vector<rns::transport::InterfaceStatRpcEntry>>> fetch_interface_stats(
    std::shared_ptr<runtime::RuntimeState> state) {
  auto asked = query_transport(std::move(state), rns::transport::request::GetInterfaceStats{});
  auto answer = co_await std::move(asked);
  auto* stats = answer ? std::get_if<rns::transport::response::InterfaceStats>(&*answer) : nullptr;
  if (!stats) co_return std::nullopt;
  co_return std::move(stats->rows);
}

std::optional<nlohmann::json> ingress_interface_entry(const rns::transport::InterfaceStatRpcEntry& row) {
  if (row.held_announces == 0 && !row.burst_active && !row.pr_burst_active) return std::nullopt;
  return nlohmann::json{{"name", row.name},
                        {"held_announces", row.held_announces},
                        {"incoming_announce_frequency", runtime::finite_or_null(row.incoming_announce_frequency)},
                        {"incoming_pr_frequency", runtime::finite_or_null(row.incoming_pr_frequency)},
                        {"burst_active", row.burst_active},
                        {"pr_burst_active", row.pr_burst_active}};
}

nlohmann::json held_announce_rows(std::span<const rns::transport::InterfaceStatRpcEntry> rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) {
    if (auto entry = ingress_interface_entry(row)) out.push_back(std::move(*entry));
  }
  return out;
}

nlohmann::json path_diagnostics(const std::optional<std::vector<rns::transport::InterfaceStatRpcEntry>>& rows) {
  if (!rows) {
    return {{"ingress_burst_active", false},
            {"held_announces", 0},
            {"interfaces_holding_announces", nlohmann::json::array()}};
  }
  bool burst = false;
  bool pr_burst = false;
  uint64_t held = 0;
  for (const auto& row : *rows) {
    burst = burst || row.burst_active;
    pr_burst = pr_burst || row.pr_burst_active;
    held += row.held_announces;
  }
  return {{"ingress_burst_active", burst},
          {"path_response_burst_active", pr_burst},
          {"held_announces", held},
          {"interfaces_holding_announces", held_announce_rows(*rows)}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_path_query(CommandContext context, std::string dest_hash) {
  auto state = context.state;
  if (!runtime::is_hex_len_between(dest_hash, 16, 64)) co_return path_error("Invalid hash");
  const std::string wanted = lower_case(std::move(dest_hash));
  // Only 32 digits can name a path; the other accepted lengths are answered as not found.
  const auto wanted_hash = runtime::parse_hash_hex16(wanted);

  auto inbox = runtime::running_transport_inbox(*state);
  if (!inbox) co_return path_error("RNS not initialized");
  auto asked = query_transport(state, rns::transport::request::GetPathTable{});
  auto answer = co_await std::move(asked);
  if (!answer) co_return path_error(inbox->is_closed() ? "Transport unreachable" : "Unexpected response");
  const auto* table = std::get_if<rns::transport::response::PathTable>(&*answer);
  if (!table) co_return path_error("Unexpected response");

  if (wanted_hash) {
    auto row = std::find_if(table->rows.begin(), table->rows.end(),
                            [&](const rns::transport::PathTableRpcEntry& entry) { return entry.hash == *wanted_hash; });
    if (row != table->rows.end()) co_return found_path(*row);
  }
  answer.reset();  // the table is not needed while the statistics are awaited
  auto fetching = fetch_interface_stats(state);
  const auto rows = co_await std::move(fetching);
  co_return nlohmann::json{{"has_path", false}, {"diagnostics", path_diagnostics(rows)}};
}

nlohmann::json network_blackhole_entries(std::span<const rns::transport::BlackholeRpcEntry> rows, double now) {
  std::vector<nlohmann::json> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) {
    auto entry = blackhole_entry_json(row, now);
    entry.erase("verified");
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return created_or_zero(a) > created_or_zero(b);
  });
  return nlohmann::json(std::move(entries));
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_network_blackhole(CommandContext context) {
  auto state = context.state;
  auto asked = query_transport(state, rns::transport::request::GetBlackholedIdentities{});
  auto answer = co_await std::move(asked);
  const auto* list = answer ? std::get_if<rns::transport::response::BlackholeList>(&*answer) : nullptr;
  if (!list) co_return nlohmann::json{{"entries", nlohmann::json::array()}};
  const double now = std::max(state->clock->now_timestamp(), 0.0);
  co_return nlohmann::json{{"entries", network_blackhole_entries(list->rows, now)}};
}

std::vector<CommandWrapper> network_view_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_path_query", api_path_query, param<std::string>("destHash")));
  out.push_back(task_command("api_network_blackhole", api_network_blackhole));
  return out;
}

}  // namespace corvanta::commands
