#pragma once
// The steps of provisioning a security key with an identity: reading a slot's public key,
// refusing to overwrite another identity unconfirmed, bringing the PIN and management key to
// where provisioning needs them, importing a recovery phrase's keys, and finding which stored
// identity a key holds. Blocking: run on the blocking pool. Failures are the user's message.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/backend/piv_session.hpp"
#include "rns-tolkey/hardware_key_error.hpp"
#include "rns-tolkey/hwid/hwid_record.hpp"

namespace corvanta::runtime {

// A stored identity bound to a key, as hardware detection reports it.
struct ExistingHardwareIdentity {
  std::string hash;
  std::string nickname;
  bool on_card_only = false;  // keys on the key, no stored record naming it
  friend bool operator==(const ExistingHardwareIdentity&, const ExistingHardwareIdentity&) = default;
};

// The folder of the per-identity folders under the data folder.
std::filesystem::path identities_folder(const std::filesystem::path& app_dir);

// What the record says of the session's key.
rns::tolkey::HwidToken hwid_token_of(const rns::tolkey::PivSession& session);

// GET METADATA of the slot and the 32-byte public key in it.
std::expected<rns::crypto::Key32, rns::tolkey::HardwareKeyError> read_slot_public_key(rns::tolkey::PivSession& session,
                                                                                      uint8_t slot);

// Success when neither a stored identity names this key nor either identity slot holds a key.
// Only the card's "no such key" answers count as empty: any other failure refuses.
std::expected<void, std::string> check_slots_empty(const std::filesystem::path& app_dir,
                                                   rns::tolkey::PivSession& session);

// Authenticates the management key and brings the PIN to `new_pin`, from `current_pin` when
// one is given (not empty), else from the factory default.
std::expected<void, std::string> prepare_provisioning(rns::tolkey::PivSession& session, std::string_view new_pin,
                                                      std::optional<std::string_view> current_pin);

// Imports the phrase's two private keys into 9A and 9D and writes the identity record.
// Nothing is undone on the card after a failure.
std::expected<rns::tolkey::HwidWritten, rns::tolkey::HardwareKeyError> provision_from_seed(
    rns::tolkey::PivSession& session, const rns::tolkey::HwidWriteRequest& request, std::string_view phrase);

// The first stored identity whose record names this serial; unreadable records are skipped.
std::optional<ExistingHardwareIdentity> load_hwid_for_identity(const std::filesystem::path& app_dir, uint32_t serial);

}  // namespace corvanta::runtime
