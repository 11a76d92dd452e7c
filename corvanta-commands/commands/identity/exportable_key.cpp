#include "corvanta-commands/commands/identity/exportable_key.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/bytes.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/identity.hpp"

namespace corvanta::commands {

std::expected<base::SecretArray<64>, AppError> load_exportable_identity_key(runtime::RuntimeState& state,
                                                                           std::string_view hash_hex) {
  if (!runtime::is_hex_len_between(hash_hex, 16, 128)) return std::unexpected(app_error_bad_request("Invalid hash"));
  std::error_code ec;
  const auto hwid = state.app_dir / "identities" / std::string(hash_hex) / "identity.hwid";
  if (std::filesystem::exists(hwid, ec)) {
    return std::unexpected(
        app_error_bad_request("Hardware-backed identity: the private key lives on the token and cannot be exported"));
  }
  std::optional<base::ByteVec> bytes;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (state.lxmf.value) {
      if (auto read = runtime::read_identity_key_file(*state.lxmf.value, hash_hex)) bytes = std::move(*read);
    }
  }
  if (!bytes) return std::unexpected(AppError{"not_found", "Identity file not found"});
  auto identity = rns::identity::identity_from_private_key(*bytes);
  if (!identity) {
    base::secure_zero(*bytes);
    return std::unexpected(app_error_bad_request("Invalid key"));
  }
  base::SecretArray<64> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  base::secure_zero(*bytes);
  if (base::to_hex(identity->hash()) != hash_hex) return std::unexpected(AppError{"conflict", "Identity file hash mismatch"});
  return key;
}

}  // namespace corvanta::commands
