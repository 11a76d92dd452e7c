/*
 * Puts a new identity on a security key by one of two runtime flows. Both commands pass their
 * arguments and a flow to provision_on_key, which checks them, runs the flow as a card job and
 * turns the result into JSON. The PINs are moved along from command to job, and the job wipes the
 * ones it holds.
 */
#include "corvanta-commands/commands/hardware/provision.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/hardware/hardware_args.hpp"
#include "corvanta-runtime/hardware/flows.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

using ProvisionFlow = std::expected<runtime::ProvisionedIdentity, std::string> (*)(const runtime::HardwareFlowEnv&,
                                                                                    const runtime::ProvisionArgs&);

// The flow is a plain function pointer, so the job can copy it freely; it is the only thing in
// which the two commands differ here.
asio::awaitable<std::expected<nlohmann::json, AppError>> provision_on_key(CommandContext context, ProvisionFlow flow,
                                                                          std::string pin,
                                                                          std::optional<std::string> current_pin,
                                                                          std::string nickname, bool force) {
  auto cleaned = provisioning_nickname(pin, current_pin, nickname);
  if (!cleaned) {
    // No job will take the PINs over after a refusal, so they are wiped here.
    base::secure_zero(pin);
    if (current_pin) base::secure_zero(*current_pin);
    co_return std::unexpected(std::move(cleaned.error()));
  }
  auto state = context.state;
  // From here `pin` is args.new_pin, and the nickname is the cleaned form, not the text the caller
  // sent.
  runtime::ProvisionArgs args{std::move(*cleaned), std::move(pin), std::move(current_pin), force};
  // Mutable so that the job can wipe its own arguments.
  auto job = [place = card_job_place(*state), flow, args = std::move(args)]() mutable {
    auto made = flow(place.env(), args);
    // Runs after the flow, which reads the PINs, and before the result is looked at, so a failed
    // flow is followed by the wipe too.
    base::secure_zero(args.new_pin);
    if (args.current_pin) base::secure_zero(*args.current_pin);
    return made;
  };
  auto pending = run_card_job(state, "provision", std::move(job));
  auto made = co_await std::move(pending);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // The "mnemonic" key appears only if the flow returned a recovery phrase.
  co_return hw_identity_result(*made);
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_provision_hardware_only(
    CommandContext context, std::string pin, std::optional<std::string> current_pin, std::string nickname,
    bool force) {
  auto pending = provision_on_key(std::move(context), runtime::hw_provision_hardware_only, std::move(pin),
                                  std::move(current_pin), std::move(nickname), force);
  co_return co_await std::move(pending);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_provision_recoverable(
    CommandContext context, std::string pin, std::optional<std::string> current_pin, std::string nickname,
    bool force) {
  auto pending = provision_on_key(std::move(context), runtime::hw_provision_recoverable, std::move(pin),
                                  std::move(current_pin), std::move(nickname), force);
  co_return co_await std::move(pending);
}

}  // namespace corvanta::commands
