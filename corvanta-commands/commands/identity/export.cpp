/*
 * Reads a stored private key and returns it as JSON in one of several forms. The backup and
 * reticulum commands go through load_key, which checks the key and derives its hashes; the two
 * plain commands go through load_stored_bytes, which returns the bytes as they are stored. File
 * reads and sealing run as blocking steps, and the coroutine continues with their results. Key and
 * PIN buffers that do not clear themselves are overwritten by hand, so an added early return must
 * do the same.
 */
#include "corvanta-commands/commands/identity/export.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "base/text/base32.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"
#include "corvanta-commands/blocking_step.hpp"
#include "corvanta-commands/commands/identity/exportable_key.hpp"
#include "corvanta-commands/commands/identity/identity_args.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands {
namespace {

using Result = std::expected<nlohmann::json, AppError>;

// Bounds of the trimmed PIN, both inclusive: sizes 6 and 128 pass, 5 and 129 are refused.
constexpr size_t kBackupPinMin = 6;
constexpr size_t kBackupPinMax = 128;

AppError key_missing() { return AppError{"not_found", "Identity file not found"}; }

// The checked key with its hashes, read on the blocking pool.
struct ExportableKey {
  // Holds exactly 64 bytes, the length of a whole private key, so a shorter file cannot be
  // represented here.
  base::SecretArray<64> key;
  IdentityHashes hashes;
};

// Parameters are taken by value because the coroutine can outlive the caller's own variables while
// it is suspended.
asio::awaitable<std::expected<ExportableKey, AppError>> load_key(std::shared_ptr<runtime::RuntimeState> state,
                                                                 std::string hash_hex) {
  auto work = [state, hash_hex = std::move(hash_hex)]() -> std::expected<ExportableKey, AppError> {
    auto key = load_exportable_identity_key(*state, hash_hex);
    if (!key) return std::unexpected(std::move(key.error()));
    // The hashes come from the key and not from the caller's text, so an export is labelled in one
    // spelling even when the hash was typed in capitals.
    auto hashes = identity_hashes_from_key(*key);
    if (!hashes) return std::unexpected(std::move(hashes.error()));
    return ExportableKey{*key, std::move(*hashes)};
  };
  auto loaded = co_await run_blocking_step(state->blocking, "identity export", std::move(work));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(*loaded);
}

// The key bytes as stored, after the hash check and, when asked, the hardware check.
asio::awaitable<std::expected<base::ByteVec, AppError>> load_stored_bytes(std::shared_ptr<runtime::RuntimeState> state,
                                                                          std::string hash_hex, bool refuse_hardware) {
  // Malformed text is refused here, before any blocking work is queued.
  auto hash = identity_hash_argument(hash_hex);
  if (!hash) co_return std::unexpected(app_error_bad_request("Invalid hash"));
  auto work = [state, hash = std::move(*hash), refuse_hardware]() -> std::expected<base::ByteVec, AppError> {
    // Must come before the read: a hardware identity has no key file, so the caller would
    // otherwise get only "not_found" without the reason.
    if (refuse_hardware && is_hardware_identity(*state, hash)) {
      return std::unexpected(
          app_error_bad_request("Hardware-backed identity: the private key lives on the token and cannot be exported"));
    }
    // Neither length nor hash is checked on this route. A stored file of 63 bytes is returned as
    // 63 bytes, while load_key refuses it.
    auto bytes = read_stored_identity_key(*state, hash);
    if (!bytes) return std::unexpected(key_missing());
    return std::move(*bytes);
  };
  auto read = co_await run_blocking_step(state->blocking, "identity export", std::move(work));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(*read);
}

// The first 16 hexadecimal digits stand for the first 8 bytes of the hash and keep the file name
// short.
std::string file_stem(const IdentityHashes& hashes) { return hashes.identity_hash.substr(0, 16); }

}  // namespace

// The second hash is computed from the first and a fixed name, so both follow from the key alone.
IdentityHashes identity_hashes(const rns::identity::Identity& identity) {
  return {base::to_hex(identity.hash()),
          base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()))};
}

std::expected<IdentityHashes, AppError> identity_hashes_from_key(base::ByteSpan key) {
  auto identity = rns::identity::identity_from_private_key(key);
  if (!identity) return std::unexpected(app_error_bad_request("Invalid key"));
  return identity_hashes(*identity);
}

