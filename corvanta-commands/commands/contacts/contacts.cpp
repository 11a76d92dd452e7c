/*
 * Serves the active identity's contact list as commands and tells listeners about changes through
 * events. The four handlers look up the active identity before their database work, then hand that
 * work to state->blocking in a lambda that owns copies of what it reads. Adding and removing check
 * the typed hash first, write, reread the list in the same step, and then emit the new list
 * followed by a peer update. The status check instead compares the stored contacts with a snapshot
 * of the paths the node knows.
 */
#include "corvanta-commands/commands/contacts/contacts.hpp"

#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/contacts/address.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/contacts_payload.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

constexpr size_t kDisplayNameChars = 64;
// Both bounds count hex characters, not bytes. The refusal text in add_contact spells out 16-64,
// so it has to change together with them.
constexpr size_t kContactHashMin = 16;
constexpr size_t kContactHashMax = 64;

// Without an active identity this yields an empty string rather than an error, and the callers go
// on with that as their identity key.
asio::awaitable<std::string> identity_id_of(std::shared_ptr<runtime::RuntimeState> state) {
  auto active = co_await runtime::active_identity_hashes_async(std::move(state));
  co_return active ? active->identity_hash : std::string();
}

// A missing time and a NaN or infinite one all become null, because JSON numbers cannot express
// non-finite values.
nlohmann::json seconds_or_null(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

nlohmann::json peer_update_entry(const db::PeerRow& row) {
  std::vector<std::string> services = row.services;
  // A contact whose row lists no services is still shown with lxmf.delivery; a peer that is not a
  // contact keeps its empty list. Only the local copy changes, not the row.
  if (services.empty() && row.is_contact) services.push_back("lxmf.delivery");
  return nlohmann::json{
      {"hash", row.dest_hash},
      {"identity_hash", row.identity_hash},
      {"last_seen", seconds_or_null(row.last_seen)},
      {"first_seen", seconds_or_null(row.first_seen)},
      {"display_name", row.display_name},
      {"profile_status", row.profile_status},
      {"is_contact", row.is_contact},
      {"last_interface", row.last_interface},
      {"services", services},
  };
}

// The identity's contacts as the page's list, read on a pooled connection; empty without one.
nlohmann::json read_contact_list(db::DbPool& pool, const std::string& identity_id) {
  auto conn = pool.get();
  if (!conn) return nlohmann::json::array();
  return runtime::contacts_update_payload(db::get_contacts_conn(**conn, identity_id));
}

}  // namespace

// Both parameters are taken by value so that the coroutine frame owns them while it is suspended.
asio::awaitable<void> emit_peer_update(std::shared_ptr<runtime::RuntimeState> state, std::string hash) {
  const std::string identity = co_await identity_id_of(state);
  auto read = [db = state->db, hash, identity] {
    const std::string hashes[] = {hash};
    return db::get_peers_by_hashes(*db, hashes, identity);
  };
  auto rows = co_await db::run_db_task(state->blocking, std::move(read));
  // One hash was asked for, so the first row is the whole answer.
  if (rows && !rows->empty()) {
    state->emitter->emit("peers_updated", nlohmann::json{{"peers", nlohmann::json::array({peer_update_entry(rows->front())})}});
  } else {
    state->emitter->emit("peer_removed", nlohmann::json{{"hash", hash}});
  }
}

asio::awaitable<std::expected<nlohmann::json, AppError>> api_contacts(CommandContext context) {
  auto state = context.state;
  const std::string identity = co_await identity_id_of(state);
  auto read = [db = state->db, identity] { return db::get_contacts(*db, identity); };
  auto contacts = co_await db::run_db_task(state->blocking, std::move(read));
  // A failed task is logged and answered with an empty list, whereas add_contact and
  // remove_contact pass their error on to the caller.
  if (!contacts) {
    BASE_LOG(error, kContactsLogTarget, "contacts db task panicked", {"error", contacts.error()});
    co_return nlohmann::json::array();
  }
  co_return runtime::contacts_update_payload(*contacts);
}

asio::awaitable<std::expected<nlohmann::json, AppError>> add_contact(CommandContext context, AddContactArgs args) {
  auto state = context.state;
  // The check comes before the identity lookup and the write, so a refused hash touches no row and
  // emits no event.
  const auto hash = runtime::user_hash_text(args.hash, kContactHashMin, kContactHashMax);
  if (!hash) {
    co_return std::unexpected(app_error_bad_request("Invalid identity hash. Must be 16-64 hex characters (0-9, a-f)."));
  }
  // No name and a blank name differ: an absent one stays nullopt and leaves a stored name alone,
  // while "   " is trimmed to an empty string and stored as such. Longer names are cut to 64
  // characters.
  std::optional<std::string> name;
  if (args.display_name) name = runtime::truncate_trimmed(*args.display_name, kDisplayNameChars);
  const std::string identity = co_await identity_id_of(state);

  // The name is copied rather than moved, as the event and the answer below still need it. The
  // string_view made inside points at the lambda's own copy, which lives for the whole call.
  auto work = [db = state->db, hash = *hash, name, identity] {
    db::upsert_contact(*db, hash, name ? std::optional<std::string_view>(*name) : std::nullopt, std::nullopt, identity);
    return read_contact_list(*db, identity);
  };
  auto list = co_await run_db_step(state->blocking, "add_contact", std::move(work));
  if (!list) co_return std::unexpected(list.error());

  state->emitter->emit("contacts_update", std::move(*list));
  // Only the event falls back to a short form of the hash, for example a1b2c3d4e5f6 for
  // a1b2c3d4e5f60718; the answer reports a missing name as null. A checked hash has at least 16
  // characters, so 12 are there to take.
  state->emitter->emit("contact_added",
                       nlohmann::json{{"hash", *hash}, {"display_name", name ? *name : hash->substr(0, 12)}});
  co_await emit_peer_update(state, *hash);
  co_return nlohmann::json{{"hash", *hash}, {"display_name", name ? nlohmann::json(*name) : nlohmann::json(nullptr)}};
}

