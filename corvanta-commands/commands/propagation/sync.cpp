#include "corvanta-commands/commands/propagation/sync.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "corvanta-commands/app_error.hpp"
#include "corvanta-runtime/propagation/choice.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"
#include "corvanta-runtime/propagation/probes.hpp"
#include "corvanta-runtime/propagation/status.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/client.hpp"

namespace corvanta::commands {
namespace {

namespace rt = runtime;
using StatePtr = std::shared_ptr<rt::RuntimeState>;

nlohmann::json sync_result(bool ok, bool started, const std::string& message) {
  nlohmann::json out = {{"ok", ok}, {"success", ok}, {"started", started}, {"downloaded", 0}, {"message", message}};
  if (!ok) out["error"] = message;
  return out;
}

bool transfer_running(lxmf::DownloadStep step) {
  const auto value = static_cast<uint8_t>(step);
  return value >= 1 && value <= 5;
}

struct LastTransfer {
  lxmf::DownloadStep step = lxmf::DownloadStep::Idle;
  std::optional<base::MonoInstant> started_at;
};

std::optional<LastTransfer> last_transfer(rt::RuntimeState& state) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value || !state.lxmf.value->propagation_client) return std::nullopt;
  const auto& client = *state.lxmf.value->propagation_client;
  return LastTransfer{client.download_step, client.started_at};
}

// A failed download counts against the automatic relay; at the third within 30 minutes the
// relay leaves the choice.
asio::awaitable<void> count_failed_transfer(StatePtr state, LastTransfer transfer) {
  auto loading = rt::load_propagation_settings(state);
  const rt::PropagationSettings settings = co_await std::move(loading);
  if (settings.mode.mode != rt::PropagationMode::Auto) co_return;
  const auto node = rt::applied_relay(*state);
  if (!node) co_return;
  const bool reached = rt::count_relay_sync_failure(*state, *node, transfer.started_at);
  auto path = rt::request_relay_path(state, *node);
  co_await std::move(path);
  if (!reached) co_return;

  rt::record_propagation_failure(*state, *node, "sync_failure_threshold");
  BASE_LOG(warn, rt::kPropagationLogTarget, kSyncFailureThresholdText, {"node", base::to_hex(*node)});
  std::optional<base::Hash16> next;
  if (!rt::auto_relay_change_deferred(*state, std::nullopt)) {
    next = rt::choose_auto_propagation_node(*state, settings.mode.favor_static);
    if (next && (*next == *node || rt::auto_relay_change_deferred(*state, next))) next.reset();
  }
  if (next) {
    auto selection = rt::apply_auto_propagation_selection(state, *next);
    co_await std::move(selection);
  } else {
    auto publish = rt::emit_propagation_update(state);
    co_await std::move(publish);
  }
}

// The answer, and the download started when the node is ready; one hold of the manager lock,
// so that of two checks at once only the first starts.
nlohmann::json start_if_ready(rt::RuntimeState& state, rt::RelayReadiness readiness) {
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return sync_result(false, false, "LXMF not initialized");
  auto& client = state.lxmf.value->propagation_client;
  if (!client) return sync_result(false, false, "No Offline Inbox node configured");
  if (transfer_running(client->download_step)) {
    return sync_result(true, false, std::string("Offline Inbox check already in progress: ") +
                                        rt::download_step_name(client->download_step));
  }
  if (readiness != rt::RelayReadiness::Ready) return sync_result(true, false, "Offline Inbox path requested");
  lxmf::start_propagation_download(*client);
  return sync_result(true, true, "Offline Inbox check started");
}

}  // namespace

asio::awaitable<nlohmann::json> sync_propagation(CommandContext context) {
  const StatePtr state = context.state;
  auto loading = rt::load_propagation_settings(state);
  const rt::PropagationSettings settings = co_await std::move(loading);
  if (settings.mode.mode == rt::PropagationMode::Off) {
    nlohmann::json off = sync_result(false, false, "Offline Inbox is off");
    state->emitter->emit("propagation_sync_result", off);
    co_return off;
  }
  if (const auto last = last_transfer(*state); last && last->step == lxmf::DownloadStep::Failed) {
    auto counting = count_failed_transfer(state, *last);
    co_await std::move(counting);
  }
  auto readying = rt::ensure_propagation_relay_ready(state);
  const rt::RelayReadiness readiness = co_await std::move(readying);
  nlohmann::json result = start_if_ready(*state, readiness);
  state->emitter->emit("propagation_sync_result", result);
  auto publish = rt::emit_propagation_update(state);
  co_await std::move(publish);
  co_return result;
}

asio::awaitable<nlohmann::json> refresh_propagation_nodes(CommandContext context) {
  auto refresh = rt::run_propagation_refresh(context.state, false);
  const rt::RefreshOutcome outcome = co_await std::move(refresh);
  switch (outcome.kind) {
    case rt::RefreshOutcome::Kind::Sent: co_return nlohmann::json{{"kind", "sent"}, {"count", outcome.count}};
    case rt::RefreshOutcome::Kind::Throttled: co_return nlohmann::json{{"kind", "throttled"}};
    case rt::RefreshOutcome::Kind::Offline: break;
  }
  co_return nlohmann::json{{"kind", "offline"}};
}

std::vector<CommandWrapper> propagation_sync_commands() {
  using Result = std::expected<nlohmann::json, AppError>;
  std::vector<CommandWrapper> out;
  out.push_back(task_command("sync_propagation", [](CommandContext context) -> asio::awaitable<Result> {
    auto sync = sync_propagation(std::move(context));
    co_return co_await std::move(sync);
  }));
  out.push_back(task_command("refresh_propagation_nodes", [](CommandContext context) -> asio::awaitable<Result> {
    auto refresh = refresh_propagation_nodes(std::move(context));
    co_return co_await std::move(refresh);
  }));
  return out;
}

}  // namespace corvanta::commands
