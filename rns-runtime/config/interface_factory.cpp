/*
 * Turns the subsections of `interfaces` into typed settings, one result per subsection found.
 * `synthesize_interfaces` walks them in order and hands each to `synthesize_interface`, which
 * applies the checks shared by all kinds, settles the mode and lets `dispatch` pick the reader for
 * the written type. `as_config` then gives the readers' different records one common result type.
 * `read_common_settings` is a separate path for the keys that any kind may carry: it drops bad
 * values where the first path can refuse the whole section. Both share the limits for `ifac_size`.
 */
#include "rns-runtime/config/interface_factory.hpp"

#include <utility>

#include "base/log.hpp"

namespace rns::runtime {
namespace {

constexpr std::string_view kFactoryTarget = "rns_runtime::interface_factory";
// Both bounds are inclusive. The error text in `synthesize_interface` spells the range out as
// 1-64, so it has to change along with these two constants.
constexpr uint64_t kMinIfacSize = 1;
constexpr uint64_t kMaxIfacSize = 64;

bool valid_ifac_size(uint64_t size) { return size >= kMinIfacSize && size <= kMaxIfacSize; }

// The first alternative present as text, even when empty.
std::optional<std::string> first_text(const ConfigSection& section, std::string_view key,
                                      std::string_view alternative) {
  // Presence decides, not content: an empty `networkname` hides a filled `network_name`.
  if (auto text = read_text(section, key)) return text;
  return read_text(section, alternative);
}

// Lifts a reader's record into the variant.
template <typename Record>
std::expected<InterfaceConfig, InterfaceConfigError> as_config(std::expected<Record, InterfaceConfigError> record) {
  // The error type is the same on both sides, so a reader's error passes through unchanged.
  // `Record` has to be one of the alternatives of `InterfaceConfig`.
  if (!record) return std::unexpected(std::move(record).error());
  return InterfaceConfig(std::move(*record));
}

// One type name covers several ways to reach the device, told apart by the prefix of `port`. That
// is why a missing port is refused here, before any reader is chosen.
std::expected<InterfaceConfig, InterfaceConfigError> dispatch_rnode(std::string_view name, const ConfigSection& section,
                                                                    InterfaceMode mode) {
  auto port = get_str(section, "port");
  if (!port) return std::unexpected(InterfaceConfigError::missing_field(name, "port"));
  if (port->starts_with("ble://")) return as_config(read_ble_rnode_settings(name, section, mode));
  // Such an entry is reported as disabled and not as a bad field, with a text telling the user how
  // to bring it back. No reader is called for it.
  if (port->starts_with("androidusb://")) {
    return std::unexpected(InterfaceConfigError::disabled(
        "RNodeInterface '" + std::string(name) +
        "' is an Android USB-OTG entry \u2014 skipped at startup; re-add from the UI after plugging the device in"));
  }
  return as_config(read_rnode_settings(name, section, mode));
}

// The comparison is exact, including case, so `tcpclientinterface` is an unknown type. It also
// means that `RNodeInterface` cannot catch `RNodeMultiInterface`, whatever the order of the tests.
// A new kind needs a branch here and its record in the `InterfaceConfig` variant.
std::expected<InterfaceConfig, InterfaceConfigError> dispatch(std::string_view type, std::string_view name,
                                                              const ConfigSection& section, InterfaceMode mode) {
  if (type == "TCPClientInterface") return as_config(read_tcp_client_settings(name, section, mode));
  if (type == "TCPServerInterface") return as_config(read_tcp_server_settings(name, section, mode));
  if (type == "UDPInterface") return as_config(read_udp_settings(name, section, mode));
  if (type == "AutoInterface") return as_config(read_auto_settings(name, section, mode));
  if (type == "I2PInterface") return as_config(read_i2p_settings(name, section, mode));
  if (type == "BackboneInterface") return as_config(read_backbone_settings(name, section, mode));
  if (type == "PipeInterface") return as_config(read_pipe_settings(name, section, mode));
  if (type == "LocalInterface") return as_config(read_local_settings(name, section, mode));
  if (type == "SerialInterface") return as_config(read_serial_settings(name, section, mode));
  if (type == "KISSInterface") return as_config(read_kiss_settings(name, section, mode));
  if (type == "AX25KISSInterface") return as_config(read_ax25_kiss_settings(name, section, mode));
  if (type == "RNodeInterface") return dispatch_rnode(name, section, mode);
  if (type == "RNodeMultiInterface") return as_config(read_rnode_multi_settings(name, section, mode));
  return std::unexpected(InterfaceConfigError::unknown_type(type));
}

}  // namespace

std::expected<InterfaceConfig, InterfaceConfigError> synthesize_interface(std::string_view name,
                                                                          const ConfigSection& section) {
  // `interface_enabled` is consulted only when `enabled` gives no boolean, so `enabled = yes`
  // beside `interface_enabled = no` stays on. With neither present the optional is empty, does not
  // equal false, and the interface counts as enabled.
  auto enabled = get_bool(section, "enabled");
  if (!enabled) enabled = get_bool(section, "interface_enabled");
  // This comes before the other checks, so a switched-off section is reported as disabled even if
  // its size or type is wrong.
  if (enabled == false) {
    BASE_LOG(debug, kFactoryTarget, "interface disabled in config, skipping", {"interface", name});
    return std::unexpected(InterfaceConfigError::disabled(name));
  }
  // Only a number that reads but lies outside the limits is refused, such as 0 or 65. A size that
  // gives no number passes this test, and `read_common_settings` then keeps the default of 8.
  if (auto size = read_unsigned(section, "ifac_size"); size && !valid_ifac_size(*size)) {
    return std::unexpected(InterfaceConfigError::invalid_field(
        field_path(name, "ifac_size"), std::to_string(*size) + " is out of range (1-64 bytes)"));
  }
  auto type = get_str(section, "type");
  if (!type) {
    BASE_LOG(warn, kFactoryTarget, "interface missing 'type' field", {"interface", name});
    return std::unexpected(InterfaceConfigError::missing_field(name, "type"));
  }
  BASE_LOG(debug, kFactoryTarget, "synthesizing interface", {"interface", name}, {"kind", *type});
  // `interface_mode` wins whenever present, even when its word is unknown.
  auto mode_word = get_str(section, "interface_mode");
  if (!mode_word) mode_word = get_str(section, "mode");
  // With no word, or one that does not parse, the mode is `Full`. A misspelt `interface_mode`
  // therefore gives `Full` even beside a valid `mode`.
  InterfaceMode mode = (mode_word ? parse_interface_mode(*mode_word) : std::nullopt).value_or(InterfaceMode::Full);
  return dispatch(*type, name, section, mode);
}

CommonInterfaceSettings read_common_settings(const ConfigSection& section) {
  CommonInterfaceSettings out;
  IngressOverrides& ingress = out.ingress;
  // True leaves the instance's choice in place; only false is an override.
  if (get_bool(section, "ingress_control") == false) ingress.ingress_control = false;
  out.announce_rate.target = read_unsigned(section, "announce_rate_target");
  ingress.ic_burst_freq_new = read_float(section, "ic_burst_freq_new");
  ingress.ic_burst_freq = read_float(section, "ic_burst_freq");
  ingress.ic_pr_burst_freq_new = read_float(section, "ic_pr_burst_freq_new");
  ingress.ic_pr_burst_freq = read_float(section, "ic_pr_burst_freq");
  ingress.ic_new_time = read_float(section, "ic_new_time");
  ingress.ic_burst_hold = read_float(section, "ic_burst_hold");
  ingress.ic_burst_penalty = read_float(section, "ic_burst_penalty");
  ingress.ic_max_held_announces = read_unsigned(section, "ic_max_held_announces");
  ingress.ic_held_release_interval = read_float(section, "ic_held_release_interval");
  ingress.ec_pr_freq = read_float(section, "ec_pr_freq");
  ingress.egress_control = get_bool(section, "egress_control");
  out.outgoing = get_bool(section, "outgoing").value_or(true);
  out.bitrate = read_unsigned(section, "bitrate");
  // NaN fails both comparisons and is dropped with the rest.
  if (auto cap = read_float(section, "announce_cap"); cap && *cap > 0.0 && *cap <= 100.0) {
    // The file gives a percentage and the field holds a fraction: 2 becomes 0.02 and 100 becomes
    // 1.0. Values such as 0 or 250 leave the cap absent.
    out.announce_cap = *cap / 100.0;
  }
  // The reader yields 64 bits but the field has 32, hence the limit passed here and the cast
  // below.
  if (auto grace = read_unsigned(section, "announce_rate_grace", UINT32_MAX)) {
    out.announce_rate.grace = static_cast<uint32_t>(*grace);
  }
  out.announce_rate.penalty = read_unsigned(section, "announce_rate_penalty");
  // Tests presence, not value. A section that names its own target gets 0 for whatever it leaves
  // out, so the instance's defaults, which fill only unset fields, find no gap. A target of 20
  // alone thus ends with a grace and a penalty of 0. Without a target, the missing fields stay
  // unset for those defaults.
  if (out.announce_rate.target) {
    out.announce_rate.grace = out.announce_rate.grace.value_or(0);
    out.announce_rate.penalty = out.announce_rate.penalty.value_or(0);
  }
  // Has to follow the zero filling above, so that the copy carries the same completed values.
  out.written_announce_rate = out.announce_rate;
  out.network_name = first_text(section, "networkname", "network_name");
  out.passphrase = first_text(section, "passphrase", "pass_phrase");
  // Sections that never went through synthesize_interface (run-time, discovered) are
  // checked here too: an access code of another size cannot be built.
  if (auto size = read_unsigned(section, "ifac_size"); size && valid_ifac_size(*size)) out.ifac_size = *size;
  out.recursive_prs = get_bool(section, "recursive_prs").value_or(false);
  out.announces_from_internal = get_bool(section, "announces_from_internal").value_or(true);
  return out;
}

// An error is stored beside the interface's name and the loop goes on. Disabled sections are in
// the result too, as errors, so callers must look at each `config` before using it.
std::vector<SynthesizedInterface> synthesize_interfaces(const ReticulumConfig& config) {
  std::vector<SynthesizedInterface> out;
  const ConfigSection* interfaces = get_section(config, "interfaces");
  if (!interfaces) return out;
  // The separate list of names supplies the order; each section is then looked up by name, and a
  // name that has no section is passed over without a result.
  for (const std::string& name : interfaces->subsection_order) {
    const ConfigSection* section = find_subsection(*interfaces, name);
    if (!section) continue;
    out.push_back({name, synthesize_interface(name, *section)});
  }
  return out;
}

}  // namespace rns::runtime