asio::awaitable<std::expected<void, AppError>> remove_contact(CommandContext context, std::string hash_text) {
  auto state = context.state;
  const auto hash = runtime::user_hash_text(hash_text, kContactHashMin, kContactHashMax);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash for removal."));
  const std::string identity = co_await identity_id_of(state);

  // The delete and the reread share one pooled connection, so the list returned is the one after
  // the delete. Removing a hash that is no contact matches no row and still goes on to emit the
  // list.
  auto work = [db = state->db, hash = *hash, identity] {
    auto conn = db->get();
    if (!conn) return nlohmann::json::array();
    // Only this identity's row of this contact: messages, blocks and the peer's activity stay.
    if (auto stmt = (*conn)->prepare("DELETE FROM contacts WHERE dest_hash = ?1 AND identity_id = ?2")) {
      stmt->bind(1, hash).bind(2, identity);
      (void)stmt->run();
    }
    return runtime::contacts_update_payload(db::get_contacts_conn(**conn, identity));
  };
  auto list = co_await run_db_step(state->blocking, "remove_contact", std::move(work));
  if (!list) co_return std::unexpected(list.error());

  state->emitter->emit("contacts_update", std::move(*list));
  // The peer's own entry can outlive the contact, so this sends either the entry with is_contact
  // false or peer_removed.
  co_await emit_peer_update(state, *hash);
  co_return std::expected<void, AppError>();
}

asio::awaitable<std::expected<nlohmann::json, AppError>> check_contact_status(CommandContext context) {
  auto state = context.state;
  const std::string identity = co_await identity_id_of(state);
  std::unordered_set<std::string> paths;
  {
    // The braces end the lock before the next co_await. A std::mutex must be unlocked by the
    // thread that locked it, and a suspended coroutine may resume on another.
    std::lock_guard lock(state->known_path_destinations.mutex);
    paths.reserve(state->known_path_destinations.value.size());
    // Paths are kept as bytes and contacts as lower-case text, so the paths are turned into hex
    // once here and then compared as strings.
    for (const auto& destination : state->known_path_destinations.value) paths.insert(base::to_hex(destination));
  }
  auto work = [state, identity, paths = std::move(paths)]() -> std::optional<nlohmann::json> {
    // The manager slot is only a readiness gate; it is held for the query as the other users
    // of the manager expect.
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) return std::nullopt;
    nlohmann::json statuses = nlohmann::json::object();
    for (const auto& contact : db::get_contacts(*state->db, identity)) {
      // Entries that are not objects or have no textual dest_hash are passed over; get_ref below
      // would throw on any other type.
      const auto dest = contact.is_object() ? contact.find("dest_hash") : contact.end();
      if (!contact.is_object() || dest == contact.end() || !dest->is_string()) continue;
      const auto& text = dest->get_ref<const std::string&>();
      statuses[text] = paths.contains(text) ? "known" : "unknown";
    }
    return statuses;
  };
  auto statuses = co_await db::run_db_task(state->blocking, std::move(work));
  // The outer check covers a failed task, the inner one a manager that is not there yet; both
  // answer with an empty object.
  if (!statuses || !*statuses) co_return nlohmann::json::object();
  co_return std::move(**statuses);
}

// The text given to param is the key the argument has in the JSON call, so remove_contact is
// called with {"hash": "..."} and add_contact with its record nested under "args".
std::vector<CommandWrapper> contact_commands(ContactCardOptions card_options) {
  std::vector<CommandWrapper> wrappers;
  wrappers.push_back(task_command("api_contacts", api_contacts));
  wrappers.push_back(task_command("add_contact", add_contact, param<AddContactArgs>("args")));
  wrappers.push_back(task_command("remove_contact", remove_contact, param<std::string>("hash")));
  wrappers.push_back(task_command("check_contact_status", check_contact_status));
  wrappers.push_back(task_command("api_resolve_address", api_resolve_address, param<std::string>("hash")));
  for (auto& wrapper : contact_card_commands(std::move(card_options))) wrappers.push_back(std::move(wrapper));
  return wrappers;
}

}  // namespace corvanta::commands
