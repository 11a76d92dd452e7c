#pragma once
// The switch and the level of the interface's live network log. Both live only in the runtime
// state; switching the log on reports at once which interfaces hold announces back in an
// ingress burst, so that the view does not open empty during one.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

struct NetworkLogArgs {
  std::optional<bool> enabled;  // absent: off
  std::optional<std::string> level;
  static constexpr auto kRecord = record<NetworkLogArgs>("NetworkLogArgs", field("enabled", &NetworkLogArgs::enabled),
                                                         field("level", &NetworkLogArgs::level));
};

// The "standard" network events of the rows in a burst or holding announces, in row order.
void emit_ingress_lines(runtime::RuntimeState& state, std::span<const rns::transport::InterfaceStatRpcEntry> rows);

// {"level", "restart_required": false}, also emitted as "network_log_level_changed".
asio::awaitable<std::expected<nlohmann::json, AppError>> set_network_log_level(CommandContext context,
                                                                               std::string level);
// {"enabled", "level", "restart_required": false}, also emitted as "network_log_level_changed".
asio::awaitable<std::expected<nlohmann::json, AppError>> enable_network_log(CommandContext context,
                                                                            NetworkLogArgs args);

// set_network_log_level, enable_network_log.
std::vector<CommandWrapper> network_log_commands();

}  // namespace corvanta::commands
