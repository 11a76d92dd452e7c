/*
 * Serves the page's conversation commands for the active identity: opening, reading, hiding,
 * deleting and listing. A command that takes a hash checks it first, looks up the identity, and
 * then does its database work on the blocking pool with copies of what it needs. Those that change
 * something finish through one shared report, which sends the unread total with a ticket taken
 * before that total was counted. The two api_ reads defined here send no report and leave the
 * unread state alone. Deleting also reaches into the router and the stored files, and is the one
 * step here that holds the manager lock.
 */
#include "corvanta-commands/commands/messaging/conversations.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/messaging/cancel.hpp"
#include "corvanta-commands/commands/messaging/search.hpp"
#include "corvanta-commands/commands/messaging/withdrawal.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/messages/conversations.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/files_dir.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/messaging/conversations.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

// Both hash checks use these bounds, so the commands agree on which lengths name a conversation:
// 16 digits pass, 15 or 65 don't.
constexpr size_t kConversationHashMin = 16;
constexpr size_t kConversationHashMax = 64;

AppError invalid_conversation_hash() { return app_error_bad_request("Invalid identity hash"); }

// Without an active identity this gives an empty id, not an error, and the commands go on with it.
// The state handle is taken by value so that it lives across the suspension.
asio::awaitable<std::string> conversation_identity_id(std::shared_ptr<runtime::RuntimeState> state) {
  auto active = co_await runtime::active_identity_hashes_async(std::move(state));
  co_return active ? active->identity_hash : std::string();
}

// True when every part of `name` survives sanitize_file_name unchanged: the cleaning only cut
// it at its length limit, so `name` is the file the store wrote and nothing else.
bool is_plain_file_name(std::string_view name) {
  // Each round cuts off the part that came back unchanged. Were the limit 100, a plain name of 250
  // characters would pass in rounds of 100, 100 and 50. An empty cleaned part must be refused, as
  // it would remove nothing and the loop would not end.
  while (!name.empty()) {
    auto cleaned = runtime::sanitize_file_name(name);
    if (!cleaned || cleaned->empty() || !name.starts_with(*cleaned)) return false;
    name.remove_prefix(cleaned->size());
  }
  return true;
}

int64_t unread_total_of(db::DbPool& pool, const std::string& identity_id) {
  auto conn = pool.get();
  // No connection gives 0, the same as nothing unread.
  return conn ? unread_total(**conn, identity_id) : 0;
}

// An unread count and the ticket taken just before it was read.
struct ConversationUnread {
  int64_t total = 0;
  uint64_t ticket = 0;
};

ConversationUnread read_conversation_unread(runtime::RuntimeState& state, db::Connection& conn,
                                            std::string_view identity_id) {
  // The ticket needs a statement of its own: braced values are evaluated left to right, so calling
  // begin() inside the return would take it after the count. In this order, a change written
  // before the ticket is in the total.
  const uint64_t ticket = state.unread_report.begin();
  return {unread_total(conn, identity_id), ticket};
}

// Deletes the conversation's rows, withdraws the sends among them that had not ended, then
// removes its files: under the manager lock from the identity's folder while a manager is
// loaded, else from the shared folder after the lock is released.
void delete_conversation_step(runtime::RuntimeState& state, const std::string& peer, const std::string& identity_id) {
  // One lock spans listing, deleting and withdrawing, so code that needs the manager can't act on
  // these messages halfway through.
  std::unique_lock lock(state.lxmf.mutex);
  // The open sends have to be listed before the delete; afterwards no row would tell which there
  // were.
  auto open = open_outbound_sends(*state.db, peer, identity_id);
  auto names = db::delete_conversation_rows(*state.db, peer, identity_id);
  // Asked again after the delete, so that only sends whose rows are really gone are withdrawn, and
  // a row that survived keeps its send.
  const auto deleted = still_missing(*state.db, std::move(open));
  withdraw_deleted_sends(state, deleted);
  // Kept in a local because the manager may be read only under the lock, while the last line needs
  // the answer after it is released.
  const bool loaded = state.lxmf.value.has_value();
  if (loaded) remove_stored_attachment_files(runtime::identity_files_dir(*state.lxmf.value), names);
  // The remaining steps don't use the manager, so others needn't wait for them.
  lock.unlock();
  forget_deleted_sends(state, deleted);
  if (!loaded && !names.empty()) remove_stored_attachment_files(runtime::files_dir(state.app_dir), names);
}

