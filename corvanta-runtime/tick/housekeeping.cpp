#include "corvanta-runtime/tick/housekeeping.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/games/delivery_state.hpp"
#include "corvanta-runtime/games/restore.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/outbox.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/persist.hpp"
#include "corvanta-runtime/tick/steps.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/store.hpp"

namespace corvanta::runtime {
namespace {

std::optional<std::string> take_client_msg_id(RuntimeState& state, const std::string& msg_id) {
  std::lock_guard lock(state.client_msg_ids.mutex);
  auto node = state.client_msg_ids.value.extract(msg_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

}  // namespace

std::vector<std::string> take_timed_out_sends(RuntimeState& state, double now) {
  std::vector<std::string> ids;
  std::lock_guard lock(state.sent_awaiting_proof.mutex);
  std::erase_if(state.sent_awaiting_proof.value, [&](const auto& entry) {
    if (now - entry.second <= kDeliveryTimeoutSeconds) return false;
    ids.push_back(entry.first);
    return true;
  });
  return ids;
}

asio::awaitable<void> fail_timed_out_deliveries(std::shared_ptr<RuntimeState> state) {
  std::vector<std::string> ids = take_timed_out_sends(*state, state->clock->now_timestamp());
  if (ids.empty()) co_return;
  auto active = co_await active_identity_hashes_async(state);
  const std::string identity = active ? active->identity_hash : std::string();
  auto pool = state->db;
  auto work = [pool, ids, identity, outbox = outbox_dir_of(state->app_dir, identity)] {
    auto methods = mark_timed_out_sends_failed(*pool, ids, identity);
    if (!identity.empty()) {
      for (const auto& id : ids) drop_from_outbox(outbox, id);
    }
    return methods;
  };
  auto methods = co_await db::run_db_task(state->blocking, std::move(work));
  if (!methods) co_return;
  const std::string text = "Message delivery timed out after 180s";
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::optional<std::string> method = i < methods->size() ? (*methods)[i] : std::nullopt;
    state->emitter->emit("lxmf_step", nlohmann::json{{"step", "failed"},
                                                     {"msg_id", ids[i]},
                                                     {"client_msg_id", text_or_null(take_client_msg_id(*state, ids[i]))},
                                                     {"reason", "timeout"},
                                                     {"method", text_or_null(method)}});
    BASE_LOG(debug, kRuntimeLogTarget, "Message timed out after 180s", {"msg_id", ids[i]});
    forget_reported_step(*state, ids[i]);
    if (state->network_log_enabled.load()) emit_network_event(*state, "error", text, ids[i], "essential");
    auto game = report_game_delivery_step(state, ids[i], "failed");
    co_await std::move(game);
  }
}

namespace {

asio::awaitable<void> remove_expired_received_challenges(std::shared_ptr<RuntimeState> state) {
  auto work = [router = state->game_router, pool = state->db, now = state->clock->now_timestamp()] {
    return remove_unanswered_challenges(*router, *pool, now);
  };
  auto removed = co_await db::run_db_task(state->blocking, std::move(work));
  if (!removed) co_return;
  for (const auto& challenge : *removed) {
    state->emitter->emit("game_session_deleted", {{"session_id", challenge.session_id}});
  }
  if (!removed->empty()) {
    BASE_LOG(info, kRuntimeLogTarget, "unanswered game challenges expired and removed", {"sessions", removed->size()});
  }
}

}  // namespace

asio::awaitable<void> expire_stale_game_challenges(std::shared_ptr<RuntimeState> state) {
  auto removing = remove_expired_received_challenges(state);
  co_await std::move(removing);
  auto pool = state->db;
  const double now = state->clock->now_timestamp();
  auto work = [pool, now] { return load_stale_pending_game_sessions(*pool, now); };
  auto stale = co_await db::run_db_task(state->blocking, std::move(work));
  if (!stale) co_return;
  for (auto& session : *stale) {
    auto update = update_game_session_delivery_state(state, session.session_id, session.identity_id,
                                                     session.contact_hash, "undelivered");
    co_await std::move(update);
    BASE_LOG(info, kRuntimeLogTarget, "KIBU session timed out without delivery proof — marked undelivered",
             {"session_id", session.session_id});
  }
}

void prune_delivery_tracking(RuntimeState& state, double now) {
  const double cutoff = now - kTrackingCutoffSeconds;
  {
    std::lock_guard lock(state.sent_awaiting_proof.mutex);
    auto& sent = state.sent_awaiting_proof.value;
    if (sent.size() > kSentTrackingPruneAbove) {
      std::erase_if(sent, [cutoff](const auto& entry) { return entry.second <= cutoff; });
    }
  }
  {
    std::lock_guard lock(state.client_msg_ids.mutex);
    if (state.client_msg_ids.value.size() > kClientIdsClearAbove) state.client_msg_ids.value.clear();
  }
  std::lock_guard lock(state.pending_game_actions.mutex);
  std::erase_if(state.pending_game_actions.value,
                [cutoff](const auto& entry) { return entry.second.queued_at <= cutoff; });
}

asio::awaitable<void> run_delivery_housekeeping(std::shared_ptr<RuntimeState> state) {
  // The Offline Inbox relay health check and the static-relay preference come first here, with
  // the Offline Inbox bookkeeping.
  auto timeouts = fail_timed_out_deliveries(state);
  co_await std::move(timeouts);
  auto challenges = expire_stale_game_challenges(state);
  co_await std::move(challenges);
  prune_delivery_tracking(*state, state->clock->now_timestamp());
}

void prune_hosted_propagation_node(lxmf::SharedPropagationNode& hosted) {
  std::lock_guard lock(hosted.mutex);
  lxmf::PropagationNode& node = hosted.node;
  lxmf::prune_propagation_node(node);
  const double now = node.clock->now_timestamp();
  std::erase_if(node.offer_throttle,
                [now](const auto& entry) { return now - entry.second >= lxmf::kOfferThrottleSeconds; });
}

}  // namespace corvanta::runtime
