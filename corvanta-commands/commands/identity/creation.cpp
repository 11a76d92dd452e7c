/*
 * Turns key material or a recovery phrase into a stored identity. Both commands get a private key
 * from a phrase and pass it through import_with_phrase to import_identity_and_activate, then leave
 * the phrase in the identity's folder. The import works in a fixed order: name, decoding,
 * duplicate check, store, phrase file, activation. Its slow steps run as tasks on state->blocking,
 * each awaited before the next begins. An error before the store leaves nothing behind, while one
 * after it leaves the identity in place.
 */
#include "corvanta-commands/commands/identity/creation.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/identity/import_decoding.hpp"
#include "corvanta-commands/commands/identity/log_target.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/recovery_phrase.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "corvanta-runtime/vault/protection_files.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;

// Used for a row that already exists. A refusal from the store itself goes out as bad_request,
// even with the same text.
AppError conflict(std::string message) { return AppError{"conflict", std::move(message)}; }

// Writes the phrase beside the identity; a failure is only logged.
asio::awaitable<void> store_phrase_sidecar(std::shared_ptr<runtime::RuntimeState> state, std::string hash,
                                           std::string phrase, std::string_view failure_message) {
  // The task owns its copies of the folder and the phrase, since it runs on another thread. It is
  // mutable so that the phrase can be wiped once written.
  auto store = [dir = state->app_dir / "identities" / hash, phrase = std::move(phrase)]() mutable {
    auto stored = runtime::store_recovery_phrase(dir, phrase);
    base::secure_zero(phrase);
    return stored ? std::string() : stored.error().message();
  };
  auto pending = base::run_blocking(state->blocking, std::move(store));
  auto stored = co_await std::move(pending);
  // Two failures meet here: the outer one means the task did not run through, the inner text is
  // the write error and is empty on success.
  const std::string error = stored ? *stored : stored.error();
  if (!error.empty()) BASE_LOG(warn, kIdentityLogTarget, failure_message, {"error", error});
}

// The created or restored identity's answer, with its phrase kept beside it.
asio::awaitable<Result> import_with_phrase(std::shared_ptr<runtime::RuntimeState> state,
                                           runtime::PrivateKey64 key, std::optional<std::string> nickname,
                                           std::string phrase) {
  // The decoder takes 64 bytes as a raw key, so the answer's format is "raw-private-key" and no
  // backup pin is needed. Such a key carries no phrase, which is why the phrase file is written
  // here and not by the import.
  std::vector<uint8_t> material(key.begin(), key.end());
  auto pending = import_identity_and_activate(state, std::move(material), std::move(nickname), std::nullopt);
  auto imported = co_await std::move(pending);
  // A refused import returns before the phrase is written, so a conflict never puts a phrase file
  // into the existing identity's folder.
  if (!imported) co_return imported;
  auto hash = imported->find("hash");
  if (hash != imported->end() && hash->is_string()) {
    auto stored = store_phrase_sidecar(state, hash->get<std::string>(), phrase, "could not store recovery-phrase sidecar");
    co_await std::move(stored);
  }
  base::secure_zero(phrase);
  co_return imported;
}

}  // namespace

