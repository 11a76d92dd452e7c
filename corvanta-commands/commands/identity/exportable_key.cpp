/*
 * Hands out the stored 64-byte private key of an identity once every check on it has passed. The
 * hash is validated and lower-cased first, since both the hardware check and the key read take it
 * in that form. The bytes read are then parsed as an identity, and the hash computed from them
 * must equal the one asked for.
 */
#include "corvanta-commands/commands/identity/exportable_key.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/identity/identity_args.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands {

bool is_hardware_identity(const runtime::RuntimeState& state, std::string_view hash) {
  std::error_code ec;
  return std::filesystem::exists(stored_identity_folder(state.app_dir, hash) / "identity.hwid", ec);
}

std::optional<base::ByteVec> read_stored_identity_key(runtime::RuntimeState& state, std::string_view hash) {
  // The lock is held across the read as well, because the read works on the very value it guards.
  std::lock_guard lock(state.lxmf.mutex);
  if (!state.lxmf.value) return std::nullopt;
  auto read = runtime::read_identity_key_file(*state.lxmf.value, hash);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<base::SecretArray<64>, AppError> load_exportable_identity_key(runtime::RuntimeState& state,
                                                                           std::string_view hash_hex) {
  // Folders and rows name identities in lower case: an upper-case hash must reach its identity.
  const auto hash = identity_hash_argument(hash_hex);
  if (!hash) return std::unexpected(app_error_bad_request("Invalid hash"));
  if (is_hardware_identity(state, *hash)) {
    return std::unexpected(
        app_error_bad_request("Hardware-backed identity: the private key lives on the token and cannot be exported"));
  }
  auto bytes = read_stored_identity_key(state, *hash);
  if (!bytes) return std::unexpected(AppError{"not_found", "Identity file not found"});
  auto identity = rns::identity::identity_from_private_key(*bytes);
  if (!identity) {
    // The vector is wiped on both ways out once it holds a key: here, and right after the copy
    // below.
    base::secure_zero(*bytes);
    return std::unexpected(app_error_bad_request("Invalid key"));
  }
  base::SecretArray<64> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  base::secure_zero(*bytes);
  // Whole strings are compared, so a prefix of the real hash ends in a conflict.
  if (base::to_hex(identity->hash()) != *hash) return std::unexpected(AppError{"conflict", "Identity file hash mismatch"});
  return key;
}

}  // namespace corvanta::commands
