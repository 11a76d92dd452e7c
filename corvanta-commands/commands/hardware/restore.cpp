/*
 * Brings a security-key identity onto this computer by running a card job, either from a phrase or
 * from keys already there. Both coroutines check their arguments first, put a card_job_place and
 * the checked values into a job, await it through run_card_job and turn the result into the answer
 * with hw_identity_result. Refused arguments end the command before any job is made.
 */
#include "corvanta-commands/commands/hardware/restore.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/hardware/hardware_args.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/hardware/flows.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_restore(CommandContext context, std::string phrase,
                                                                    std::string pin,
                                                                    std::optional<std::string> current_pin,
                                                                    std::string nickname, bool force) {
  auto cleaned = provisioning_nickname(pin, current_pin, nickname);
  // The job wipes the secrets after its work, but a refusal returns before the job exists, so the
  // phrase and both PINs are wiped at this point instead.
  if (!cleaned) {
    base::secure_zero(phrase);
    base::secure_zero(pin);
    if (current_pin) base::secure_zero(*current_pin);
    co_return std::unexpected(std::move(cleaned.error()));
  }
  auto state = context.state;
  runtime::ProvisionArgs args{std::move(*cleaned), std::move(pin), std::move(current_pin), force};
  // The lambda is mutable so that it can wipe its own captures. The wipe has to follow the runtime
  // call, which still reads them, and it runs whether that call returned an identity or an error.
  auto job = [place = card_job_place(*state), phrase = std::move(phrase), args = std::move(args)]() mutable {
    auto made = runtime::hw_restore(place.env(), phrase, args);
    base::secure_zero(phrase);
    base::secure_zero(args.new_pin);
    if (args.current_pin) base::secure_zero(*args.current_pin);
    return made;
  };
  auto pending = run_card_job(state, "restore", std::move(job));
  auto made = co_await std::move(pending);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return hw_identity_result(*made);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> hw_import_existing(CommandContext context,
                                                                            std::string nickname) {
  auto cleaned = runtime::sanitize_display_name(nickname);
  if (!cleaned) co_return std::unexpected(app_error_bad_request(cleaned.error()));
  auto state = context.state;
  auto job = [place = card_job_place(*state), nickname = std::move(*cleaned)] {
    return runtime::hw_import_existing(place.env(), nickname);
  };
  auto pending = run_card_job(state, "import", std::move(job));
  auto made = co_await std::move(pending);
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return hw_identity_result(*made);
}

}  // namespace corvanta::commands
