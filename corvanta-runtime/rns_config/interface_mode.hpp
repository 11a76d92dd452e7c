#pragma once
// The interface mode texts of the configuration file and the modes they name.

#include <optional>
#include <string>
#include <string_view>

#include "rns-interface/config_types.hpp"

namespace corvanta::runtime {

// "full", "gateway", "roaming", "boundary" or "access_point" for a mode text in any ASCII case
// (with the aliases gw, ap, "access point", accesspoint); absent or empty gives "full",
// anything else nothing.
std::optional<std::string> normalize_interface_mode(std::optional<std::string_view> text);
// The mode a text names; never point-to-point.
std::optional<rns::iface::InterfaceMode> parse_interface_mode(std::optional<std::string_view> text);

}  // namespace corvanta::runtime