asio::awaitable<Result> import_identity_and_activate(std::shared_ptr<runtime::RuntimeState> state,
                                                     std::vector<uint8_t> material,
                                                     std::optional<std::string> nickname,
                                                     std::optional<std::string> backup_pin) {
  // Checked before decoding, so a refused name costs no key derivation. A missing nickname is
  // cleaned as an empty one.
  auto cleaned = runtime::sanitize_display_name(nickname.value_or(""));
  if (!cleaned) co_return std::unexpected(app_error_bad_request(cleaned.error()));
  // A backup's key derivations take seconds and tens of MiB: never on a runtime worker.
  auto decode = [material = std::move(material), pin = std::move(backup_pin)]() mutable {
    // Decoding reads both the material and the pin, so the wipes must follow it.
    auto out = decode_identity_import(material, pin);
    base::secure_zero(material);
    if (pin) base::secure_zero(*pin);
    return out;
  };
  auto pending_decode = base::run_blocking(state->blocking, std::move(decode));
  auto decoding = co_await std::move(pending_decode);
  // The outer result tells whether the task ran, the inner one whether the material was accepted:
  // internal for the first, bad_request for the second.
  if (!decoding) co_return std::unexpected(app_error_internal("identity import decode task panicked"));
  auto& decoded = *decoding;
  if (!decoded) co_return std::unexpected(app_error_bad_request(decoded.error()));
  std::string hash;
  {
    // The hash comes from the key itself and is what the duplicate check looks up. The block ends
    // the identity object before the next co_await.
    auto identity = rns::identity::identity_from_private_key(decoded->key);
    if (!identity) co_return std::unexpected(app_error_bad_request("Invalid identity key: " + identity.error().message()));
    hash = base::to_hex(identity->hash());
  }

  // This looks at rows only. A key file whose row is gone passes here and is refused by the store
  // below.
  auto find = [pool = state->db, hash] { return db::get_identity(*pool, hash).has_value(); };
  auto pending_find = db::run_db_task(state->blocking, std::move(find));
  auto found = co_await std::move(pending_find);
  if (!found) co_return std::unexpected(app_error_internal("identity duplicate check db task panicked"));
  if (*found) co_return std::unexpected(conflict("Identity already exists"));

  // Under the current-identity lock, so that no runtime work that takes it meets a half-written
  // identity.
  auto store = [state, key = decoded->key, nickname = *cleaned]() -> std::expected<runtime::ImportedIdentity, std::string> {
    // Locked inside the task and released when it returns, so the mutex is never held across a
    // co_await.
    std::lock_guard lock(state->lxmf.mutex);
    const std::filesystem::path base = state->lxmf.value ? state->lxmf.value->app_dir : state->app_dir;
    return runtime::import_identity_key(base, base::ByteSpan(key), nickname, *state->db);
  };
  auto pending_store = base::run_blocking(state->blocking, std::move(store));
  auto stored = co_await std::move(pending_store);
  if (!stored) co_return std::unexpected(app_error_internal("import_identity task panicked"));
  if (!*stored) co_return std::unexpected(app_error_bad_request(stored->error()));
  const runtime::ImportedIdentity imported = **stored;

  // Set when the material itself carried a phrase. A failed write only warns, and activation still
  // follows.
  if (decoded->phrase) {
    auto kept = store_phrase_sidecar(state, imported.identity_hash, *decoded->phrase,
                                     "could not store imported recovery-phrase sidecar");
    co_await std::move(kept);
  }

  // Read after the store, which must leave the new row inactive: if it were already active, the
  // first identity would be answered with activated false.
  auto read_active = [pool = state->db] { return db::get_active_identity(*pool).has_value(); };
  auto pending_active = db::run_db_task(state->blocking, std::move(read_active));
  auto any_active = co_await std::move(pending_active);
  if (!any_active) co_return std::unexpected(app_error_internal("active identity db task panicked"));
  const bool activated = !*any_active;
  if (activated) {
    // Should this step fail, the row is already stored, so repeating the import answers "Identity
    // already exists".
    auto activate = [pool = state->db, hash = imported.identity_hash] { return db::set_active_identity(*pool, hash); };
    auto pending_activate = db::run_db_task(state->blocking, std::move(activate));
    auto done = co_await std::move(pending_activate);
    if (!done) co_return std::unexpected(app_error_internal("activate imported identity task panicked"));
    if (!*done) co_return std::unexpected(app_error_internal("Failed to activate import: " + done->error()));
  }
  co_return nlohmann::json{{"activated", activated},
                           {"format", decoded->format},
                           {"hash", imported.identity_hash},
                           {"lxmf_hash", imported.lxmf_hash}};
}

asio::awaitable<Result> api_create_identity(CommandContext context, CreateIdentityArgs args) {
  // The import cleans the name again. This earlier pass is what stops a bad name before
  // seed_phrases is asked for anything.
  auto cleaned = runtime::sanitize_display_name(args.nickname.value_or(""));
  if (!cleaned) co_return std::unexpected(app_error_bad_request(cleaned.error()));
  auto created = runtime::generate_recovery_phrase(runtime::seed_phrases(*context.state));
  if (!created) co_return std::unexpected(app_error_internal(created.error()));
  // The phrase is copied, not moved, because the answer below still needs it.
  auto pending = import_with_phrase(context.state, created->private_key, std::move(*cleaned), created->phrase);
  auto imported = co_await std::move(pending);
  // Added only on success, as the fifth entry beside the four of the import.
  if (imported) (*imported)["mnemonic"] = created->phrase;
  co_return imported;
}

asio::awaitable<Result> restore_seed_identity(CommandContext context, RestoreSeedArgs args) {
  // The trimmed copy must exist before args.phrase is wiped. Only the ends are trimmed; blanks and
  // line breaks between the words stay and reach the phrase file.
  std::string phrase(base::trim_white_space(args.phrase));
  base::secure_zero(args.phrase);
  auto key = runtime::identity_from_recovery_phrase(runtime::seed_phrases(*context.state), phrase);
  if (!key) {
    base::secure_zero(phrase);
    co_return std::unexpected(app_error_bad_request(key.error()));
  }
  // The nickname is first checked inside the import, so when phrase and nickname are both bad, the
  // phrase error is the one answered.
  auto pending = import_with_phrase(context.state, *key, std::move(args.nickname), std::move(phrase));
  co_return co_await std::move(pending);
}

// Each command takes one parameter named "args". Arguments that do not fit its record are refused
// by the frame before the command runs.
std::vector<CommandWrapper> identity_creation_commands() {
  std::vector<CommandWrapper> out;
  out.push_back(task_command("api_create_identity", api_create_identity, param<CreateIdentityArgs>("args")));
  out.push_back(task_command("restore_seed_identity", restore_seed_identity, param<RestoreSeedArgs>("args")));
  return out;
}

}  // namespace corvanta::commands
