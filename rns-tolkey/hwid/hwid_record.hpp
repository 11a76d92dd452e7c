#pragma once
// The hardware identity record (identity.hwid): who the identity is, which key holds it and its
// two public keys, as TOML text beside the identity's other files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/hardware_key_error.hpp"
#include "rns-tolkey/transport/apdu.hpp"

namespace rns::tolkey {

struct HwidIdentity {
  std::string hash;
  std::string nickname;
  uint64_t created_at = 0;
  friend bool operator==(const HwidIdentity&, const HwidIdentity&) = default;
};
struct HwidDevice {
  std::string type;
  uint32_t serial = 0;
  std::string firmware;
  friend bool operator==(const HwidDevice&, const HwidDevice&) = default;
};
struct HwidKeys {
  std::string ed25519_pub;
  std::string x25519_pub;
  friend bool operator==(const HwidKeys&, const HwidKeys&) = default;
};
struct HwidSlots {
  std::string signing;
  std::string encryption;
  friend bool operator==(const HwidSlots&, const HwidSlots&) = default;
};
struct HwidPolicy {
  uint64_t pin_cache_timeout = 300;
  std::string touch_signing = "always";
  std::string touch_encryption = "cached";
  friend bool operator==(const HwidPolicy&, const HwidPolicy&) = default;
};
struct HwidAttestation {
  std::string ed25519_cert;
  std::string x25519_cert;
  bool verified = false;
  friend bool operator==(const HwidAttestation&, const HwidAttestation&) = default;
};
struct HwidApp {
  std::string app_hash;
  friend bool operator==(const HwidApp&, const HwidApp&) = default;
};
struct HwidBackup {
  uint8_t tier = 0;
  std::optional<uint32_t> backup_serial;
  std::optional<std::string> encrypted_backup_hash;
  friend bool operator==(const HwidBackup&, const HwidBackup&) = default;
};

struct HwidConfig {
  HwidIdentity identity;
  HwidDevice device;
  HwidKeys keys;
  HwidSlots slots;
  HwidPolicy policy;
  HwidAttestation attestation;
  HwidApp app;
  HwidBackup backup;
  friend bool operator==(const HwidConfig&, const HwidConfig&) = default;
};

enum class TouchPolicy { Never, Always, Cached };

// What the record says of the key it was provisioned on.
struct HwidToken {
  DeviceType type = DeviceType::Unknown;
  std::optional<uint32_t> serial;
  std::optional<std::string> firmware;
};

struct HwidWriteRequest {
  std::string nickname;
  TouchPolicy touch_signing = TouchPolicy::Never;
  TouchPolicy touch_encryption = TouchPolicy::Never;
  std::filesystem::path identities_dir;
};

struct HwidWritten {
  HwidConfig config;
  base::Hash16 hash{};
  std::string hash_hex;
  std::filesystem::path path;
  crypto::Key32 ed25519_pub{};
  crypto::Key32 x25519_pub{};
};

// The record's text: the fixed header, then the eight tables in their order.
std::string hwid_text(const HwidConfig& config);

// Writes identities_dir/<hash>/identity.hwid crash-safely (0600, synced, renamed).
std::expected<HwidWritten, HardwareKeyError> write_hwid_file(const HwidToken& token, const HwidWriteRequest& request,
                                                             const crypto::Key32& ed25519_pub,
                                                             const crypto::Key32& x25519_pub);
// The same at a given wall-clock time (seconds since the epoch).
std::expected<HwidWritten, HardwareKeyError> write_hwid_file(const HwidToken& token, const HwidWriteRequest& request,
                                                             const crypto::Key32& ed25519_pub,
                                                             const crypto::Key32& x25519_pub, double now_timestamp);

// The most a hardware identity record holds: a few lines of keys, names and numbers.
inline constexpr size_t kMaxHwidFileSize = 64 * 1024;

// Reads the record this program wrote; a link, a special file or a larger one is refused.
std::expected<HwidConfig, HardwareKeyError> parse_hwid_file(const std::filesystem::path& path);
// The same from text already read.
std::expected<HwidConfig, HardwareKeyError> parse_hwid_text(std::string_view text);

// Exactly 32 bytes from 64 hex digits; the error's detail starts with `key_name`.
std::expected<crypto::Key32, HardwareKeyError> decode_hex_key32(std::string_view text, std::string_view key_name);

}  // namespace rns::tolkey
