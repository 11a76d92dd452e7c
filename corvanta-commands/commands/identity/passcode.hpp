#pragma once
// The passcode protection of a software identity's folder: sealing its key and recovery phrase
// into `identity.enc` (or changing that vault's passcode), opening it back into the plain files,
// and revealing the phrase. Files only: the running runtime and the database are not touched.
//
//   co_await set_identity_passcode(context, {.hash = h, .passcode = "123456"});   // {"ok": true}

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "corvanta-runtime/vault/vault_error.hpp"

namespace corvanta::commands {

struct SetPasscodeArgs {
  std::string hash;
  std::string passcode;
  std::optional<std::string> current;
  static constexpr auto kRecord =
      record<SetPasscodeArgs>("SetPasscodeArgs", field("hash", &SetPasscodeArgs::hash),
                              field("passcode", &SetPasscodeArgs::passcode), field("current", &SetPasscodeArgs::current));
};

struct RemovePasscodeArgs {
  std::string hash;
  std::string passcode;
  static constexpr auto kRecord = record<RemovePasscodeArgs>(
      "RemovePasscodeArgs", field("hash", &RemovePasscodeArgs::hash), field("passcode", &RemovePasscodeArgs::passcode));
};

struct RevealMnemonicArgs {
  std::string hash;
  std::optional<std::string> passcode;
  static constexpr auto kRecord = record<RevealMnemonicArgs>(
      "RevealMnemonicArgs", field("hash", &RevealMnemonicArgs::hash), field("passcode", &RevealMnemonicArgs::passcode));
};

// Seals a key and phrase under a passcode; runtime::create_vault unless a test gives its own.
using VaultMaker = std::function<std::expected<runtime::EncryptedVault, runtime::VaultError>(
    std::string_view passcode, std::span<const uint8_t, 64> private_key, std::optional<std::string_view> phrase)>;

// Held across every passcode change of an identity folder, so that they take turns.
std::mutex& protection_change_mutex();

// Blocking. Protects the plain identity in `dir` with `passcode`, or re-seals its vault opened
// with `current`. The new vault replaces the old only once it opens to the same key and phrase;
// the plain files go after that.
std::expected<void, runtime::VaultError> protect_identity_folder(const std::filesystem::path& dir,
                                                                 std::string_view passcode,
                                                                 std::optional<std::string_view> current,
                                                                 const VaultMaker& make = {});
// Blocking. Writes the vault's key and phrase back as `identity` and `identity.seed`, checks
// the key file reads back, then removes the vault.
std::expected<void, runtime::VaultError> unprotect_identity_folder(const std::filesystem::path& dir,
                                                                   std::string_view passcode);

asio::awaitable<std::expected<nlohmann::json, AppError>> set_identity_passcode(CommandContext context,
                                                                               SetPasscodeArgs args);
asio::awaitable<std::expected<nlohmann::json, AppError>> remove_identity_passcode(CommandContext context,
                                                                                  RemovePasscodeArgs args);
asio::awaitable<std::expected<nlohmann::json, AppError>> reveal_identity_mnemonic(CommandContext context,
                                                                                  RevealMnemonicArgs args);

// set_identity_passcode, remove_identity_passcode, reveal_identity_mnemonic.
std::vector<CommandWrapper> identity_passcode_commands();

}  // namespace corvanta::commands