// The common epilogue: the member's own event, the unread total, the list rebuild.
// `ticket` was taken after the change was written and before `total` was read.
void report_conversation_change(runtime::RuntimeState& state, const std::shared_ptr<runtime::RuntimeState>& handle,
                   std::string_view event, const std::string& hash, int64_t total, uint64_t ticket) {
  // Opening and marking read pass an empty event, having none of their own; hiding and deleting
  // name theirs.
  if (!event.empty()) state.emitter->emit(event, nlohmann::json{{"ok", true}, {"hash", hash}});
  // The callback holds `total` and `state` by reference, so it is valid only during this call and
  // must not be stored.
  state.unread_report.publish(ticket, [&] { state.emitter->emit("unread_total", nlohmann::json{{"count", total}}); });
  runtime::schedule_conversations_update(handle);
}

std::string ascii_lower_hash(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return text;
}

}  // namespace

void remove_stored_attachment_files(const std::filesystem::path& folder, std::span<const std::string> stored_names) {
  for (const auto& name : stored_names) {
    // is_plain_file_name calls an empty name plain, and joining it to the folder would name the
    // folder itself, so it has to be skipped first.
    if (name.empty()) continue;
    if (!is_plain_file_name(name)) {
      BASE_LOG(warn, kMessagingLogTarget, "skipping unsafe stored attachment path", {"stored_name", name});
      continue;
    }
    // With an error_code, remove reports a failure instead of throwing, so one file that can't be
    // removed doesn't keep the rest from being tried.
    std::error_code ignored;
    std::filesystem::remove(folder / name, ignored);
  }
}

int64_t unread_total(db::Connection& conn, std::string_view identity_id) {
  return db::unread_total_conn(conn, identity_id);
}

void mark_conversation_read(db::Connection& conn, std::string_view peer, std::string_view identity_id) {
  // An update that finds nothing unread still reads every row of the conversation; the kept
  // count says so at the cost of one key lookup.
  if (db::conversation_unread_conn(conn, peer, identity_id) == 0) return;
  // The unary plus keeps the planner on the conversation's index: on the unread index it would
  // walk every inbound row of the identity.
  auto stmt = conn.prepare(
      "UPDATE messages SET state = 'read' WHERE source = ?1 AND direction = 'inbound' AND state != 'read' "
      "AND +identity_id = ?2");
  // A statement that can't be prepared leaves the rows unread, and the total a caller counts
  // afterwards still includes them.
  if (!stmt) return;
  stmt->bind(1, peer).bind(2, identity_id);
  (void)stmt->run();
}

