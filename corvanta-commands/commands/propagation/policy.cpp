#include "corvanta-commands/commands/propagation/policy.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/blocking_pool.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/node.hpp"

namespace corvanta::commands {
namespace {

namespace rt = runtime;
using StatePtr = std::shared_ptr<rt::RuntimeState>;
using Result = std::expected<nlohmann::json, AppError>;

// Stores both keys in order; the first failure's text.
std::expected<void, std::string> store_pair(db::DbPool& pool, std::string_view flag_key, bool flag,
                                            std::string_view cost_key, uint8_t cost) {
  if (auto stored = db::set_setting(pool, flag_key, flag ? "1" : "0"); !stored) return stored;
  return db::set_setting(pool, cost_key, std::to_string(cost));
}

// "Failed to save <what>: <error>" when the settings were not stored.
asio::awaitable<std::expected<void, AppError>> store_settings(StatePtr state, std::string command, std::string what,
                                                              std::string flag_key, bool flag, std::string cost_key,
                                                              uint8_t cost) {
  auto work = [pool = state->db, flag_key, flag, cost_key, cost] {
    return store_pair(*pool, flag_key, flag, cost_key, cost);
  };
  auto writing = run_db_step(state->blocking, std::move(command), std::move(work));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error());
  if (!*written) co_return std::unexpected(AppError{"database_unavailable", "Failed to save " + what + ": " + written->error()});
  co_return std::expected<void, AppError>{};
}

// Copies the policy into the router, on the blocking pool: a tick may hold the manager.
asio::awaitable<void> copy_policy_to_router(StatePtr state) {
  auto copy = [state] {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) rt::copy_lxmf_policy_flags(*state, *state->lxmf.value);
  };
  auto copying = base::run_blocking(state->blocking, std::move(copy));
  (void)co_await std::move(copying);
}

void set_hosted_node_cost(rt::RuntimeState& state, uint8_t cost) {
  std::shared_ptr<lxmf::SharedPropagationNode> hosted;
  {
    std::lock_guard lock(state.propagation_node.mutex);
    hosted = state.propagation_node.value;
  }
  if (!hosted) return;
  std::lock_guard lock(hosted->mutex);
  hosted->node.config.stamp_cost = cost;
}

asio::awaitable<void> announce_if_online(StatePtr state) {
  auto announcing = rt::send_announces(state, true);
  (void)co_await std::move(announcing);
}

asio::awaitable<Result> publish_status(StatePtr state) {
  auto building = rt::propagation_status_payload(state);
  nlohmann::json payload = co_await std::move(building);
  state->emitter->emit("propagation_update", payload);
  co_return payload;
}

}  // namespace

asio::awaitable<Result> set_stamp_settings(CommandContext context, StampSettingsArgs args) {
  if (args.required_cost && *args.required_cost > kMaxStampCost) {
    co_return std::unexpected(app_error_bad_request(kStampCostRefusedText));
  }
  const uint8_t cost = args.required_cost.value_or(args.enforce ? kDefaultRequiredStampCost : 0);
  const StatePtr state = context.state;
  // Stored first: a policy the next start would not bring back is refused, not applied.
  auto storing = store_settings(state, "set_stamp_settings", "stamp settings", "enforce_stamps", args.enforce,
                                "required_stamp_cost", cost);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(stored.error());
  state->enforce_stamps.store(args.enforce, std::memory_order_relaxed);
  state->required_stamp_cost.store(cost, std::memory_order_relaxed);
  auto copying = copy_policy_to_router(state);
  co_await std::move(copying);
  auto announcing = announce_if_online(state);
  co_await std::move(announcing);
  auto status = publish_status(state);
  co_return co_await std::move(status);
}

asio::awaitable<Result> set_propagation_hosting(CommandContext context, PropagationHostingArgs args) {
  const StatePtr state = context.state;
  const uint8_t cost = args.stamp_cost.value_or(state->propagation_stamp_cost.load(std::memory_order_relaxed));
  if (cost > kMaxStampCost) co_return std::unexpected(app_error_bad_request(kStampCostRefusedText));
  auto storing = store_settings(state, "set_propagation_hosting", "hosting settings",
                                "propagation_node_hosting_enabled", args.enabled, "propagation_node_stamp_cost", cost);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(stored.error());
  state->propagation_hosting_enabled.store(args.enabled, std::memory_order_relaxed);
  state->propagation_stamp_cost.store(cost, std::memory_order_relaxed);
  auto copying = copy_policy_to_router(state);
  co_await std::move(copying);
  set_hosted_node_cost(*state, cost);
  // Turning hosting off is not announced.
  if (args.enabled) {
    auto announcing = announce_if_online(state);
    co_await std::move(announcing);
  }
  auto status = publish_status(state);
  co_return co_await std::move(status);
}

std::vector<CommandWrapper> propagation_policy_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("set_stamp_settings", set_stamp_settings, param<StampSettingsArgs>("args")));
  out.push_back(task_command("set_propagation_hosting", set_propagation_hosting, param<PropagationHostingArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
