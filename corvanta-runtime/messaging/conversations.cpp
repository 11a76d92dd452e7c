/*
 * Builds the conversation list shown to the user and emits it as an event shortly after something
 * changed. A scheduling call starts a delayed coroutine unless one is already pending; that
 * coroutine gathers the identity, the own address and the announced names, then posts the database
 * work to the blocking pool and awaits its reply with a time limit. Locks on shared state are held
 * just long enough to copy values out, never across a suspension. A failed or late build emits
 * nothing.
 */
#include "corvanta-runtime/messaging/conversations.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "base/sync/task.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/log_targets.hpp"

namespace corvanta::runtime {

// Newest message of each peer of the identity, hidden and blocked peers left out. The peers are
// found by stepping through the conversation index one peer at a time and each peer's newest
// row by one seek, so the list costs what the peers cost, not what the stored messages do.
const std::string_view kConversationListSql =
    "WITH RECURSIVE peers(peer) AS (\n"
    "SELECT MIN(CASE WHEN direction = 'inbound' THEN source ELSE destination END) FROM messages WHERE identity_id = ?1\n"
    "UNION ALL\n"
    "SELECT (SELECT MIN(CASE WHEN direction = 'inbound' THEN source ELSE destination END) FROM messages\n"
    "WHERE identity_id = ?1 AND CASE WHEN direction = 'inbound' THEN source ELSE destination END > peers.peer)\n"
    "FROM peers WHERE peers.peer IS NOT NULL\n"
    ")\n"
    "SELECT m.source,\n"
    "m.destination,\n"
    "substr(m.content, 1, 60) AS preview,\n"
    "m.timestamp,\n"
    "m.direction\n"
    "FROM peers JOIN messages m ON m.rowid = (\n"
    "SELECT rowid FROM messages\n"
    "WHERE identity_id = ?1 AND CASE WHEN direction = 'inbound' THEN source ELSE destination END = peers.peer\n"
    "ORDER BY timestamp DESC LIMIT 1\n"
    ")\n"
    "WHERE peers.peer IS NOT NULL\n"
    "AND peers.peer NOT IN (SELECT dest_hash FROM hidden_conversations WHERE identity_id = ?1)\n"
    "AND peers.peer NOT IN (SELECT dest_hash FROM blocked_contacts WHERE identity_id = ?1)\n"
    "ORDER BY m.timestamp DESC";

namespace {

constexpr std::string_view kContactsSql = "SELECT dest_hash, display_name FROM contacts WHERE identity_id = ?1";
// Peers with nothing unread give no row here, so a missing entry is later read as zero.
constexpr std::string_view kUnreadSql = "SELECT source, unread FROM unread_counts WHERE identity_id = ?1 AND unread > 0";
// Not tied to an identity, unlike the other queries. Null and empty names are filtered out here,
// so a row that comes back carries a usable name.
constexpr std::string_view kActivityNameSql =
    "SELECT display_name\n"
    "FROM identity_activity\n"
    "WHERE dest_hash = ?1 AND COALESCE(display_name, '') != ''";

// A job's outcome: its records or its error text, or the text of what made it end abnormally.
using JobResult = std::expected<ConversationRecords, std::string>;
using JobOutcome = std::expected<JobResult, std::string>;

// Runs `stmt` to its end or its first failed step; rows read before a failure stay.
template <typename OnRow>
void for_each_row(db::Statement& stmt, OnRow&& on_row) {
  for (auto row = stmt.step(); row && *row; row = stmt.step()) on_row(stmt);
}

// A contact without a name is kept with an empty string: its presence in the map marks the peer as
// a contact, while the empty name lets the lookup go on to other sources. If the statement can't
// be prepared the map is empty and the list is still built.
std::unordered_map<std::string, std::string> contact_names(db::Connection& conn, const std::string& identity_id) {
  std::unordered_map<std::string, std::string> names;
  auto stmt = conn.prepare(kContactsSql);
  if (!stmt) return names;
  stmt->bind(1, identity_id);
  for_each_row(*stmt, [&](db::Statement& row) {
    auto hash = row.column_text(0);
    if (!hash) return;
    names.insert_or_assign(std::move(*hash), row.column_text(1).value_or(""));
  });
  return names;
}

std::unordered_map<std::string, int64_t> unread_counts(db::Connection& conn, const std::string& identity_id) {
  std::unordered_map<std::string, int64_t> counts;
  auto stmt = conn.prepare(kUnreadSql);
  if (!stmt) return counts;
  stmt->bind(1, identity_id);
  for_each_row(*stmt, [&](db::Statement& row) {
    auto source = row.column_text(0);
    auto count = row.column_int(1);
    if (source && count) counts.insert_or_assign(std::move(*source), *count);
  });
  return counts;
}

// One prepared statement serves every peer of a list. It must be reset before each bind, because
// SQLite refuses to bind parameters on a statement that is still in the middle of a run. A null
// `stmt` means that preparing it failed, which counts as no stored name.
std::optional<std::string> activity_name(db::Statement* stmt, const std::string& key) {
  if (stmt == nullptr) return std::nullopt;
  stmt->reset();
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto name = stmt->column_text(0);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

// The peer of a row is its sender for inbound messages, else its recipient; a row whose peer is
// the own address (a note to self, a copy of one's own message) is filed under the other side.
std::string conversation_key(const std::string& source, const std::string& destination, const std::string& direction,
                             const std::string& own_address) {
  // With own address A, an inbound row from A to B has peer A, which is the own address, so it is
  // filed under B. A note from A to A has no other side and stays under A.
  const std::string& peer = direction == "inbound" ? source : destination;
  if (peer != own_address) return peer;
  return source != own_address ? source : destination;
}

// A null timestamp counts as 0. Non-finite times were stored as null, so no NaN reaches the sort,
// where it would break the strict ordering the comparator must give.
double sort_timestamp(const nlohmann::json& record) {
  const auto& ts = record["timestamp"];
  return ts.is_number() ? ts.get<double>() : 0.0;
}

}  // namespace

// Blocks on the database, so it is run on the blocking pool. Just a missing connection or a
// failure to prepare the main query is an error; contacts, unread counts and stored names are
// extras whose failure leaves their fields at defaults.
std::expected<ConversationRecords, std::string> load_conversation_records(const std::string& identity_id,
                                                                          const std::string& own_lxmf_address,
                                                                          const AnnouncedNames& names,
                                                                          db::DbPool& pool) {
  auto conn = pool.get();
  if (!conn) return std::unexpected("pool unavailable");
  auto conversations = (*conn)->prepare(kConversationListSql);
  if (!conversations) return std::unexpected(conversations.error().message);
  const auto contacts = contact_names(**conn, identity_id);
  const auto unread = unread_counts(**conn, identity_id);
  // Prepared once, outside the row loop, and must outlive `activity_stmt`, which points into it.
  // The statements are declared after `conn`, so they are destroyed before the connection is given
  // back.
  auto activity = (*conn)->prepare(kActivityNameSql);
  db::Statement* activity_stmt = activity ? &*activity : nullptr;

  ConversationRecords records;
  std::unordered_set<std::string> keys;
  conversations->bind(1, identity_id);
  for_each_row(*conversations, [&](db::Statement& row) {
    auto source = row.column_text(0);
    auto destination = row.column_text(1);
    auto timestamp = row.column_number(3);
    if (!source || !destination || !timestamp) return;
    const std::string direction = row.column_text(4).value_or("outbound");
    // Two peers of the query can fold into one key. With own address A, an inbound row A to B at
    // time 200 has peer A in the query, and an outbound row A to B at time 100 has peer B; both
    // get key B, and the row from 200 is the one kept.
    std::string key = conversation_key(*source, *destination, direction, own_lxmf_address);
    if (!keys.insert(key).second) return;  // rows come newest first: the first one wins

    const auto contact = contacts.find(key);
    // Name sources in order of preference: the contact's own name, the name last announced, then
    // the stored one. The stored name costs a query, so it is looked up just when the first two
    // give nothing. With no name at all the field stays null.
    nlohmann::json display_name = nullptr;
    if (contact != contacts.end() && !contact->second.empty()) {
      display_name = contact->second;
    } else if (auto announced = names.find(key); announced != names.end()) {
      display_name = announced->second;
    } else if (auto stored = activity_name(activity_stmt, key)) {
      display_name = std::move(*stored);
    }
    const auto count = unread.find(key);
    // `is_contact` goes by presence in the map, so a nameless contact still counts. JSON has no
    // infinity or NaN, hence the null for a non-finite time.
    records.push_back({{"display_name", std::move(display_name)},
                       {"hash", key},
                       {"is_contact", contact != contacts.end()},
                       {"last_direction", direction},
                       {"last_message", row.column_text(2).value_or("")},
                       {"timestamp", std::isfinite(*timestamp) ? nlohmann::json(*timestamp) : nlohmann::json(nullptr)},
                       {"unread", count == unread.end() ? int64_t{0} : count->second}});
  });
  return records;
}

// Returns nullopt when the list could not be built, and an empty array when there are no
// conversations, so the caller can tell the two apart.
asio::awaitable<std::optional<nlohmann::json>> build_conversations_payload(std::shared_ptr<RuntimeState> state) {
  auto identity = co_await active_identity_hashes_async(state);
  std::string identity_id = identity ? identity->identity_hash : std::string();
  std::string own_address;
  {
    // The block ends the lock before the next suspension; the address is copied because the
    // manager may change once the lock is gone.
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) own_address = state->lxmf.value->lxmf_hash_hex;
  }
  AnnouncedNames names;
  {
    // A shared lock suffices for reading. Names are copied out so the job needs no access to the
    // cache, and entries lacking a string hash or a non-empty string name are passed over.
    std::shared_lock lock(state->announce_cache.mutex);
    for (const auto& [hash, summary] : state->announce_cache.value) {
      if (!summary.is_object()) continue;
      auto record_hash = summary.find("hash");
      auto record_name = summary.find("display_name");
      if (record_hash == summary.end() || !record_hash->is_string()) continue;
      if (record_name == summary.end() || !record_name->is_string()) continue;
      const auto& name = record_name->get_ref<const std::string&>();
      if (!name.empty()) names.insert_or_assign(record_hash->get<std::string>(), name);
    }
  }

