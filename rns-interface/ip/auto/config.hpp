#pragma once
// Settings of the AutoInterface and the parsing of its two enumerated settings; kept free of
// asio so that configuration readers can use them.

#include "rns-interface/config_types.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rns::iface {

// The flag nibble of the discovery group address.
enum class MulticastAddressType : uint8_t { Temporary = 0, Permanent = 1 };

// The scope nibble of the discovery group address.
enum class DiscoveryScope : uint8_t { Link = 0, Admin = 1, Site = 2, Organisation = 3, Global = 4 };

inline constexpr uint64_t kAutoDefaultBitrate = 10000000;
inline constexpr uint32_t kAutoMtu = 1196;

struct AutoInterfaceConfig {
  std::optional<uint64_t> configured_bitrate;
  std::string name = "AutoInterface";
  std::string group_id = "reticulum";
  std::vector<std::string> ignored_devices;
  // When present, only these NICs are used (an empty list admits none).
  std::optional<std::vector<std::string>> devices;
  uint16_t discovery_port = 29716;
  uint16_t data_port = 42671;
  MulticastAddressType multicast_address_type = MulticastAddressType::Temporary;
  DiscoveryScope discovery_scope = DiscoveryScope::Link;
  InterfaceMode mode = InterfaceMode::Full;
};

AutoInterfaceConfig auto_interface_default_config();

// "temporary"/"temp", "permanent"/"perm", trimmed and case-blind; the error text otherwise.
std::expected<MulticastAddressType, std::string> parse_multicast_address_type(std::string_view text);
// "link", "admin", "site", "organisation"/"organization", "global", trimmed and case-blind.
std::expected<DiscoveryScope, std::string> parse_discovery_scope(std::string_view text);

}  // namespace rns::iface