asio::awaitable<std::expected<nlohmann::json, AppError>> get_conversation(CommandContext context, std::string hash_text) {
  auto state = context.state;
  const auto hash = runtime::user_hash_text(hash_text, kConversationHashMin, kConversationHashMax);
  if (!hash) co_return std::unexpected(invalid_conversation_hash());
  const std::string identity = co_await conversation_identity_id(state);

  struct Opened {
    std::vector<nlohmann::json> page;
    int64_t total = 0;
    uint64_t ticket = 0;
  };
  // The lambda runs on a pool thread, so it owns the state handle, the peer and the identity
  // instead of referring to the coroutine's locals.
  auto work = [state, peer = *hash, identity] {
    auto& db = *state->db;
    // Marking comes before loading, so the page and the total already show the messages as read.
    // The connection goes out of scope with this line, before the next calls ask the pool for
    // theirs.
    if (auto conn = db.get()) mark_conversation_read(**conn, peer, identity);
    Opened opened{.page = db::get_conversation_messages(db, peer, identity)};
    // Taken before the total for the same reason as in read_conversation_unread, which isn't used
    // here because the count gets its own connection.
    const uint64_t ticket = state->unread_report.begin();
    opened.total = unread_total_of(db, identity);
    opened.ticket = ticket;
    return opened;
  };
  auto opened = co_await run_db_step(state->blocking, "get_conversation", std::move(work));
  if (!opened) co_return std::unexpected(opened.error());

  report_conversation_change(*state, state, {}, *hash, opened->total, opened->ticket);
  // Starting from array() makes a conversation without messages an empty list; a default json
  // value would be null.
  nlohmann::json messages = nlohmann::json::array();
  for (auto& message : opened->page) messages.push_back(std::move(message));
  co_return nlohmann::json{{"hash", *hash}, {"messages", std::move(messages)}, {"unread_total", opened->total}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> mark_read(CommandContext context, std::string hash_text) {
  auto state = context.state;
  const auto hash = runtime::user_hash_text(hash_text, kConversationHashMin, kConversationHashMax);
  if (!hash) co_return std::unexpected(invalid_conversation_hash());
  const std::string identity = co_await conversation_identity_id(state);

  // The return type is spelled out because `return {}` gives the compiler nothing to deduce it
  // from.
  auto work = [state, peer = *hash, identity]() -> ConversationUnread {
    auto conn = state->db->get();
    if (!conn) return {};
    // Update and count share one connection, so the total already reflects the rows just marked.
    mark_conversation_read(**conn, peer, identity);
    return read_conversation_unread(*state, **conn, identity);
  };
  auto unread = co_await run_db_step(state->blocking, "mark_read", std::move(work));
  if (!unread) co_return std::unexpected(unread.error());

  report_conversation_change(*state, state, {}, *hash, unread->total, unread->ticket);
  co_return nlohmann::json{{"unread_total", unread->total}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> hide_conversation(CommandContext context, std::string hash_text) {
  auto state = context.state;
  const auto hash = runtime::user_hash_text(hash_text, kConversationHashMin, kConversationHashMax);
  if (!hash) co_return std::unexpected(invalid_conversation_hash());
  const std::string identity = co_await conversation_identity_id(state);

  auto work = [state, peer = *hash, identity]() -> ConversationUnread {
    auto conn = state->db->get();
    if (!conn) return {};
    // OR REPLACE lets a conversation be hidden again: a row with the same key is replaced instead
    // of making the insert fail.
    auto stmt = (*conn)->prepare("INSERT OR REPLACE INTO hidden_conversations (dest_hash, identity_id) VALUES (?1, ?2)");
    // Gathers the error of either stage, prepare or run, for a single warning. A failed insert
    // doesn't end the command: the total is still read and "conversation_hidden" still sent.
    std::optional<db::SqlError> failure;
    if (!stmt) {
      failure = stmt.error();
    } else if (auto ran = stmt->bind(1, peer).bind(2, identity).run(); !ran) {
      failure = ran.error();
    }
    if (failure) BASE_LOG(warn, kMessagingLogTarget, "hide_conversation insert failed", {"error", failure->message});
    return read_conversation_unread(*state, **conn, identity);
  };
  auto unread = co_await run_db_step(state->blocking, "hide_conversation", std::move(work));
  if (!unread) co_return std::unexpected(unread.error());

  report_conversation_change(*state, state, "conversation_hidden", *hash, unread->total, unread->ticket);
  co_return nlohmann::json{{"hash", *hash}, {"unread_total", unread->total}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> delete_conversation(CommandContext context,
                                                                            std::string hash_text) {
  auto state = context.state;
  const auto hash = runtime::user_hash_text(hash_text, kConversationHashMin, kConversationHashMax);
  if (!hash) co_return std::unexpected(invalid_conversation_hash());
  const std::string identity = co_await conversation_identity_id(state);

  auto work = [state, peer = *hash, identity] {
    delete_conversation_step(*state, peer, identity);
    // The ticket follows the deletion and precedes the count, so the total it stands for no longer
    // includes the deleted rows.
    const uint64_t ticket = state->unread_report.begin();
    return ConversationUnread{unread_total_of(*state->db, identity), ticket};
  };
  // The rows are gone or not whatever happened to the step; the page learns the deletion anyway.
  auto unread = co_await db::run_db_task(state->blocking, std::move(work));
  // Unlike the other commands, a failed step isn't returned as an error. It leaves neither count
  // nor ticket, so 0 is reported under a ticket taken now.
  const int64_t count = unread ? unread->total : 0;
  const uint64_t ticket = unread ? unread->ticket : state->unread_report.begin();

  report_conversation_change(*state, state, "conversation_deleted", *hash, count, ticket);
  co_return nlohmann::json{{"hash", *hash}, {"unread_total", count}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_lxmf_conversations(CommandContext context) {
  auto list = co_await runtime::build_conversations_payload(context.state);
  // The cause isn't passed on: every failure to build the list becomes this one answer.
  if (!list) co_return std::unexpected(AppError{"service_unavailable", "Database temporarily unavailable"});
  co_return std::move(*list);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_conversation(CommandContext context, std::string dest_hash) {
  auto state = context.state;
  if (!runtime::is_hex_len_between(dest_hash, kConversationHashMin, kConversationHashMax)) co_return std::unexpected(invalid_conversation_hash());
  // The check above only says yes or no, so the folding to lower case is done here; `dest_hash`
  // keeps the typed form for the log lines.
  const std::string peer = ascii_lower_hash(dest_hash);
  const std::string identity = co_await conversation_identity_id(state);

  using Outcome = std::expected<std::vector<nlohmann::json>, std::string>;
  // The job owns its inputs: after a time-out it finishes alone, keeping its connection until
  // its query ends, and its result is dropped.
  auto [reply_tx, reply_rx] = base::oneshot<Outcome>();
  // The job holds the database handle and the sending end itself, and is mutable because sending
  // changes the captured sender.
  auto job = [reply_tx = std::move(reply_tx), db = state->db, peer, identity]() mutable {
    Outcome outcome;
    // An exception is turned into text and sent like any result, so the waiting command gets the
    // reason and the exception doesn't leave the job.
    try {
      outcome = db::get_conversation_messages(*db, peer, identity);
    } catch (...) {
      outcome = std::unexpected(base::exception_text(std::current_exception()));
    }
    (void)reply_tx.send(std::move(outcome));
  };
  asio::post(state->blocking, std::move(job));

  auto reply = co_await reply_rx.recv_for(kConversationReadLimit, state->timers);
  if (!reply && reply.error().is_timeout()) {
    BASE_LOG(warn, kMessagingLogTarget, "api_conversation timed out after 5s", {"dest_hash", dest_hash});
    co_return std::unexpected(AppError{"service_unavailable", "Database temporarily unavailable"});
  }
  // Two failures meet here: no reply came, or the reply carries the query's error. The order of
  // the tests matters, since *reply may be read only when there is one; time-outs have already
  // returned above.
  if (!reply || !*reply) {
    const std::string why = reply ? reply->error() : std::string("the blocking pool dropped the job");
    BASE_LOG(warn, kMessagingLogTarget, "api_conversation db task failed", {"dest_hash", dest_hash}, {"e", why});
    co_return std::unexpected(app_error_internal("Database task failed"));
  }
  nlohmann::json messages = nlohmann::json::array();
  // The first star opens the received reply, the second the query's outcome; both were checked
  // above.
  for (auto& message : **reply) messages.push_back(std::move(message));
  co_return messages;
}

// The names and parameter keys are what the page sends, so they must stay as they are even where
// the C++ name differs, as with "destHash" and dest_hash.
std::vector<CommandWrapper> conversation_commands() {
  std::vector<CommandWrapper> wrappers;
  wrappers.push_back(task_command("get_conversation", get_conversation, param<std::string>("hash")));
  wrappers.push_back(task_command("mark_read", mark_read, param<std::string>("hash")));
  wrappers.push_back(task_command("hide_conversation", hide_conversation, param<std::string>("hash")));
  wrappers.push_back(task_command("delete_conversation", delete_conversation, param<std::string>("hash")));
  wrappers.push_back(task_command("api_lxmf_conversations", api_lxmf_conversations));
  wrappers.push_back(task_command("api_conversation", api_conversation, param<std::string>("destHash")));
  wrappers.push_back(task_command("api_search_messages", api_search_messages, param<std::optional<std::string>>("q")));
  // This one takes a record, so its id sits one level deeper: {"args": {"msg_id": "..."}}, where
  // mark_read takes {"hash": "..."}.
  wrappers.push_back(task_command("cancel_lxmf_message", cancel_lxmf_message, param<CancelLxmfMessageArgs>("args")));
  return wrappers;
}

}  // namespace corvanta::commands
