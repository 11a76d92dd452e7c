#pragma once
// Checks and normalisation of the interface commands' arguments, before anything is written:
// default names, the endpoint of an RNode reached over TCP, LoRa radio settings with their
// region and preset, interface access codes, RNode interface modes and the public hubs. Pure
// functions of their inputs; a refusal is an AppError "bad_request" the page shows unchanged.
//
//   auto port = normalize_rnode_tcp_port("TCP://node.local");   // "tcp://node.local:7633"
//   auto ifac = ifac_settings_from_args(args.ifac, stored);

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-runtime/rns_config/sections.hpp"

namespace corvanta::commands {

std::string default_tcp_connection_name();  // "TCP"
std::string default_tcp_server_name();      // "TCP Server"
std::string default_lora_interface_name();  // "LoRa"
std::string default_listen_ip();            // "0.0.0.0"

AppError app_error_bad_request_str(std::string_view message);

// The port of an RNode served over TCP when no port is given.
inline constexpr uint16_t kRNodeTcpDefaultPort = 7633;

// Whether `text` starts with "tcp://" in any ASCII case (no trimming).
bool is_tcp_port_text(std::string_view text);
// The refusal message of a host, or nothing when it may be used.
std::optional<std::string> check_rnode_tcp_host(std::string_view host);
// An unsigned decimal port with an optional "+"; 0 is accepted.
std::expected<uint16_t, std::string> parse_rnode_tcp_port(std::string_view text);
// "tcp://host:port" (IPv6 hosts in brackets) for a TCP endpoint; any other text unchanged.
std::expected<std::string, AppError> normalize_rnode_tcp_port(std::string_view port);

std::expected<void, AppError> check_lora_radio_params(uint64_t frequency, uint64_t bandwidth, uint8_t spreading_factor,
                                                      uint8_t coding_rate, int8_t tx_power);

// The radio fields of a LoRa command's arguments.
struct LoraRadioRequest {
  std::optional<double> airtime_limit_short;  // percent
  std::optional<double> airtime_limit_long;
  std::optional<std::string> region_key;
  std::optional<std::string> preset_key;
  uint64_t frequency = 0;  // Hz
  uint64_t bandwidth = 0;  // Hz
  bool custom_params = false;
  uint8_t spreading_factor = 0;
  uint8_t coding_rate = 0;
  int8_t tx_power = 0;  // dBm
};

struct LoraRadioSettings {
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
  uint64_t frequency = 0;
  uint64_t bandwidth = 0;
  std::optional<std::string> region;  // a key of the region table
  std::optional<std::string> preset;  // a key of the preset table
  uint8_t spreading_factor = 0;
  uint8_t coding_rate = 0;
  int8_t tx_power = 0;
  bool operator==(const LoraRadioSettings&) const = default;
};

// Custom values are checked and their region and preset derived; otherwise a region and a
// preset (defaults "americas" and "medium_fast") give the values.
std::expected<LoraRadioSettings, AppError> resolve_lora_radio(const LoraRadioRequest& request);

// The access-code fields of the TCP and backbone commands' arguments.
struct IfacArgs {
  std::optional<bool> ifac_enabled;
  std::optional<std::string> ifac_network_name;
  std::optional<std::string> ifac_passphrase;
  std::optional<uint64_t> ifac_size;
};

// false: no access code; absent: the existing one (none for a new interface); true: the given
// texts cut and trimmed, and the given size when it lies in 1..=64, else the existing size.
runtime::IfacOptions ifac_settings_from_args(const IfacArgs& args, const std::optional<runtime::IfacOptions>& existing);

// Why a server cannot listen on `address` (trimmed), as a sentence; nothing when it may: four
// numbers with dots must make an IPv4 address and a text with ':' an IPv6 address (brackets
// and a scope allowed). Host names are left to the bind, which resolves them.
std::optional<std::string> listen_address_problem(std::string_view address);

// The canonical mode, or "Invalid RNode interface mode".
std::expected<std::string, AppError> parse_rnode_interface_mode(std::string_view mode);

// The hub's label when host (trimmed, lower-cased, without a scheme, a path or trailing dots)
// and port name a built-in public hub.
std::optional<std::string> public_hub_name(std::string_view host, uint16_t port);

}  // namespace corvanta::commands
