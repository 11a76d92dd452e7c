/*
 * Offers the name in each announce to the active identity's contacts and, if any row changed,
 * sends the full contact list once. The database jobs are awaited one after another on the
 * blocking pool, and completed turns a failed job into an exception that leaves the coroutine.
 */
#include "corvanta-runtime/state_task/contact_names.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/announce/app_data.hpp"
#include "corvanta-runtime/contacts_payload.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::runtime {
namespace {

// Fails the task the way an awaited database job that never completed does.
template <typename T>
T completed(std::expected<T, std::string> outcome) {
  // The job's own error text is dropped; callers see this fixed message.
  if (!outcome) throw std::runtime_error("db task panicked");
  return std::move(*outcome);
}

}  // namespace

asio::awaitable<void> refresh_contact_names(std::shared_ptr<RuntimeState> state,
                                            std::shared_ptr<const AnnounceRows> announces) {
  auto read_active = [pool = state->db] { return db::get_active_identity(*pool); };
  auto active = completed(co_await db::run_db_task(state->blocking, std::move(read_active)));
  if (!active) co_return;
  const auto hash = active->find("hash");
  // A missing, non-string or empty hash ends the refresh quietly, before any contact is touched.
  if (hash == active->end() || !hash->is_string() || hash->get<std::string>().empty()) co_return;
  const std::string identity = hash->get<std::string>();

  bool changed = false;
  for (const auto& announce : *announces) {
    if (!announce.app_data) continue;
    std::string name = display_name_from_app_data(*announce.app_data);
    if (name.empty()) continue;
    // The job owns its data because it runs on another thread; `identity` is copied since later
    // announces need it again.
    auto update = [pool = state->db, dest = base::to_hex(announce.dest_hash), name = std::move(name), identity] {
      return db::refresh_contact_display_name(*pool, dest, name, identity);
    };
    if (completed(co_await db::run_db_task(state->blocking, std::move(update)))) changed = true;
  }
  if (!changed) co_return;
  // Read after the last update, so one event shows every new name.
  auto list = [pool = state->db, identity] { return db::get_contacts(*pool, identity); };
  auto contacts = completed(co_await db::run_db_task(state->blocking, std::move(list)));
  state->emitter->emit("contacts_update", contacts_update_payload(contacts));
}

}  // namespace corvanta::runtime
