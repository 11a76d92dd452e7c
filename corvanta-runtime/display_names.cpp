/*
 * Finds the name to show for a peer by trying sources in a fixed order and falling back to a
 * shortened hash. The two lookup helpers turn a failed query, a missing row and a blank name into
 * the same empty result, so the resolver only has to take the first one that has a value. The
 * asynchronous form runs that same resolver as one job on the blocking pool.
 */
#include "corvanta-runtime/display_names.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "base/text/utf8.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/connection/task.hpp"

namespace corvanta::runtime {

namespace {

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

std::optional<std::string> contact_name(db::DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  auto contact = db::get_contact(pool, dest_hash, identity_id);
  if (!contact || !contact->is_object()) return std::nullopt;
  auto name = contact->find("display_name");
  if (name == contact->end() || !name->is_string()) return std::nullopt;
  // Refers into `contact`; the return below copies the text out before the record goes.
  const auto& text = name->get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  return text;
}

std::optional<std::string> announced_name(db::DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  // The query takes a list of hashes, so the single one is wrapped.
  const std::string hashes[] = {std::string(dest_hash)};
  for (const auto& peer : db::get_peers_by_hashes(pool, hashes, identity_id)) {
    const std::string_view trimmed = base::trim_white_space(peer.display_name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

std::string short_hash(std::string_view hash) {
  // Up to 12 bytes the two ends would already cover the whole text; 13 is the first length at
  // which one is left out.
  if (hash.size() < 13) return std::string(hash);
  std::string out(hash.substr(0, 6));
  out += "..";
  out += hash.substr(hash.size() - 6);
  return out;
}

std::string resolve_display_name(db::DbPool& pool, std::string_view dest_hash, std::string_view identity_id) {
  if (auto name = contact_name(pool, dest_hash, identity_id)) return std::move(*name);
  if (auto name = announced_name(pool, dest_hash, identity_id)) return std::move(*name);
  return short_hash(dest_hash);
}

asio::awaitable<std::string> resolve_display_name_async(std::shared_ptr<RuntimeState> state, std::string dest_hash,
                                                        std::string identity_id) {
  // Copies the strings, because dest_hash is needed again below if the job fails.
  auto work = [pool = state->db, dest_hash, identity_id] { return resolve_display_name(*pool, dest_hash, identity_id); };
  auto name = co_await db::run_db_task(state->blocking, std::move(work));
  if (!name) co_return short_hash(dest_hash);
  co_return std::move(*name);
}

}  // namespace corvanta::runtime
