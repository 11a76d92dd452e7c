/*
 * Derives an interface's key from its settings and builds such settings from a run-time command.
 * The size is checked before the texts, so a size of 65 is refused even when neither text is
 * given.
 */
#include "rns-runtime/config/access_codes.hpp"

#include <string>
#include <utility>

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
  auto network_name = non_empty(input->network_name);
  auto passphrase = non_empty(input->passphrase);
  if (!network_name && !passphrase) return std::nullopt;
  // An empty section supplies the starting values of the fields not assigned below. The assigned
  // size has to come afterwards, or the section's own default would replace 16.
  CommonInterfaceSettings settings = read_common_settings(ConfigSection{});
  settings.ifac_size = kRuntimeIfacSize;
  settings.network_name = std::move(network_name);
  settings.passphrase = std::move(passphrase);
  if (input->ifac_size) settings.ifac_size = *input->ifac_size;
  return settings;
}

}  // namespace rns::runtime
