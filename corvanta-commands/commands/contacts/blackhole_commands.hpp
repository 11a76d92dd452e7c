#pragma once
// The transport's blackhole table for the page: read it, drop the entries the node set by
// itself, drop the manual ones whose identity the node never heard. None reports an error: a
// node that does not answer reads as an empty table and as nothing removed.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// {"entries": the table}.
asio::awaitable<std::expected<nlohmann::json, AppError>> get_blackhole(CommandContext context);
// {"cleared": n}; "blackhole_update" before the answer when n > 0.
asio::awaitable<std::expected<nlohmann::json, AppError>> clear_system_blackholes(CommandContext context);
// {"purged": n}; "blackhole_update" before the answer when n > 0.
asio::awaitable<std::expected<nlohmann::json, AppError>> purge_unverified_blackholes(CommandContext context);

}  // namespace corvanta::commands
