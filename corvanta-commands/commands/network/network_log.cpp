/*
 * Changes the switch and the level of the network log in the runtime state, and emits the same
 * JSON that the command answers with. Setting the level alone refuses an unknown name, while the
 * switch ignores one and keeps the level it had. Switching on also asks the transport for its
 * interface statistics and turns them into log events.
 */
#include "corvanta-commands/commands/network/network_log.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "corvanta-commands/commands/network/log_target.hpp"
#include "corvanta-commands/commands/network/views.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

// Longer than the longest level name, "essential" with 9 characters, so the cut cannot shorten a
// valid name by itself.
constexpr size_t kLevelChars = 16;

// An exact match: other letter case, surrounding spaces and the empty text all fail.
bool known_level(std::string_view level) {
  return level == "essential" || level == "standard" || level == "detailed";
}

// Returns a copy, so the lock is already released when the caller builds and emits its answer.
std::string configured_level(runtime::RuntimeState& state) {
  std::shared_lock lock(state.network_log_level.mutex);
  return state.network_log_level.value;
}

}  // namespace

void emit_ingress_lines(runtime::RuntimeState& state, std::span<const rns::transport::InterfaceStatRpcEntry> rows) {
  for (const auto& row : rows) {
    // The two checks are independent: a row with a burst and 3 held announces gives two events,
    // the burst first.
    if (row.burst_active) {
      runtime::emit_network_event(state, "announce", row.name + " ingress burst active; passive announces may be held",
                                  row.name, "standard");
    }
    if (row.held_announces > 0) {
      const std::string plural = row.held_announces == 1 ? "" : "s";
      runtime::emit_network_event(state, "announce",
                                  row.name + " holding " + std::to_string(row.held_announces) + " passive announce" +
                                      plural + " during ingress burst",
                                  row.name, "standard");
    }
  }
}

asio::awaitable<std::expected<nlohmann::json, AppError>> set_network_log_level(CommandContext context,
                                                                               std::string level) {
  auto& state = *context.state;
  // Spaces in front count towards the cut: 14 of them before "essential" leave only "es", which is
  // refused below.
  std::string accepted = runtime::truncate_trimmed(level, kLevelChars);
  if (!known_level(accepted)) co_return std::unexpected(app_error_bad_request("Invalid log level"));
  runtime::set_network_log_level(state, accepted);
  BASE_LOG(debug, kNetworkLogTarget, "Network log level set to: " + accepted);
  // Moves the text away, so it has to follow the setter and the log line that still read it.
  nlohmann::json result{{"level", std::move(accepted)}, {"restart_required", false}};
  state.emitter->emit("network_log_level_changed", result);
  co_return result;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> enable_network_log(CommandContext context,
                                                                            NetworkLogArgs args) {
  auto state = context.state;
  const bool enabled = args.enabled.value_or(false);
  runtime::enable_network_log(*state, enabled);
  // Set before the statistics are fetched, so that the ingress lines are already judged by the new
  // level.
  if (args.level && known_level(*args.level)) runtime::set_network_log_level(*state, *args.level);
  BASE_LOG(debug, kNetworkLogTarget, enabled ? "Network logging enabled" : "Network logging disabled");
  if (enabled) {
    auto fetching = fetch_interface_stats(state);
    // Failed statistics only mean no ingress lines; the command still answers with the switch
    // changed.
    if (auto rows = co_await std::move(fetching)) emit_ingress_lines(*state, *rows);
  }
  // The level is read back from the state, because the one in the arguments may be absent or
  // ignored.
  nlohmann::json result{{"level", configured_level(*state)}, {"enabled", enabled}, {"restart_required", false}};
  state->emitter->emit("network_log_level_changed", result);
  co_return result;
}

std::vector<CommandWrapper> network_log_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("set_network_log_level", set_network_log_level, param<std::string>("level")));
  out.push_back(task_command("enable_network_log", enable_network_log, param<NetworkLogArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
