/*
 * Turns a configured mode text into an enum value in two stages: normalize_interface_mode folds
 * case and aliases into one canonical spelling, and parse_interface_mode compares canonical
 * spellings only, so a further alias for an existing mode needs just a table row.
 */
#include "corvanta-runtime/rns_config/interface_mode.hpp"

#include <array>
#include <utility>

#include "corvanta-runtime/rns_config/store.hpp"

namespace corvanta::runtime {

std::optional<std::string> normalize_interface_mode(std::optional<std::string_view> text) {
  // Absent text becomes an empty view, so it shares the "full" default with text that trims to
  // nothing.
  const auto trimmed = text ? trim_config_text(*text) : std::string_view();
  if (trimmed.empty()) return "full";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kModes = {{
      {"full", "full"},
      {"gateway", "gateway"},
      {"gw", "gateway"},
      {"roaming", "roaming"},
      {"boundary", "boundary"},
      {"access_point", "access_point"},
      {"access point", "access_point"},
      {"accesspoint", "access_point"},
      {"ap", "access_point"},
  }};
  // Table inputs must stay lower case to match; "GW" becomes "gw" and yields "gateway".
  const auto lowered = lower_ascii(trimmed);
  for (const auto& [input, mode] : kModes)
    if (lowered == input) return std::string(mode);
  // An unknown text stays distinct from an absent one, which lets lora_interface_section keep it
  // as written.
  return std::nullopt;
}

std::optional<rns::iface::InterfaceMode> parse_interface_mode(std::optional<std::string_view> text) {
  using rns::iface::InterfaceMode;
  const auto mode = normalize_interface_mode(text);
  if (!mode) return std::nullopt;
  if (*mode == "full") return InterfaceMode::Full;
  if (*mode == "access_point") return InterfaceMode::AccessPoint;
  if (*mode == "roaming") return InterfaceMode::Roaming;
  if (*mode == "boundary") return InterfaceMode::Boundary;
  if (*mode == "gateway") return InterfaceMode::Gateway;
  return std::nullopt;
}

}  // namespace corvanta::runtime
