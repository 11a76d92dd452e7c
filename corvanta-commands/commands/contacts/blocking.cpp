/*
 * Blocks and unblocks contacts for the active identity and lists the blocked ones with their
 * network state. The contact rows live in the database, while the blackhole that drops a peer's
 * traffic lives in the transport and is keyed by identity, so the commands first have to find the
 * identity behind a destination. Blocking and unblocking change the database first, then the
 * transport, and emit their contact events last. A blackhole that cannot be set yet waits in a
 * pending table, which unblocking and listing also consult.
 */
#include "corvanta-commands/commands/contacts/blocking.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/contacts/blackhole_commands.hpp"
#include "corvanta-commands/commands/contacts/contacts.hpp"
#include "corvanta-commands/commands/shared/blackholes.hpp"
#include "corvanta-commands/commands/shared/identity_hydration.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-db/peers/blocking.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/connection/rows.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/contacts_payload.hpp"
#include "corvanta-runtime/messaging/conversations.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::commands {
namespace {

namespace request = rns::transport::request;
namespace response = rns::transport::response;

constexpr size_t kBlockHashMin = 16;
constexpr size_t kBlockHashMax = 64;

// Gives an empty string when no identity is active; the callers pass that on as the owner of the
// rows.
asio::awaitable<std::string> active_identity_id(std::shared_ptr<runtime::RuntimeState> state) {
  auto active = co_await runtime::active_identity_hashes_async(std::move(state));
  co_return active ? active->identity_hash : std::string();
}

// Carries the name and the refreshed contact list out of one database step, so the list is read on
// the same connection right after the block was written.
struct BlockedRows {
  std::string display_name;
  nlohmann::json contacts;
};

// Sets the blackhole of the peer's identity, or queues it until the peer announces when its
// identity is not known yet. The two flags of the result.
asio::awaitable<std::pair<bool, bool>> escalate(std::shared_ptr<runtime::RuntimeState> state, std::string hash,
                                                base::Hash16 dest, std::string identity_id) {
  // Three outcomes are possible: {true, false} when the transport accepted the blackhole, {false,
  // true} when it was queued, and {false, false} when the request or the queueing failed.
  auto resolving = resolve_identity_hash_for_dest(state, hash, dest);
  const auto identity_hash = co_await std::move(resolving);
  if (!identity_hash) {
    auto queue = [db = state->db, hash, identity_id] {
      return db::enqueue_pending_blackhole(*db, hash, identity_id, std::nullopt, std::nullopt);
    };
    auto queued = co_await db::run_db_task(state->blocking, std::move(queue));
    // Pending is reported only if the database task ran and the queueing itself succeeded.
    co_return std::pair{false, queued && *queued};
  }
  auto asked = query_transport(state, request::BlackholeIdentity{.hash = *identity_hash,
                                                                 .ttl = std::nullopt,
                                                                 .reason = rns::transport::BlackholeReason::Manual,
                                                                 .reason_label = std::nullopt});
  auto answer = co_await std::move(asked);
  // Anything but Ok ends here, before the queue is touched, so an escalation queued earlier stays
  // queued.
  if (!answer || !std::holds_alternative<response::Ok>(*answer)) co_return std::pair{false, false};
  // An escalation queued by an earlier block is done now.
  auto drop = [db = state->db, hash, identity_id] { return db::delete_pending_blackhole(*db, hash, identity_id); };
  (void)co_await db::run_db_task(state->blocking, std::move(drop));
  auto update = emit_blackhole_update(state);
  co_await std::move(update);
  co_return std::pair{true, false};
}

// UnblackholeIdentity for `hash`; true only for a BoolResult true.
asio::awaitable<bool> unblackhole(std::shared_ptr<runtime::RuntimeState> state, base::Hash16 hash) {
  auto asked = query_transport(std::move(state), request::UnblackholeIdentity{hash});
  auto answer = co_await std::move(asked);
  const auto* removed = answer ? std::get_if<response::BoolResult>(&*answer) : nullptr;
  // No answer, another kind of answer and a plain false all read as "nothing was lifted".
  co_return removed != nullptr && removed->value;
}

// The destinations among `hashes` the transport drops traffic of, as lower-case hex.
asio::awaitable<std::unordered_set<std::string>> transport_blocked(std::shared_ptr<runtime::RuntimeState> state,
                                                                   const std::vector<std::string>& hashes) {
  std::unordered_set<std::string> blocked;
  request::FilterBlackholedDests filter;
  for (const auto& hash : hashes) {
    // Text that is not a 16-byte hash is left out of the question, so such a contact cannot be
    // reported as blocked by this path.
    if (auto bytes = runtime::parse_hash_hex16(hash)) filter.dests.push_back(*bytes);
  }
  // With nothing to ask about, the transport is not bothered.
  if (filter.dests.empty()) co_return blocked;
  auto asked = query_transport(std::move(state), std::move(filter));
  auto answer = co_await std::move(asked);
  // Without a usable answer the set stays empty, which the caller shows as not blocked on the
  // network.
  if (const auto* found = answer ? std::get_if<response::BlackholedDests>(&*answer) : nullptr) {
    for (const auto& dest : found->dests) blocked.insert(base::to_hex(dest));
  }
  co_return blocked;
}

// Destination text -> the identity hash its activity row names (trimmed, non-empty only).
std::unordered_map<std::string, std::string> identity_map(db::DbPool& pool, const std::vector<std::string>& hashes) {
  // One prepared statement serves all the hashes, so each round must reset it before binding the
  // next. Without a connection or statement the map is empty, and a hash whose row is absent or
  // unreadable is just missing from it.
  std::unordered_map<std::string, std::string> map;
  auto conn = pool.get();
  if (!conn) return map;
  auto stmt = (*conn)->prepare("SELECT identity_hash FROM identity_activity WHERE dest_hash = ?1");
  if (!stmt) return map;
  for (const auto& hash : hashes) {
    stmt->reset();
    stmt->bind(1, hash);
    auto row = stmt->step();
    if (!row || !*row) continue;
    const auto text = db::utf8_text(*stmt, 0);
    if (!text) continue;
    const std::string_view identity = base::trim_white_space(*text);
    // An identity stored as " ab " is kept as "ab", and one made of blanks is dropped. The map
    // takes its own copy because `identity` is only a view.
    if (!identity.empty()) map.emplace(hash, std::string(identity));
  }
  return map;
}

// Gives an empty string when the field is missing or not text, so callers can compare without
// checking the type.
std::string hash_of(const nlohmann::json& entry) {
  const auto it = entry.find("hash");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The block is stored before any escalation, and a failed escalation does not undo it: the command
// still succeeds, with both blackhole flags false.
asio::awaitable<std::expected<nlohmann::json, AppError>> block_contact(CommandContext context, BlockContactArgs args) {
  auto state = context.state;
  const auto hash = runtime::user_hash_text(args.hash, kBlockHashMin, kBlockHashMax);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash for blocking."));
  const std::string identity = co_await active_identity_id(state);

  // The step owns copies of what it needs and refers to nothing in this coroutine. Its empty
  // result means that no connection was available, which is kept apart from a failure of the step
  // itself.
  auto work = [db = state->db, hash = *hash, identity]() -> std::optional<BlockedRows> {
    auto conn = db->get();
    if (!conn) return std::nullopt;
    std::string name = db::block_contact_conn(**conn, hash, identity, db::now_timestamp(*db));
    return BlockedRows{std::move(name), runtime::contacts_update_payload(db::get_contacts_conn(**conn, identity))};
  };
  auto rows = co_await run_db_step(state->blocking, "block_contact", std::move(work));
  // Two layers to unwrap: the outer one fails when the step did, the inner one is empty when the
  // database gave no connection. Past both checks the rows can be used freely.
  if (!rows) co_return std::unexpected(rows.error());
  if (!*rows) co_return std::unexpected(AppError{"database_unavailable", "Contact DB unavailable"});

  bool blackholed = false;
  bool pending = false;
  if (args.escalate_to_blackhole) {
    // A hash accepted above may still be too short or too long to be a destination. It is then
    // blocked in the database only.
    if (const auto dest = runtime::parse_hash_hex16(*hash)) {
      auto escalating = escalate(state, *hash, *dest, identity);
      std::tie(blackholed, pending) = co_await std::move(escalating);
    }
  }
  // A reference into `rows`. The next line moves the contacts out but leaves the name intact, so
  // it can still be used in the event and the answer.
  const std::string& name = (*rows)->display_name;
  state->emitter->emit("contacts_update", std::move((*rows)->contacts));
  state->emitter->emit("contact_blocked", nlohmann::json{{"ok", true},
                                                         {"hash", *hash},
                                                         {"display_name", name},
                                                         {"blackholed", blackholed},
                                                         {"blackhole_pending", pending}});
  state->emitter->emit("peer_removed", nlohmann::json{{"hash", *hash}});
  runtime::schedule_conversations_update(state);
  co_return nlohmann::json{
      {"hash", *hash}, {"display_name", name}, {"blackholed", blackholed}, {"blackhole_pending", pending}};
}

asio::awaitable<std::expected<nlohmann::json, AppError>> unblock_contact(CommandContext context,
                                                                         UnblockContactArgs args) {
  auto state = context.state;
  const auto hash = runtime::user_hash_text(args.hash, kBlockHashMin, kBlockHashMax);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash for unblocking."));
  const std::string identity = co_await active_identity_id(state);

  auto work = [db = state->db, hash = *hash, identity] {
    auto conn = db->get();
    if (!conn) return nlohmann::json::array();
    db::unblock_contact_conn(**conn, hash, identity);
    return runtime::contacts_update_payload(db::get_contacts_conn(**conn, identity));
  };
  auto contacts = co_await run_db_step(state->blocking, "unblock_contact", std::move(work));
  if (!contacts) co_return std::unexpected(contacts.error());

  bool unblackholed = false;
  bool pending_cleared = false;
  const auto dest = runtime::parse_hash_hex16(*hash);
  // The blackhole part runs only on request and only for a 16-byte hash; otherwise both flags stay
  // false.
  if (args.also_remove_blackhole && dest) {
    // The queue is cleared before the transport is asked. An escalation left waiting could
    // blackhole the peer again at its next announce, after the user had unblocked it.
    auto drop = [db = state->db, hash = *hash, identity] { return db::delete_pending_blackhole(*db, hash, identity); };
    auto dropped = co_await db::run_db_task(state->blocking, std::move(drop));
    pending_cleared = dropped && *dropped;
    auto resolving = resolve_identity_hash_for_dest(state, *hash, *dest);
    if (const auto identity_hash = co_await std::move(resolving)) {
      auto lifting = unblackhole(state, *identity_hash);
      unblackholed = co_await std::move(lifting);
    }
    // Also by the destination hash itself: an entry set under it must go too.
    auto lifting = unblackhole(state, *dest);
    const bool by_dest = co_await std::move(lifting);
    // The second removal has already been awaited at this point, so it takes place even when the
    // first one succeeded. Success of either is enough.
    unblackholed = unblackholed || by_dest;
    // Clearing a queued entry alone also triggers the update, although the transport's table has
    // not changed.
    if (unblackholed || pending_cleared) {
      auto update = emit_blackhole_update(state);
      co_await std::move(update);
    }
  }
  state->emitter->emit("contacts_update", std::move(*contacts));
  state->emitter->emit("contact_unblocked", nlohmann::json{{"ok", true},
                                                           {"hash", *hash},
                                                           {"unblackholed", unblackholed},
                                                           {"pending_cleared", pending_cleared}});
  auto peer = emit_peer_update(state, *hash);
  co_await std::move(peer);
  runtime::schedule_conversations_update(state);
  co_return nlohmann::json{{"hash", *hash}, {"unblackholed", unblackholed}, {"pending_cleared", pending_cleared}};
}

// Starts from the database's blocked rows and adds two flags to each. The network flag joins two
// findings: destinations the transport says it drops, and destinations whose stored identity is in
// the blackhole table. The pending flag comes from the queue of the active identity.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_blocked_contacts(CommandContext context) {
  auto state = context.state;
  const std::string identity = co_await active_identity_id(state);

  auto read_blocked = [db = state->db, identity] { return db::list_blocked_contacts(*db, identity); };
  auto blocked = co_await db::run_db_task(state->blocking, std::move(read_blocked));
  if (!blocked) BASE_LOG(error, kContactsLogTarget, "blocked-contacts db task panicked", {"error", blocked.error()});
  // A failed task, a failed query and an empty list all answer with an empty array, and the
  // transport is not asked.
  if (!blocked || !*blocked || (*blocked)->empty()) co_return nlohmann::json::array();
  // A reference into `blocked`, which therefore has to stay alive and unmoved until the final loop
  // has taken the entries.
  std::vector<nlohmann::json>& entries = **blocked;

  std::vector<std::string> hashes;
  for (const auto& entry : entries) {
    const auto it = entry.find("hash");
    if (it != entry.end() && it->is_string()) hashes.push_back(it->get<std::string>());
  }
  auto filtering = transport_blocked(state, hashes);
  std::unordered_set<std::string> network_blocked = co_await std::move(filtering);

  auto read_map = [db = state->db, hashes] { return identity_map(*db, hashes); };
  auto identities = co_await db::run_db_task(state->blocking, std::move(read_map));
  // The table is fetched only when at least one destination has a known identity; without one
  // there would be nothing to match.
  if (identities && !identities->empty()) {
    auto collecting = collect_blackholes(state);
    const nlohmann::json table = co_await std::move(collecting);
    std::unordered_set<std::string> blackholed;
    // A row without a usable hash adds an empty string. It can match nothing, because
    // `identity_map` never stores an empty identity.
    for (const auto& row : table) blackholed.insert(hash_of(row));
    for (const auto& [dest, identity_hash] : *identities) {
      // Adds the destination as the database spells it, so a contact the transport's own filter
      // did not name is still marked.
      if (blackholed.contains(identity_hash)) network_blocked.insert(dest);
    }
  }

  auto read_pending = [db = state->db, identity] { return db::list_pending_blackholes(*db, identity); };
  auto queued = co_await db::run_db_task(state->blocking, std::move(read_pending));
  std::unordered_set<std::string> pending;
  // If the queue cannot be read, the list is still returned, with no entry marked as pending.
  if (queued && *queued) {
    for (auto& row : **queued) pending.insert(std::move(row.dest_hash));
  }

  nlohmann::json list = nlohmann::json::array();
  for (auto& entry : entries) {
    // Copied before the entry is moved into the list. Matching is by exact text, so the stored
    // hash must be spelled as in the sets, which hold lower-case hex for what the transport
    // reported.
    const std::string hash = hash_of(entry);
    entry["is_network_blocked"] = network_blocked.contains(hash);
    entry["is_blackhole_pending"] = pending.contains(hash);
    list.push_back(std::move(entry));
  }
  co_return list;
}

// Also registers the blackhole commands, which have no command list of their own. Blocking and
// unblocking take their fields through a single "args" parameter; the other commands take none.
std::vector<CommandWrapper> blocking_commands() {
  std::vector<CommandWrapper> wrappers;
  wrappers.push_back(task_command("block_contact", block_contact, param<BlockContactArgs>("args")));
  wrappers.push_back(task_command("unblock_contact", unblock_contact, param<UnblockContactArgs>("args")));
  wrappers.push_back(task_command("api_blocked_contacts", api_blocked_contacts));
  wrappers.push_back(task_command("get_blackhole", get_blackhole));
  wrappers.push_back(task_command("clear_system_blackholes", clear_system_blackholes));
  wrappers.push_back(task_command("purge_unverified_blackholes", purge_unverified_blackholes));
  return wrappers;
}

}  // namespace corvanta::commands
