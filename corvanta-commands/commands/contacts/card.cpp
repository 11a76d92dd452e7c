/*
 * Exports an identity as a contact card, previews a card and imports one as a contact. Export
 * finds the public key, in the running LXMF manager's sources first and in the exportable key
 * store after that, proves that it belongs to the requested hash, and reads its own payload back
 * before answering. Import parses the card, stores contact and sighting in one database step,
 * hands the key to the manager, and only then sends events. Key and database work runs as steps on
 * the blocking pool, and the manager is touched only under its lock.
 */
#include "corvanta-commands/commands/contacts/card.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/bytes.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/contacts/card_format.hpp"
#include "corvanta-commands/commands/contacts/contacts.hpp"
#include "corvanta-commands/commands/identity/exportable_key.hpp"
#include "corvanta-db/peers/activity.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/contacts_payload.hpp"
#include "corvanta-runtime/lxmf/crypto_state.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands {
namespace {

// Exactly 32 bytes from 64 hexadecimal digits.
std::optional<std::array<uint8_t, 32>> decode_hex_key32(std::string_view text) {
  // With the length fixed at 64 digits the decoded bytes fill the array exactly; the copy below
  // relies on that.
  if (!runtime::is_hex_len_between(text, 64, 64)) return std::nullopt;
  const auto bytes = base::from_hex(text);
  if (!bytes) return std::nullopt;
  std::array<uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The public key from a hardware identity record whose hash and keys name `hash_hex`.
std::optional<rns::identity::PublicKey> hwid_public_key(const HwidRecordReader& read, const std::filesystem::path& file,
                                                        const std::string& hash_hex) {
  if (!read) return std::nullopt;
  const auto record = read(file);
  // A record that names another identity is passed over, not reported, and the caller goes on to
  // its next source.
  if (!record || record->hash != hash_hex) return std::nullopt;
  const auto x25519 = decode_hex_key32(record->x25519_pub);
  const auto ed25519 = decode_hex_key32(record->ed25519_pub);
  if (!x25519 || !ed25519) return std::nullopt;
  // X25519 takes bytes 0 to 31 and Ed25519 bytes 32 to 63. The identity hash depends on this
  // order: joined the other way round, the keys would fail the check below.
  rns::identity::PublicKey joined{};
  std::copy(x25519->begin(), x25519->end(), joined.begin());
  std::copy(ed25519->begin(), ed25519->end(), joined.begin() + 32);
  const auto identity = rns::identity::identity_from_public_key(joined);
  // The hash written in the record says nothing about the keys next to it, so it is computed again
  // from the joined key.
  if (!identity || base::to_hex(identity->hash()) != hash_hex) return std::nullopt;
  return joined;
}

// The first source that has the identity's public key: the running manager's own identity,
// the hardware record, the stored key file. Called with the manager lock held.
std::optional<rns::identity::PublicKey> public_key_from_manager(const runtime::LxmfManager& manager,
                                                                const std::string& hash_hex,
                                                                const HwidRecordReader& read_hwid) {
  // The running identity needs no file at all, so it is tried first.
  if (manager.identity_hash_hex == hash_hex) return manager.identity.public_key();
  const auto dir = manager.app_dir / "identities" / hash_hex;
  if (auto key = hwid_public_key(read_hwid, dir / "identity.hwid", hash_hex)) return key;
  auto stored = runtime::read_identity_key_file(manager, hash_hex);
  if (!stored) return std::nullopt;
  auto identity = rns::identity::identity_from_private_key(*stored);
  // Wiped before the result is looked at, so the private key does not stay in this buffer on
  // either way out. It has to come after the identity is derived from it.
  base::secure_zero(*stored);
  if (!identity) return std::nullopt;
  return identity->public_key();
}

// The view points into the row's own string, so the row must outlive it. A missing row, a missing
// key and a value that is not text all give an empty result.
std::optional<std::string_view> text_member(const std::optional<nlohmann::json>& row, const char* key) {
  if (!row || !row->is_object()) return std::nullopt;
  const auto it = row->find(key);
  if (it == row->end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, AppError>> api_contact_card(CommandContext context,
                                                                           std::optional<std::string> hash_hex,
                                                                           ContactCardOptions options) {
  auto state = context.state;
  std::string hash;
  if (hash_hex && !base::trim_white_space(*hash_hex).empty()) {
    hash = *hash_hex;  // as given: a hash with blanks around it is refused, not trimmed
  } else {
    // A missing or blank hash selects the active identity. If there is none, `hash` stays empty
    // and the length check below refuses it.
    auto active = co_await runtime::active_identity_hashes_async(state);
    if (active) hash = active->identity_hash;
  }
  // The hash becomes a directory name in the key lookup, so it must be plain hexadecimal digits
  // before any path is built from it.
  if (!runtime::is_hex_len_between(hash, 16, 128)) co_return std::unexpected(app_error_bad_request("Invalid identity hash"));

  // Key files and records are read on the blocking pool, under the manager lock.
  auto find_key = [state, hash, read_hwid = options.read_hwid]() -> std::expected<rns::identity::PublicKey, AppError> {
    {
      // The inner scope lets go of the manager lock before the fallback, which works on the whole
      // state and runs without it.
      std::lock_guard lock(state->lxmf.mutex);
      if (state->lxmf.value) {
        if (auto key = public_key_from_manager(*state->lxmf.value, hash, read_hwid)) return *key;
      }
    }
    auto stored = load_exportable_identity_key(*state, hash);
    if (!stored) return std::unexpected(stored.error());
    auto identity = rns::identity::identity_from_private_key(*stored);
    if (!identity) return std::unexpected(app_error_bad_request("Invalid key"));
    return identity->public_key();
  };
  auto found = co_await run_blocking_step(state->blocking, "contact card key", std::move(find_key));
  // Two results are nested: the outer one says whether the step ran, the inner one whether a key
  // was found. Both must be checked before the double dereference.
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(found->error());
  const rns::identity::PublicKey public_key = **found;

  const auto identity = rns::identity::identity_from_public_key(public_key);
  if (!identity) co_return std::unexpected(app_error_bad_request("Invalid public key"));
  // The key may come from any of several sources, and not each of them compares it with the hash,
  // so this one check covers them all. Without it a card could pair one identity's hash with
  // another's key.
  if (base::to_hex(identity->hash()) != hash) {
    co_return std::unexpected(AppError{"conflict", "Identity public key hash mismatch"});
  }
  const std::string lxmf_hash = base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity->hash()));

  // An identity without a metadata row still gets a card; display name and nickname are then
  // passed on as absent.
  auto read_row = [db = state->db, hash] { return db::get_identity(*db, hash); };
  auto row = co_await run_db_step(state->blocking, "identity metadata", std::move(read_row));
  if (!row) co_return std::unexpected(row.error());

  const std::string payload = build_contact_card_payload(text_member(*row, "display_name"), text_member(*row, "nickname"),
                                                         lxmf_hash, hash, public_key);
  const auto parsed = parse_contact_card_payload(payload);
  // Internal and not a bad request: the caller sent only a hash, and the payload that failed to
  // parse was built here.
  if (!parsed) co_return std::unexpected(app_error_internal(parsed.error()));
  co_return contact_card_json(*parsed, payload);
}

// Uses no state and stores nothing, so a card can be looked at before it is imported. The answer
// has the same form as the export's, with blanks around the payload removed.
asio::awaitable<std::expected<nlohmann::json, AppError>> api_preview_contact_card(CommandContext, std::string payload) {
  const auto parsed = parse_contact_card_payload(payload);
  if (!parsed) co_return std::unexpected(app_error_bad_request(parsed.error()));
  co_return contact_card_json(*parsed, base::trim_white_space(payload));
}

asio::awaitable<std::expected<nlohmann::json, AppError>> import_contact_card(CommandContext context,
                                                                              std::string payload) {
  auto state = context.state;
  const auto parsed = parse_contact_card_payload(payload);
  if (!parsed) co_return std::unexpected(app_error_bad_request(parsed.error()));
  // The steps below run on the blocking pool and take their own copy of the card, so they do not
  // depend on this coroutine's variables.
  const ParsedContactCard card = *parsed;
  auto active = co_await runtime::active_identity_hashes_async(state);
  const std::string identity = active ? active->identity_hash : std::string();
  const std::string key_hex = base::to_hex(card.public_key);
  // A clock set before 1970 gives a negative time; -5 is stored as 0.
  const double now = std::max(0.0, state->clock->now_timestamp());

  auto store = [db = state->db, card, key_hex, identity, now] {
    auto conn = db->get();
    if (!conn) return nlohmann::json::array();
    // An unnamed card passes no name to the contact, as opposed to an empty one.
    const std::optional<std::string_view> name =
        card.display_name.empty() ? std::nullopt : std::optional<std::string_view>(card.display_name);
    db::upsert_contact(*db, card.lxmf_hash, name, key_hex, identity);
    const db::AnnouncedDestination sighting{.dest_hash = card.lxmf_hash, .display_name = card.display_name,
                                            .last_seen = now};
    (void)db::record_identity_activity_batch(*db, std::span(&sighting, 1), card.identity_hash, "lxmf.delivery");
    // Read after the write and within the same step, so the list sent out later already has the
    // new contact.
    return runtime::contacts_update_payload(db::get_contacts_conn(**conn, identity));
  };
  auto list = co_await run_db_step(state->blocking, "contact-card import", std::move(store));
  if (!list) co_return std::unexpected(list.error());

  // The key is known to LXMF before the peer ever announces; the save lands it on disk so a
  // restart keeps it.
  auto remember = [state, card] {
    std::lock_guard lock(state->lxmf.mutex);
    // With no manager running there is nothing to teach; the contact row written above already
    // carries the key as hexadecimal text.
    if (!state->lxmf.value) return;
    (void)runtime::remember_identity(*state->lxmf.value, card.lxmf_hash, card.public_key, std::nullopt);
    runtime::save_crypto_state(*state->lxmf.value);
  };
  // The outcome is dropped on purpose: the contact is stored by now, so trouble with this step
  // does not turn the import into an error.
  auto remembered = co_await run_blocking_step(state->blocking, "contact-card key", std::move(remember));
  (void)remembered;

  // Events wait until both steps are over, so a listener that reacts to them does not run ahead of
  // the key step.
  state->emitter->emit("contacts_update", std::move(*list));
  // A card without a name is announced by the first 12 characters of its LXMF hash, so
  // a1b2c3d4e5f60718... shows as a1b2c3d4e5f6. The stored contact does not get this substitute.
  state->emitter->emit("contact_added",
                       nlohmann::json{{"hash", card.lxmf_hash},
                                      {"display_name", card.display_name.empty() ? card.lxmf_hash.substr(0, 12)
                                                                                 : card.display_name}});
  co_await emit_peer_update(state, card.lxmf_hash);
  co_return contact_card_json(card, base::trim_white_space(payload));
}

std::vector<CommandWrapper> contact_card_commands(ContactCardOptions options) {
  // Holds its own copy of the options, because the wrapper is called long after this function has
  // returned.
  auto card = [options](CommandContext context, std::optional<std::string> hash_hex) {
    return api_contact_card(std::move(context), std::move(hash_hex), options);
  };
  std::vector<CommandWrapper> wrappers;
  // Callers send the argument as hashHex. It is optional, and leaving it out asks for the active
  // identity's card.
  wrappers.push_back(task_command("api_contact_card", card, param<std::optional<std::string>>("hashHex")));
  wrappers.push_back(task_command("api_preview_contact_card", api_preview_contact_card, param<std::string>("payload")));
  wrappers.push_back(task_command("import_contact_card", import_contact_card, param<std::string>("payload")));
  return wrappers;
}

}  // namespace corvanta::commands
