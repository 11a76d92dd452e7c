#include "corvanta-commands/commands/messaging/cancel.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/messaging/conversations.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/steps.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/router_step.hpp"
#include "rns-protocol/resource_adv.hpp"

namespace corvanta::commands {
namespace {

bool delivery_in_progress(lxmf::DeliveryState state) {
  return state != lxmf::DeliveryState::Idle && state != lxmf::DeliveryState::Complete &&
         state != lxmf::DeliveryState::Rejected && state != lxmf::DeliveryState::Failed;
}

// Stops the delivery carrying the message: the peer is told when a resource was under way; an
// open link goes on with the next message queued for it, a link not yet up is closed.
void stop_current_delivery(lxmf::LinkDeliveryManager& links, const base::Hash16& link_id,
                           lxmf::LinkDeliverySession& session, base::MonoInstant now) {
  if (session.resource) {
    const rns::protocol::ResourceAction cancel =
        rns::protocol::ResourceAction::SendCancel{session.resource->resource_hash, rns::protocol::CancelKind::Icl};
    (void)lxmf::send_delivery_link_packet(link_id, session, links.transport_sender, cancel, now);
  }
  if (session.link.state == rns::link::LinkState::Active) {
    lxmf::reset_session_transfer(session);
    session.message_hash.reset();
    session.prepacked.reset();
    session.state = lxmf::DeliveryState::Idle;
    session.state_since = now;
    (void)lxmf::start_queued_link_delivery(session, now);
    return;
  }
  lxmf::teardown_delivery_link(links.transport_sender, link_id, session.link);
  links.sessions.erase(link_id);
  std::erase_if(links.link_cache, [&](const auto& entry) { return entry.second == link_id; });
}

bool withdraw_from_links(lxmf::LinkDeliveryManager& links, const base::Hash32& hash, base::MonoInstant now) {
  for (auto& [link_id, session] : links.sessions) {
    if (session.message_hash == hash && delivery_in_progress(session.state)) {
      const base::Hash16 id = link_id;  // the entry may go
      stop_current_delivery(links, id, session, now);
      return true;
    }
  }
  for (auto& [link_id, session] : links.sessions) {
    auto queued = std::find_if(session.queue.begin(), session.queue.end(), [&](const lxmf::QueuedLinkDelivery& q) {
      return q.message_hash == hash || q.message.hash == hash;
    });
    if (queued != session.queue.end()) {
      session.queue.erase(queued);
      return true;
    }
  }
  auto& pending = links.backchannel.pending;
  auto waiting = std::find_if(pending.begin(), pending.end(),
                              [&](const lxmf::PendingBackchannelSend& p) { return p.message.hash == hash; });
  if (waiting != pending.end()) {
    pending.erase(waiting);
    return true;
  }
  return false;
}

void mark_message_cancelled(lxmf::LxmfMessage& message) {
  if (message.state == lxmf::kMessageStateOutbound || message.state == lxmf::kMessageStateSending) {
    message.state = lxmf::kMessageStateCancelled;
  }
}

bool withdraw_from_router(lxmf::LxmfRouter& router, const base::Hash32& hash) {
  auto& queue = router.pending_outbound;
  auto queued = std::find_if(queue.begin(), queue.end(), [&](const lxmf::LxmfMessage& m) { return m.hash == hash; });
  if (queued != queue.end()) {
    mark_message_cancelled(*queued);
    queue.erase(queued);
    return true;
  }
  auto awaiting = router.deferred_stamps.find(hash);
  if (awaiting == router.deferred_stamps.end()) return false;
  mark_message_cancelled(awaiting->second);
  router.deferred_stamps.erase(awaiting);
  if (router.stamp_job && !router.stamp_job->propagation && router.stamp_job->message_id == hash) {
    auto search = std::move(router.stamp_job->search);
    router.stamp_job.reset();
    if (search) search->cancel();
  }
  return true;
}

struct CancelIds {
  std::string msg_id;
  std::optional<std::string> client_msg_id;
};

// A message id (64 hex digits, folded to the lower case rows hold) with its client id, or the
// message id a client id was given for; nothing for a client id no send recorded.
std::optional<CancelIds> resolve_ids(runtime::RuntimeState& state, const std::string& text) {
  if (auto msg_id = runtime::user_hash_text(text, 64, 64)) {
    std::lock_guard lock(state.client_msg_ids.mutex);
    auto found = state.client_msg_ids.value.find(*msg_id);
    if (found == state.client_msg_ids.value.end()) return CancelIds{*msg_id, std::nullopt};
    return CancelIds{*msg_id, found->second};
  }
  std::lock_guard lock(state.client_msg_ids.mutex);
  for (const auto& [msg_id, client_id] : state.client_msg_ids.value) {
    if (client_id == text) return CancelIds{msg_id, client_id};
  }
  return std::nullopt;
}

struct CancelRowOutcome {
  bool updated = false;
  std::optional<std::string> method;
};

CancelRowOutcome mark_row_cancelled(db::DbPool& pool, const std::string& msg_id, const std::string& identity_id) {
  CancelRowOutcome outcome;
  if (auto conn = pool.get()) {
    auto stmt = (*conn)->prepare(
        "UPDATE messages SET state = 'cancelled' WHERE id = ?1 AND identity_id = ?2 AND direction = 'outbound' "
        "AND state NOT IN ('delivered', 'propagated', 'failed', 'cancelled', 'rejected')");
    if (stmt && stmt->bind(1, msg_id).bind(2, identity_id).run()) outcome.updated = (*conn)->changes() > 0;
  }
  outcome.method = db::get_delivery_method(pool, msg_id, identity_id);
  return outcome;
}

}  // namespace

bool withdraw_outbound_message(runtime::LxmfManager& manager, const base::Hash32& hash, base::MonoInstant now) {
  runtime::forget_outbound_message(manager, hash);
  bool removed = manager.silent_message_hashes.erase(hash) > 0;
  removed = manager.propagated_in_flight.erase(hash) > 0 || removed;
  if (manager.link_delivery) removed = withdraw_from_links(*manager.link_delivery, hash, now) || removed;
  return withdraw_from_router(manager.router, hash) || removed;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> cancel_lxmf_message(CommandContext context,
                                                                            CancelLxmfMessageArgs args) {
  auto state = context.state;
  const std::string text = runtime::truncate_trimmed(args.msg_id, runtime::kHashArgumentChars);
  const auto ids = resolve_ids(*state, text);
  if (!ids) co_return nlohmann::json{{"ok", true}, {"cancelled", false}, {"msg_id", text}};

  auto withdraw = [state, msg_id = ids->msg_id] {
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) return false;
    const auto bytes = base::from_hex(msg_id);
    if (!bytes || bytes->size() != 32) return false;
    base::Hash32 hash{};
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    return withdraw_outbound_message(*state->lxmf.value, hash, state->clock->now_mono());
  };
  auto removed = co_await run_blocking_step(state->blocking, "cancel_lxmf_message", std::move(withdraw));
  if (!removed) co_return std::unexpected(removed.error());

  auto active = co_await runtime::active_identity_hashes_async(state);
  const std::string identity = active ? active->identity_hash : std::string();
  auto mark = [db = state->db, msg_id = ids->msg_id, identity] { return mark_row_cancelled(*db, msg_id, identity); };
  auto marked = co_await run_db_step(state->blocking, "cancel_lxmf_message", std::move(mark));
  if (!marked) co_return std::unexpected(marked.error());

  const bool cancelled = *removed || marked->updated;
  if (cancelled) {
    {
      std::lock_guard lock(state->sent_awaiting_proof.mutex);
      state->sent_awaiting_proof.value.erase(ids->msg_id);
    }
    {
      std::lock_guard lock(state->client_msg_ids.mutex);
      state->client_msg_ids.value.erase(ids->msg_id);
    }
    runtime::report_cancelled_step(*state, ids->msg_id,
                                   nlohmann::json{{"step", "cancelled"},
                                                  {"msg_id", ids->msg_id},
                                                  {"client_msg_id", runtime::text_or_null(ids->client_msg_id)},
                                                  {"method", runtime::text_or_null(marked->method)}});
    runtime::schedule_conversations_update(state);
    state->tick_wakeup.notify_one();
  }
  co_return nlohmann::json{{"ok", true},
                           {"cancelled", cancelled},
                           {"msg_id", ids->msg_id},
                           {"client_msg_id", runtime::text_or_null(ids->client_msg_id)}};
}

}  // namespace corvanta::commands