  // The job owns its inputs; on a time-out it finishes on its own and its result is dropped.
  auto [reply_tx, reply_rx] = base::oneshot<JobOutcome>();
  // Holding its own copy of the pool pointer lets the job outlive this coroutine.
  auto job = [reply_tx = std::move(reply_tx), pool = state->db, identity_id = std::move(identity_id),
              own_address = std::move(own_address), names = std::move(names)]() mutable {
    JobOutcome outcome;
    // An exception must not escape into the pool's thread; it is turned into text and travels in
    // the outer layer of the outcome, apart from ordinary query errors.
    try {
      outcome = load_conversation_records(identity_id, own_address, names, *pool);
    } catch (...) {
      outcome = std::unexpected(base::exception_text(std::current_exception()));
    }
    (void)reply_tx.send(std::move(outcome));
  };
  asio::post(state->blocking, std::move(job));

  // Three layers are peeled off in turn: `reply` tells whether an answer came in time, `*reply`
  // whether the job ended without throwing, `**reply` whether the load succeeded. `***reply` is
  // then the records.
  auto reply = co_await reply_rx.recv_for(kConversationsBuildLimit, state->timers);
  if (!reply) {
    if (reply.error().is_timeout()) {
      BASE_LOG(warn, kMessagingLogTarget, "build_conversations_payload timed out after 5s");
    } else {
      BASE_LOG(warn, kMessagingLogTarget, "build_conversations_payload db task panicked",
               {"e", "the blocking pool dropped the job"});
    }
    co_return std::nullopt;
  }
  if (!*reply) {
    BASE_LOG(warn, kMessagingLogTarget, "build_conversations_payload db task panicked", {"e", reply->error()});
    co_return std::nullopt;
  }
  if (!**reply) {
    BASE_LOG(warn, kMessagingLogTarget, "build_conversations_payload db query failed", {"e", (*reply)->error()});
    co_return std::nullopt;
  }
  ConversationRecords records = std::move(***reply);
  // The query's order is nearly right, but it sorted the raw times. Times of infinity, 300 and 100
  // arrive in that order, the first now null, and leave as 300, 100, null. Being stable, the sort
  // keeps the query's order for equal times.
  std::stable_sort(records.begin(), records.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return sort_timestamp(a) > sort_timestamp(b);
  });
  // Made an array explicitly, since a default JSON value would serialise an empty list as null.
  nlohmann::json payload = nlohmann::json::array();
  for (auto& record : records) payload.push_back(std::move(record));
  co_return payload;
}

