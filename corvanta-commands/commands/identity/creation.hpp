#pragma once
// New software identities: from a fresh 12-word phrase, from a phrase the user typed, or from
// key material. Each writes the identity's folder and row and makes it active only when no
// identity is; none touches the running runtime or emits an event.
//
//   auto made = co_await api_create_identity(context, {.nickname = "Work"});   // {..., "mnemonic"}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

struct CreateIdentityArgs {
  std::optional<std::string> nickname;
  static constexpr auto kRecord =
      record<CreateIdentityArgs>("CreateIdentityArgs", field("nickname", &CreateIdentityArgs::nickname));
};

struct RestoreSeedArgs {
  std::string phrase;
  std::optional<std::string> nickname;
  static constexpr auto kRecord = record<RestoreSeedArgs>("RestoreSeedArgs", field("phrase", &RestoreSeedArgs::phrase),
                                                          field("nickname", &RestoreSeedArgs::nickname));
};

// Stores the identity of `material` with the cleaned nickname and a phrase the material carries,
// and activates it when none is active: {"activated", "format", "hash", "lxmf_hash"}. A stored
// identity is "conflict" "Identity already exists"; nothing is rolled back after the store.
asio::awaitable<std::expected<nlohmann::json, AppError>> import_identity_and_activate(
    std::shared_ptr<runtime::RuntimeState> state, std::vector<uint8_t> material, std::optional<std::string> nickname,
    std::optional<std::string> backup_pin);

// As import_identity_and_activate from a fresh phrase, with "mnemonic" added; a refused nickname
// is refused before any phrase is made.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_create_identity(CommandContext context,
                                                                             CreateIdentityArgs args);
// As import_identity_and_activate from the typed phrase, trimmed; its sidecar holds it as typed.
asio::awaitable<std::expected<nlohmann::json, AppError>> restore_seed_identity(CommandContext context,
                                                                               RestoreSeedArgs args);

// api_create_identity, restore_seed_identity.
std::vector<CommandWrapper> identity_creation_commands();

}  // namespace corvanta::commands
