/*
 * Cancels one outgoing message in a fixed order: the text is resolved to a message id, the message
 * is withdrawn from the router, its row is marked, and last the id maps are cleared and the page
 * is told. A hit in either the router or the row counts as a cancel; without one nothing is erased
 * or reported. The manager and the two id maps have a mutex each, held one at a time and not
 * across a co_await.
 */
#include "corvanta-commands/commands/messaging/cancel.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/messaging/withdrawal.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/messages/messages.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/messaging/conversations.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/steps.hpp"

namespace corvanta::commands {
namespace {

struct CancelIds {
  std::string msg_id;
  std::optional<std::string> client_msg_id;
};

// A message id (64 hex digits, folded to the lower case rows hold) with its client id, or the
// message id a client id was given for; nothing for a client id no send recorded.
std::optional<CancelIds> resolve_ids(runtime::RuntimeState& state, const std::string& text) {
  // A text of 64 hex digits is taken as a message id even if a client id happens to look the same;
  // the scan below sees only other texts.
  if (auto msg_id = runtime::user_hash_text(text, 64, 64)) {
    std::lock_guard lock(state.client_msg_ids.mutex);
    auto found = state.client_msg_ids.value.find(*msg_id);
    // An id the map lacks still goes on, because the router or the row may know the message.
    if (found == state.client_msg_ids.value.end()) return CancelIds{*msg_id, std::nullopt};
    return CancelIds{*msg_id, found->second};
  }
  std::lock_guard lock(state.client_msg_ids.mutex);
  // The map is keyed by message id, so a client id needs a scan; of two entries with the same
  // client id, the first one met wins.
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
    // Check and write are one statement, so a message that reaches a final state just before it
    // keeps that state.
    auto stmt = (*conn)->prepare(
        "UPDATE messages SET state = 'cancelled' WHERE id = ?1 AND identity_id = ?2 AND direction = 'outbound' "
        "AND state NOT IN ('delivered', 'propagated', 'failed', 'cancelled', 'rejected')");
    // A run that matches no row succeeds too, so changes() decides; it counts per connection and
    // must be read before another write on this one.
    if (stmt && stmt->bind(1, msg_id).bind(2, identity_id).run()) outcome.updated = (*conn)->changes() > 0;
  }
  outcome.method = db::get_delivery_method(pool, msg_id, identity_id);
  return outcome;
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, AppError>> cancel_lxmf_message(CommandContext context,
                                                                            CancelLxmfMessageArgs args) {
  auto state = context.state;
  const std::string text = runtime::truncate_trimmed(args.msg_id, runtime::kHashArgumentChars);
  const auto ids = resolve_ids(*state, text);
  // An unknown client id is no error: the answer has "ok" true and no "client_msg_id" key.
  if (!ids) co_return nlohmann::json{{"ok", true}, {"cancelled", false}, {"msg_id", text}};

  auto withdraw = [state, msg_id = ids->msg_id] {
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) return false;
    const auto bytes = base::from_hex(msg_id);
    // The copy below fills a fixed 32-byte array, so any other length has to stop here.
    if (!bytes || bytes->size() != 32) return false;
    base::Hash32 hash{};
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    return withdraw_outbound_message(*state->lxmf.value, hash, state->clock->now_mono());
  };
  auto removed = co_await run_blocking_step(state->blocking, "cancel_lxmf_message", std::move(withdraw));
  // Leaving here keeps the row as it was, so it doesn't read "cancelled" while the router may
  // still hold the message.
  if (!removed) co_return std::unexpected(removed.error());

  auto active = co_await runtime::active_identity_hashes_async(state);
  const std::string identity = active ? active->identity_hash : std::string();
  auto mark = [db = state->db, msg_id = ids->msg_id, identity] { return mark_row_cancelled(*db, msg_id, identity); };
  auto marked = co_await run_db_step(state->blocking, "cancel_lxmf_message", std::move(mark));
  if (!marked) co_return std::unexpected(marked.error());

  // A row still "sending" that the router no longer holds gives false || true, a cancel; a
  // delivered one gives false || false.
  const bool cancelled = *removed || marked->updated;
  if (cancelled) {
    {
      std::lock_guard lock(state->sent_awaiting_proof.mutex);
      state->sent_awaiting_proof.value.erase(ids->msg_id);
    }
    {
      std::lock_guard lock(state->client_msg_ids.mutex);
      // From here on the client id resolves to nothing; the event and the answer use the copy in
      // `ids`.
      state->client_msg_ids.value.erase(ids->msg_id);
    }
    runtime::report_cancelled_step(*state, ids->msg_id,
                                   nlohmann::json{{"step", "cancelled"},
                                                  {"msg_id", ids->msg_id},
                                                  {"client_msg_id", runtime::text_or_null(ids->client_msg_id)},
                                                  {"method", runtime::text_or_null(marked->method)}});
    runtime::schedule_conversations_update(state);
    // The wake comes last, so a tick it starts finds the row and both maps settled.
    state->tick_wakeup.notify_one();
  }
  co_return nlohmann::json{{"ok", true},
                           {"cancelled", cancelled},
                           {"msg_id", ids->msg_id},
                           {"client_msg_id", runtime::text_or_null(ids->client_msg_id)}};
}

}  // namespace corvanta::commands
