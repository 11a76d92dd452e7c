#pragma once
// What the security-key commands share: the PIN and hash checks made before any card or file
// is touched, the job runner that puts a card flow on the blocking pool, and the identity
// result of provisioning, restore and import.
//
//   if (!is_security_key_pin(pin)) co_return std::unexpected(app_error_bad_request(kPinLengthMessage));
//   auto made = co_await run_card_job(state, "provision", [env = flow_env(*state)] { ... });

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/hardware/flows.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

inline constexpr std::string_view kPinLengthMessage = "PIN must be 6-8 characters";
inline constexpr std::string_view kNotHardwareIdentity = "Identity is not a hardware key identity";

// A security-key PIN is 6 to 8 bytes; its characters are the key's business.
bool is_security_key_pin(std::string_view pin);

// 16 to 128 hexadecimal digits of either case, folded to lower case: rows and folders name
// identities in lower case. Nothing for any other text.
std::optional<std::string> security_key_identity_hash(std::string_view text);

// The checks of provisioning and restore, in their order: `pin`, `current_pin` when given, then
// the nickname, whose cleaned form is returned.
std::expected<std::string, AppError> provisioning_nickname(std::string_view pin,
                                                           const std::optional<std::string>& current_pin,
                                                           std::string_view nickname);

// {"hash", "lxmf_hash"} and, when the identity came with a new phrase, "mnemonic".
nlohmann::json hw_identity_result(const runtime::ProvisionedIdentity& made);

// What a card job needs of the state, copied so that the job owns it.
struct CardJobPlace {
  std::filesystem::path app_dir;
  std::shared_ptr<db::DbPool> db;

  runtime::HardwareFlowEnv env() const { return {app_dir, *db}; }
};

inline CardJobPlace card_job_place(const runtime::RuntimeState& state) { return {state.app_dir, state.db}; }

// A card flow on the blocking pool: its failure text is answered "bad_request", a job that
// ends abnormally "internal_error" "<label> task panicked".
template <typename F>
asio::awaitable<std::expected<typename std::invoke_result_t<F&>::value_type, AppError>> run_card_job(
    std::shared_ptr<runtime::RuntimeState> state, std::string label, F job) {
  using Value = typename std::invoke_result_t<F&>::value_type;
  auto pending = run_blocking_step(state->blocking, std::move(label), std::move(job));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!*outcome) co_return std::unexpected(app_error_bad_request(outcome->error()));
  if constexpr (std::is_void_v<Value>) {
    co_return std::expected<void, AppError>();
  } else {
    co_return std::move(**outcome);
  }
}

}  // namespace corvanta::commands
