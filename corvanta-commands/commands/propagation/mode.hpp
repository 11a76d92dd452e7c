#pragma once
// The Offline Inbox choice of the active identity: no inbox, one chosen automatically, or a
// node of the user's own. Each change is stored in the identity's row first and applied to the
// running LXMF layer second; it ends with "propagation_update" and answers the same status.
//
//   auto status = co_await set_propagation_mode(ctx, " manual ", std::nullopt);
//   if (!status) ...   // "bad_request", "database_unavailable" or "internal_error"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kModeRefusedText = "mode must be off | auto | manual";
inline constexpr std::string_view kNodeHashRefusedText = "Offline Inbox node hash must be 32 hex characters";

using StatusResult = std::expected<nlohmann::json, AppError>;

// The Offline Inbox status payload; changes nothing.
asio::awaitable<StatusResult> get_propagation_status(CommandContext context);
// `mode` trimmed must be "off", "auto" or "manual"; `favor_static` also stores the automatic
// choice's preference for the built-in nodes.
asio::awaitable<StatusResult> set_propagation_mode(CommandContext context, std::string mode,
                                                   std::optional<bool> favor_static);
// "auto" for true, "off" for false.
asio::awaitable<StatusResult> enable_propagation(CommandContext context, bool enabled);
// Stores the manual node (32 hex digits, kept in lower case; "" for none), used at once in
// Manual mode and kept for it otherwise.
asio::awaitable<StatusResult> set_propagation_node(CommandContext context, std::string hash);

// get_propagation_status, set_propagation_mode, enable_propagation, set_propagation_node.
std::vector<CommandWrapper> propagation_mode_commands();
// Every Offline Inbox, stamp and hosting command: the above, the sync and refresh, and the
// stamp and hosting settings.
std::vector<CommandWrapper> propagation_commands();

}  // namespace corvanta::commands
