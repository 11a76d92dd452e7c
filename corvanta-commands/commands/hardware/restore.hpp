#pragma once
// An identity made usable on this computer without new keys: restored onto a security key
// from its 12-word phrase (the same phrase gives the same identity), or adopted from the keys
// a key already holds. The record and row are stored and the row made active; the running
// runtime is left alone.
//
//   co_await hw_restore(context, phrase, "123456", std::nullopt, "Work", true);   // {"hash", "lxmf_hash"}
//   co_await hw_import_existing(context, "Work");

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// The phrase is checked on the key's job, after the PIN was brought to `pin`: a retry after a
// mistyped phrase passes that PIN as the current one.
asio::awaitable<std::expected<nlohmann::json, AppError>> hw_restore(CommandContext context, std::string phrase,
                                                                    std::string pin,
                                                                    std::optional<std::string> current_pin,
                                                                    std::string nickname, bool force);

// Reads the public keys of 9A and 9D; the PIN is neither checked nor changed.
asio::awaitable<std::expected<nlohmann::json, AppError>> hw_import_existing(CommandContext context,
                                                                            std::string nickname);

}  // namespace corvanta::commands
