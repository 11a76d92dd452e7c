#pragma once
// Moving the runtime onto another stored identity: one transition under the identity lifecycle
// lock that stops the runtime, marks the target active, starts again and checks what loaded,
// falling back to the previous identity when the target did not.
//
//   auto switched = co_await run_identity_activation(state, hash);
//   // {"display_name", "generation", "hash", "lxmf_hash", "status"}, {"hash", "locked": true},
//   // or the four-key answer of an identity already running

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr const char* kTargetNotLoadedMessage =
    "Couldn't load this identity's key. If it's a hardware (YubiKey) identity, the key may be unplugged or was "
    "re-provisioned.";

// What starts the runtime after a switch; runtime::start_runtime unless a test puts its own.
using RuntimeStarter =
    std::function<asio::awaitable<void>(std::filesystem::path data_dir, std::shared_ptr<runtime::RuntimeState> state)>;

// `hash` checked by the caller. Emits "identity_switching" before the stop and
// "identity_switched" once the target runs or waits for its secret.
asio::awaitable<std::expected<nlohmann::json, AppError>> run_identity_activation(
    std::shared_ptr<runtime::RuntimeState> state, std::string hash, RuntimeStarter start = {});

// `hashHex` as given: "Invalid hash" unless 16 to 128 hexadecimal digits.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_activate_identity(CommandContext context,
                                                                               std::string hash_hex);
// `hash` cut to 128 characters and trimmed first: "Invalid identity hash".
asio::awaitable<std::expected<nlohmann::json, AppError>> switch_identity(CommandContext context, std::string hash);

// api_activate_identity, switch_identity.
std::vector<CommandWrapper> identity_activation_commands();

}  // namespace corvanta::commands
