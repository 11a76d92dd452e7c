#pragma once
// The start-up's opener of hardware identities: the record file and the security key.

#include <functional>

#include "corvanta-runtime/lxmf/identity_unlock.hpp"
#include "rns-tolkey/backend/piv_signer.hpp"

namespace corvanta::runtime {

class PivHardwareIdentityOpener final : public HardwareIdentityOpener {
 public:
  explicit PivHardwareIdentityOpener(rns::tolkey::HardwareOpenOptions options = {}) : options_(std::move(options)) {}
  std::expected<HwidConfig, std::string> parse_hwid_file(const std::filesystem::path& path) const override;
  std::expected<rns::identity::Identity, std::string> open_hardware_identity(const HwidConfig& config,
                                                                             std::string_view identity_hash,
                                                                             std::string_view pin) const override;
  std::expected<rns::identity::Identity, std::string> open_watched_hardware_identity(
      const HwidConfig& config, std::string_view identity_hash, std::string_view pin,
      std::function<void(bool present)> on_key_presence) const override;

 private:
  rns::tolkey::HardwareOpenOptions options_;
};

// The one opener the core start hands to the runtime: the system's PC/SC service.
const HardwareIdentityOpener& piv_hardware_identity_opener();

}  // namespace corvanta::runtime