namespace {

// Takes the state by value so the coroutine's frame keeps it alive across the suspensions.
asio::awaitable<void> run_conversations_update(std::shared_ptr<RuntimeState> state) {
  co_await state->timers.sleep_for(kConversationsRefreshDelay);
  // Cleared before the build: a change made from here on gets a refresh of its own.
  state->conversations_update_pending.store(false, std::memory_order_relaxed);
  // Two builds can overlap when one is slow; the one that began later is the newer list.
  const uint64_t ticket = state->conversations_report.begin();
  auto payload = co_await build_conversations_payload(state);
  // No event is emitted on failure, and the ticket is left unpublished.
  if (!payload) co_return;
  state->conversations_report.publish(ticket, [&] { state->emitter->emit("conversations_update", std::move(*payload)); });
}

}  // namespace

void schedule_conversations_update(std::shared_ptr<RuntimeState> state) {
  // The exchange lets one caller through: whoever finds the flag already set relies on the pending
  // refresh, which clears it before reading any data. Ten calls during the delay thus lead to one
  // build.
  if (state->conversations_update_pending.exchange(true, std::memory_order_relaxed)) return;
  // Copied out first because `state` is moved into the coroutine within the next call, and
  // argument evaluation order is not fixed.
  auto executor = state->executor;
  base::spawn(executor, run_conversations_update(std::move(state)), "conversations update");
}

}  // namespace corvanta::runtime
