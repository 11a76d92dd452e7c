/*
 * Finds keys and identity hashes for LXMF destinations in what is already stored. Hydration goes
 * from the cheap checks to the dear ones: the form of the address, the manager's own map, the
 * contact row, and then the proof that the key yields that address; only after this is the key
 * remembered and a save queued. Resolving asks the transport first and falls back to the database.
 * Stored text is treated as unchecked input and has to be hex of the exact length.
 */
#include "corvanta-commands/commands/shared/identity_hydration.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands {
namespace {

// Returns a view into the argument, which must outlive the result. The cast to unsigned char
// matters because isspace is undefined for negative values.
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// True for empty text, so callers have to check the length as well.
bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Exactly `bytes` bytes written as hexadecimal digits of either case.
std::optional<base::ByteVec> decode_exact_hex(std::string_view text, size_t bytes) {
  // The length is compared before decoding, so 16 bytes need 32 digits; 30 or 34 are refused and
  // not padded or cut.
  if (text.size() != bytes * 2 || !all_hex(text)) return std::nullopt;
  return base::from_hex(text);
}

// A missing manager reads as not knowing the destination. The lock ends with the call, so the
// answer may be out of date by the time it is used.
bool manager_knows(runtime::RuntimeState& state, const std::string& dest) {
  std::lock_guard lock(state.lxmf.mutex);
  return state.lxmf.value && state.lxmf.value->known_identities.contains(dest);
}

}  // namespace

asio::awaitable<bool> hydrate_identity_from_contact(std::shared_ptr<runtime::RuntimeState> state, std::string dest) {
  std::string normalized(trim(dest));
  // The map is searched by text, and the address computed below is compared as text too, so
  // capitals would make a known destination look unknown.
  std::transform(normalized.begin(), normalized.end(), normalized.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (normalized.size() != 32 || !all_hex(normalized)) co_return false;
  if (manager_knows(*state, normalized)) co_return true;

  auto active = co_await runtime::active_identity_hashes_async(state);
  std::string identity = active ? active->identity_hash : std::string();
  auto read = [db = state->db, normalized, identity] { return db::get_contact(*db, normalized, identity); };
  auto contact = co_await db::run_db_task(state->blocking, std::move(read));
  // The outer test is for a failed job, the inner one for a contact that was not found; both end
  // quietly.
  if (!contact || !*contact) co_return false;
  const nlohmann::json& row = **contact;
  if (!row.is_object() || row.empty()) co_return false;
  const auto key_field = row.find("identity_pubkey");
  if (key_field == row.end() || !key_field->is_string()) co_return false;
  const auto key = decode_exact_hex(trim(key_field->get_ref<const std::string&>()), rns::identity::kPublicKeyLength);
  if (!key) co_return false;

  auto identity_key = rns::identity::identity_from_public_key(*key);
  if (!identity_key) {
    BASE_LOG(warn, kSharedLogTarget, "contact identity public key is invalid", {"dest", normalized});
    co_return false;
  }
  // The address follows from the key, so computing it again shows whether the two belong together.
  // Without this step a contact row holding someone else's key would have messages encrypted for
  // the wrong identity.
  const std::string expected =
      base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity_key->hash()));
  if (expected != normalized) {
    BASE_LOG(warn, kSharedLogTarget, "contact identity public key does not match LXMF destination",
             {"dest", normalized}, {"expected", expected});
    co_return false;
  }
  // Taken after the last co_await, so the mutex is never held across a suspension. The manager is
  // tested again because it may have gone while the coroutine was waiting.
  std::lock_guard lock(state->lxmf.mutex);
  if (!state->lxmf.value) co_return false;
  (void)runtime::remember_identity(*state->lxmf.value, normalized, identity_key->public_key(), std::nullopt);
  // The files are written on the blocking pool, from a copy taken here under the lock.
  runtime::queue_crypto_state_save(*state->lxmf.value, state->blocking);
  BASE_LOG(debug, kSharedLogTarget, "hydrated LXMF identity from contact card", {"dest", normalized});
  co_return true;
}

// `dest_hex` and `dest_hash` have to name the same destination: the transport is asked with one
// and the database with the other, and nothing here compares them.
asio::awaitable<std::optional<base::Hash16>> resolve_identity_hash_for_dest(std::shared_ptr<runtime::RuntimeState> state,
                                                                           std::string dest_hex,
                                                                           base::Hash16 dest_hash) {
  auto asked = query_transport(state, rns::transport::request::ResolveIdentityHash{dest_hash});
  auto answer = co_await std::move(asked);
  if (answer) {
    // An error, an answer of another kind and an empty result all lead on to the database.
    if (const auto* found = std::get_if<rns::transport::response::HashResult>(&*answer); found && found->value)
      co_return found->value;
  }
  auto read = [db = state->db, dest_hex] { return db::get_identity_hash_for_dest(*db, dest_hex); };
  auto stored = co_await db::run_db_task(state->blocking, std::move(read));
  if (!stored || !*stored) co_return std::nullopt;
  const auto bytes = decode_exact_hex(trim(**stored), 16);
  if (!bytes) co_return std::nullopt;
  base::Hash16 hash{};
  // Fits because the decoding above accepts 16 bytes and no other length.
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  co_return hash;
}

}  // namespace corvanta::commands
