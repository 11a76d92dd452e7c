#pragma once
// The texts an identity presents itself by: the active identity's status text and display name
// (in the running LXMF manager, the database and a fresh announce) and any stored identity's
// nickname and display name (database only).
//
//   auto set = co_await set_identity_status(context, "Away");   // {"status": "Away"}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

struct DisplayNameArgs {
  std::optional<std::string> display_name;
  static constexpr auto kRecord =
      record<DisplayNameArgs>("DisplayNameArgs", field("display_name", &DisplayNameArgs::display_name));
};

struct UpdateIdentityArgs {
  std::optional<std::string> nickname;
  std::optional<std::string> display_name;
  static constexpr auto kRecord =
      record<UpdateIdentityArgs>("UpdateIdentityArgs", field("nickname", &UpdateIdentityArgs::nickname),
                                 field("display_name", &UpdateIdentityArgs::display_name));
};

// With a manager: emits "lxmf_identity" and announces (skipped while no interface is online).
asio::awaitable<std::expected<nlohmann::json, AppError>> set_identity_status(CommandContext context,
                                                                             std::string status);
// With a manager: announces; no event. {"display_name": cleaned}
asio::awaitable<std::expected<nlohmann::json, AppError>> api_set_display_name(CommandContext context,
                                                                              DisplayNameArgs args);
// Stores the given names of the identity `hash_hex`; null, also for an unknown identity.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_update_identity(CommandContext context,
                                                                             std::string hash_hex,
                                                                             UpdateIdentityArgs args);

// set_identity_status, api_set_display_name, api_update_identity.
std::vector<CommandWrapper> identity_name_commands();

}  // namespace corvanta::commands
