/*
 * Turns the optional access-code fields of a run-time command into checked settings and derives an
 * interface's key from its network name and passphrase. A result without a value means no access
 * code, while an error carries text for the user.
 */
#include "rns-runtime/access_codes.hpp"

#include <string>

namespace rns::runtime {

std::optional<transport::IfacKey> derive_ifac_key(const CommonInterfaceSettings& settings) {
  return transport::derive_ifac_key(settings.network_name, settings.passphrase);
}

std::expected<std::optional<CommonInterfaceSettings>, std::string> runtime_ifac_settings(
    const std::optional<RuntimeIfacInput>& input) {
  if (!input) return std::nullopt;
  if (input->ifac_size && !transport::valid_ifac_size(*input->ifac_size)) {
    return std::unexpected("Invalid IFAC size " + std::to_string(*input->ifac_size) + "; expected 1..=64 bytes");
  }
  auto non_empty = [](const std::optional<std::string>& text) {
    return text && !text->empty() ? text : std::nullopt;
  };
  CommonInterfaceSettings settings;
  // Empty texts become absent here, so a valid size alone, such as 8, yields no settings.
  settings.network_name = non_empty(input->network_name);
  settings.passphrase = non_empty(input->passphrase);
  if (!settings.network_name && !settings.passphrase) return std::nullopt;
  settings.ifac_size = input->ifac_size.value_or(kRuntimeIfacSize);
  return settings;
}

}  // namespace rns::runtime
