#pragma once
// The two ways a protected identity is opened at start-up: a passcode vault ("identity.enc")
// and a hardware key record ("identity.hwid"). Start-up reaches them only through these
// interfaces; their errors are display texts.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "rns-identity/identity.hpp"
#include "rns-tolkey/hwid/hwid_record.hpp"

namespace corvanta::runtime {

class IdentityVault {
 public:
  virtual ~IdentityVault() = default;
  // "vault io: ..." or "invalid vault: ..." on failure.
  virtual std::expected<EncryptedVault, std::string> load_vault(const std::filesystem::path& path) const = 0;
  // The 64-byte private key; "incorrect passcode or corrupt vault", "key expansion failed", ...
  virtual std::expected<base::SecretArray<64>, std::string> decrypt_vault_key(std::string_view passcode,
                                                                             const EncryptedVault& vault) const = 0;
};

// A hardware identity record as read.
using HwidConfig = rns::tolkey::HwidConfig;

class HardwareIdentityOpener {
 public:
  virtual ~HardwareIdentityOpener() = default;
  // "invalid .hwid file: ..." on failure.
  virtual std::expected<HwidConfig, std::string> parse_hwid_file(const std::filesystem::path& path) const = 0;
  // An identity whose private operations go through the key's signer
  // (identity_with_external_signer).
  virtual std::expected<rns::identity::Identity, std::string> open_hardware_identity(const HwidConfig& config,
                                                                                     std::string_view identity_hash,
                                                                                     std::string_view pin) const = 0;
  // The same, with `on_key_presence` called (on the key's own thread) whenever a request finds
  // the key pulled out (false) or back (true). Openers that cannot tell ignore it.
  virtual std::expected<rns::identity::Identity, std::string> open_watched_hardware_identity(
      const HwidConfig& config, std::string_view identity_hash, std::string_view pin,
      std::function<void(bool present)> /*on_key_presence*/) const {
    return open_hardware_identity(config, identity_hash, pin);
  }
};

}  // namespace corvanta::runtime
