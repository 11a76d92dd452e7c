/*
 * Puts the security-key library behind the runtime's opener interface, passing calls on and
 * reducing the library's errors to their message text. Both ways of opening use the options given
 * at construction.
 */
#include "corvanta-runtime/vault/hardware_identity.hpp"

#include <utility>

namespace corvanta::runtime {

std::expected<HwidConfig, std::string> PivHardwareIdentityOpener::parse_hwid_file(
    const std::filesystem::path& path) const {
  auto config = rns::tolkey::parse_hwid_file(path);
  if (!config) return std::unexpected(config.error().message());
  return std::move(*config);
}

// The unnamed argument, the identity hash, is not used or checked here.
std::expected<rns::identity::Identity, std::string> PivHardwareIdentityOpener::open_hardware_identity(
    const HwidConfig& config, std::string_view, std::string_view pin) const {
  auto identity = rns::tolkey::open_hardware_identity(config, pin, options_);
  if (!identity) return std::unexpected(identity.error().message());
  return std::move(*identity);
}

std::expected<rns::identity::Identity, std::string> PivHardwareIdentityOpener::open_watched_hardware_identity(
    const HwidConfig& config, std::string_view, std::string_view pin,
    std::function<void(bool present)> on_key_presence) const {
  // Works on a copy: the method is const and the opener shared, so one caller's callback must not
  // stay for the next.
  rns::tolkey::HardwareOpenOptions options = options_;
  options.on_key_presence = std::move(on_key_presence);
  auto identity = rns::tolkey::open_hardware_identity(config, pin, std::move(options));
  if (!identity) return std::unexpected(identity.error().message());
  return std::move(*identity);
}

const HardwareIdentityOpener& piv_hardware_identity_opener() {
  // Built once on first use, thread-safely, and valid until static objects are destroyed.
  static const PivHardwareIdentityOpener opener;
  return opener;
}

}  // namespace corvanta::runtime
