#pragma once
// The catalogue the LoRa dialog fills its region and preset choices from, with the limits it
// checks custom radio values against.
//
//   auto catalog = rnode_preset_catalog();   // {"default_region": "americas", "regions": [...], ...}

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

nlohmann::json rnode_preset_catalog();

// The command: the catalogue, or "internal_error" "RNode preset catalog error: ..." when the
// value cannot be built.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_rnode_presets(CommandContext context);

std::vector<CommandWrapper> rnode_preset_commands();

}  // namespace corvanta::commands
