#pragma once
// The TCP hosts the user connected to, offered again as quick connections: the ten most
// recently used, and the removal of one. Neither command reports database trouble: it gives an
// empty list or nothing.
//
//   auto rows = co_await api_connection_history(ctx);   // [{"host": ..., "id": 3, ...}, ...]

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

inline constexpr int64_t kConnectionHistoryLimit = 10;

asio::awaitable<std::expected<nlohmann::json, AppError>> api_connection_history(CommandContext context);
// Answers null whether or not a row had that id.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_delete_connection_history(CommandContext context,
                                                                                       int64_t id);

std::vector<CommandWrapper> connection_history_commands();

}  // namespace corvanta::commands
