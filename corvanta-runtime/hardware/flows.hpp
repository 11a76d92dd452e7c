#pragma once
// The security-key flows the commands run, each a blocking call for the blocking pool: detect
// a key, provision it with a new (hardware-only or recoverable) or restored identity, adopt the
// keys already on it, change its PIN, and prepare and run a PIV reset. Every flow but detection
// opens the key with a session of its own, closed (card reset) on every path out. Failures are
// the message the user sees.
//
//   HardwareFlowEnv env{app_dir, pool};
//   auto made = hw_provision_recoverable(env, {.nickname = "Work", .new_pin = "654321"});
//   if (made) show(made->recovery_phrase);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/hardware/provisioning.hpp"
#include "rns-tolkey/transport/pcsc_api.hpp"

namespace corvanta::runtime {

inline constexpr std::string_view kKeyNotDetected =
    "YubiKey not detected. Please make sure it's a YubiKey 5+ running the latest firmware.";

inline constexpr std::string_view kMoreThanOneKey =
    "More than one security key detected. Remove the others before resetting.";

struct HardwareFlowEnv {
  std::filesystem::path app_dir;  // the folder that holds `identities`
  db::DbPool& pool;
  rns::tolkey::PcscApi& pcsc = rns::tolkey::system_pcsc();
};

struct ProvisionArgs {
  std::string nickname;  // cleaned by the command
  std::string new_pin;
  std::optional<std::string> current_pin;
  bool force = false;  // the user confirmed erasing what the slots hold
};

struct ProvisionedIdentity {
  std::string hash;       // lower-case hex
  std::string lxmf_hash;  // lower-case hex
  std::string nickname;
  std::optional<std::string> recovery_phrase;  // the recoverable flow's new phrase, stored nowhere
};

struct HwDetectResult {
  bool detected = false;
  std::string device_type;
  std::optional<uint32_t> serial;
  std::optional<std::string> firmware;
  bool firmware_ok = false;
  std::optional<std::string> error;  // kKeyNotDetected when absent or too old
  std::optional<ExistingHardwareIdentity> existing;
};

// True from firmware 5.7 on.
bool firmware_supported(const std::optional<std::string>& version);

HwDetectResult hw_detect(const std::filesystem::path& app_dir, rns::tolkey::PcscApi& pcsc = rns::tolkey::system_pcsc());

// Keys generated on the key: no way back if it is lost.
std::expected<ProvisionedIdentity, std::string> hw_provision_hardware_only(const HardwareFlowEnv& env,
                                                                           const ProvisionArgs& args);
// Keys imported from a new 12-word phrase, returned for the user to write down.
std::expected<ProvisionedIdentity, std::string> hw_provision_recoverable(const HardwareFlowEnv& env,
                                                                         const ProvisionArgs& args);
// Keys imported from the user's phrase: the same identity as before.
std::expected<ProvisionedIdentity, std::string> hw_restore(const HardwareFlowEnv& env, std::string_view phrase,
                                                           const ProvisionArgs& args);
// The keys already in 9A and 9D become an identity of this computer; no PIN involved.
std::expected<ProvisionedIdentity, std::string> hw_import_existing(const HardwareFlowEnv& env,
                                                                   const std::string& nickname);

// `changed` is called with the new PIN once the key took it, while this session still holds the
// key: a runtime running the identity must learn it before the session's reset makes its worker
// verify again.
std::expected<void, std::string> hw_change_pin(const HardwareFlowEnv& env, std::string_view identity_hash,
                                               std::string_view current_pin, std::string_view new_pin,
                                               const std::function<void(std::string_view)>& changed = {});
// The reset on an open session: PIN and recovery code blocked, PIV RESET, the PIN cache wiped.
std::expected<void, std::string> reset_piv_application(rns::tolkey::PivSession& session);
// Blocks the PIN and the recovery code on purpose, then resets the PIV application: every key on
// it is erased and it is back at its factory PIN. Refused while more than one key is plugged in.
std::expected<void, std::string> hw_reset_piv(const HardwareFlowEnv& env);

}  // namespace corvanta::runtime