asio::awaitable<Result> api_export_identity_backup_base64(CommandContext context, std::string hash_hex,
                                                          std::string passcode) {
  // Trimmed before it is measured: "  12345  " counts as 5 and is refused. The copy has to be made
  // before the passcode is overwritten on the next line.
  std::string pin(base::trim_white_space(passcode));
  base::secure_zero(passcode);
  // Comes before the hash is looked at, so a bad PIN is reported even when the hash is malformed
  // too.
  if (pin.size() < kBackupPinMin || pin.size() > kBackupPinMax) {
    base::secure_zero(pin);
    co_return std::unexpected(app_error_bad_request("Backup PIN must be at least 6 characters"));
  }
  auto state = context.state;
  auto pending_key = load_key(state, std::move(hash_hex));
  auto loaded = co_await std::move(pending_key);
  if (!loaded) {
    base::secure_zero(pin);
    co_return std::unexpected(std::move(loaded.error()));
  }
  const IdentityHashes hashes = loaded->hashes;

  // The row supplies what is written beside the vault, such as the display name, as it stands at
  // the time of the export.
  auto read_record = [pool = state->db, hash = hashes.identity_hash] { return db::get_identity(*pool, hash); };
  auto record = co_await run_db_step(state->blocking, "identity metadata", std::move(read_record));
  if (!record) {
    base::secure_zero(pin);
    co_return std::unexpected(std::move(record.error()));
  }

  // The closure needs its own copy of the PIN because the sealing runs later, in the blocking
  // step. It is mutable so that it can overwrite that copy once the vault is made.
  auto seal = [dir = stored_identity_folder(state->app_dir, hashes.identity_hash), pin, key = loaded->key]() mutable {
    auto vault = seal_identity_backup(dir, pin, key);
    base::secure_zero(pin);
    return vault;
  };
  // Safe to clear only after the closure has been built, since the closure copies the PIN at that
  // point.
  base::secure_zero(pin);
  auto sealed = co_await run_blocking_step(state->blocking, "identity backup", std::move(seal));
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // The outer result tells whether the step ran, the inner one whether the sealing worked; both
  // must hold before the vault is read through the double dereference below.
  if (!*sealed) co_return std::unexpected(app_error_internal("failed to encrypt identity backup: " + sealed->error().message()));

  // A clock set before the epoch gives a negative time, which is written as 0.
  const double exported_at = std::max(0.0, state->clock->now_timestamp());
  auto document = write_identity_backup_v2(**sealed, hashes, *record, exported_at);
  if (!document) co_return std::unexpected(app_error_internal("failed to encode identity backup"));
  co_return nlohmann::json{{"backup_base64", base::base64_encode(base::ByteSpan(
                                                 reinterpret_cast<const uint8_t*>(document->data()), document->size()))},
                           {"file_name", file_stem(hashes) + "-corvanta-identity.cvi"},
                           {"format", kBackupFormatV2},
                           {"identity_hash", hashes.identity_hash},
                           {"lxmf_hash", hashes.lxmf_hash}};
}

asio::awaitable<Result> api_export_identity_reticulum_base64(CommandContext context, std::string hash_hex) {
  auto pending = load_key(context.state, std::move(hash_hex));
  auto loaded = co_await std::move(pending);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return nlohmann::json{{"data_base64", base::base64_encode(loaded->key)},
                           {"file_name", file_stem(loaded->hashes) + "-reticulum-identity.identity"},
                           {"format", "reticulum.raw-private-key"},
                           {"identity_hash", loaded->hashes.identity_hash},
                           {"lxmf_hash", loaded->hashes.lxmf_hash}};
}

asio::awaitable<Result> api_export_identity_reticulum_base32(CommandContext context, std::string hash_hex) {
  auto pending = load_key(context.state, std::move(hash_hex));
  auto loaded = co_await std::move(pending);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // 64 bytes are 512 bits; at 5 bits a character that makes 103 characters, and one "=" pads them
  // to 104.
  std::string text = base::base32_encode(loaded->key);
  // data_base64 wraps the base32 text, as the content of the file to save, and not the raw key.
  // The same text is also given unwrapped.
  nlohmann::json out{
      {"data_base64", base::base64_encode(base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()))},
      {"file_name", file_stem(loaded->hashes) + "-reticulum-identity-key-base32.txt"},
      {"format", "reticulum.base32-private-key"},
      {"identity_hash", loaded->hashes.identity_hash},
      {"lxmf_hash", loaded->hashes.lxmf_hash},
      {"text", text}};
  // The JSON holds its own copy of the text by now, so the local one can be overwritten.
  base::secure_zero(text);
  co_return out;
}

asio::awaitable<Result> api_export_identity_base64(CommandContext context, std::string hash_hex) {
  // This command returns the key itself, so a hardware identity gets the explanation instead of a
  // missing file.
  auto pending = load_stored_bytes(context.state, std::move(hash_hex), /*refuse_hardware=*/true);
  auto bytes = co_await std::move(pending);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  nlohmann::json out{{"key", base::base64_encode(*bytes)}};
  // Follows the encoding, which still needs the bytes.
  base::secure_zero(*bytes);
  co_return out;
}

asio::awaitable<Result> api_export_identity(CommandContext context, std::string hash_hex) {
  auto pending = load_stored_bytes(context.state, std::move(hash_hex), /*refuse_hardware=*/false);
  auto bytes = co_await std::move(pending);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The key was read only to find out whether it is there; the answer holds a fixed message and no
  // part of the key. With the hardware check off, a token identity ends in "not_found" above.
  base::secure_zero(*bytes);
  co_return nlohmann::json{{"message", "Use export-base64 endpoint for key data"}};
}

std::vector<CommandWrapper> identity_export_commands() {
  std::vector<CommandWrapper> out;
  // The parameter names are the JSON keys callers send, and their order must match the function's
  // arguments after the context.
  out.push_back(task_command("api_export_identity_backup_base64", api_export_identity_backup_base64,
                             param<std::string>("hashHex"), param<std::string>("passcode")));
  out.push_back(task_command("api_export_identity_reticulum_base64", api_export_identity_reticulum_base64,
                             param<std::string>("hashHex")));
  out.push_back(task_command("api_export_identity_reticulum_base32", api_export_identity_reticulum_base32,
                             param<std::string>("hashHex")));
  out.push_back(
      task_command("api_export_identity_base64", api_export_identity_base64, param<std::string>("hashHex")));
  out.push_back(task_command("api_export_identity", api_export_identity, param<std::string>("hashHex")));
  return out;
}

}  // namespace corvanta::commands
