#pragma once
// What a hash a person enters names, before a conversation or contact is made with it: the
// LXMF address itself, an identity (whose LXMF address follows from its hash alone), or a hash
// this node has never met, which the window then asks about.
//
//   api_resolve_address {"hash": "..."} -> {"kind": "identity", "address": "<its LXMF address>", ...}

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::commands {

// The LXMF address of the identity with the 32-digit hash `identity_hex`.
std::string lxmf_address_of_identity(std::string_view identity_hex);

// The answer for a normalised hash from what the node knows of it: "kind" ("address",
// "identity" or "unknown"), "address" (the address to use; the hash itself unless it names an
// identity) and, for a 32-digit hash, "identity_address" (the address it has as an identity).
nlohmann::json resolved_address(const std::string& hash, bool known_as_address, bool known_as_identity);

asio::awaitable<std::expected<nlohmann::json, AppError>> api_resolve_address(CommandContext context,
                                                                             std::string hash);

}  // namespace corvanta::commands
