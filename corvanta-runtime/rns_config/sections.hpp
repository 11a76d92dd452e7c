#pragma once
// The subsection texts the editors write for each kind of interface, and the checks that keep
// a name or value from breaking the file: a name with "=", "#" or a bracket, or a value with a
// line break or "#", would make the instance refuse or misread the whole file.
//
//   std::string text = tcp_client_lines("Hub", "10.0.0.5", 4242, {});
//   add_interface_to_config(dir, "Hub", text);

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::runtime {

// The trimmed name is not empty and holds no control character (below U+0020, U+007F to
// U+009F), "#", "=", "[" or "]"; false for text that is not UTF-8.
bool interface_name_valid(std::string_view name);
// No NUL, line feed, carriage return or "#".
bool value_text_valid(std::string_view value);

// The interface access code: network name, passphrase, size in bytes (1 to 64).
struct IfacOptions {
  std::optional<std::string> network_name;
  std::optional<std::string> passphrase;
  std::optional<uint64_t> size;
};
bool ifac_options_valid(const IfacOptions& options);
// Appends the network_name, passphrase (each when non-empty) and ifac_size lines.
void ifac_config_lines(std::string& out, const IfacOptions& options);

std::string tcp_client_lines(std::string_view name, std::string_view host, uint16_t port, const IfacOptions& ifac);
std::string tcp_server_lines(std::string_view name, std::string_view listen_ip, uint16_t port,
                             const IfacOptions& ifac);

struct BackboneConnectionArgs {
  std::string name;
  std::string host;
  uint16_t port = 0;
  bool prefer_ipv6 = false;
  std::optional<uint64_t> connect_timeout;  // seconds
  std::optional<uint64_t> max_reconnect_tries;
  bool i2p_tunneled = false;
  IfacOptions ifac;
};
// The name, a non-empty host and the access code.
bool backbone_connection_args_valid(const BackboneConnectionArgs& args);
std::string backbone_client_lines(const BackboneConnectionArgs& args);
std::string backbone_server_lines(std::string_view name, std::string_view listen_on, uint16_t port, bool prefer_ipv6,
                                  const std::optional<std::string>& device, const IfacOptions& ifac);

struct AutoInterfaceArgs {
  std::string name;
  std::optional<std::string> group_id;
  std::optional<std::string> discovery_scope;
  std::optional<uint16_t> discovery_port;
  std::optional<uint16_t> data_port;
  std::optional<std::string> multicast_address_type;
  std::optional<std::vector<std::string>> devices;
  std::optional<std::vector<std::string>> ignored_devices;
  std::optional<uint64_t> configured_bitrate;
};
// Absent, or every device name non-empty, a valid value and without ",".
bool auto_interface_args_valid(const std::optional<std::vector<std::string>>& devices);
std::string auto_interface_lines(const AutoInterfaceArgs& args);

// A resolved LoRa radio.
struct LoraSettings {
  std::string name;
  std::string port;
  std::optional<std::string> mode;
  uint64_t frequency = 0;  // Hz
  uint64_t bandwidth = 0;  // Hz
  uint8_t spreading_factor = 0;
  uint8_t coding_rate = 0;
  int8_t tx_power = 0;  // dBm
  std::optional<float> airtime_limit_short;  // percent
  std::optional<float> airtime_limit_long;
  bool publish_to_map = false;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> discovery_name;
  std::optional<std::string> region;
  std::optional<std::string> preset;
};
// The name, a non-empty port, valid texts, and finite coordinates in range when published.
bool lora_interface_args_valid(const LoraSettings& settings);
std::string lora_interface_section(const LoraSettings& settings);

// The shortest text that reads back as the same value; no decimal point for whole numbers.
std::string config_number(double value);
std::string config_number(float value);

// Keys an update writes itself and so does not carry over from the old subsection.
using ManagedKeys = std::span<const std::string_view>;
inline constexpr std::array<std::string_view, 4> kCommonKeys = {"type", "interface_type", "enabled",
                                                                 "interface_enabled"};
inline constexpr std::array<std::string_view, 5> kAccessCodeKeys = {"network_name", "networkname", "passphrase",
                                                                    "pass_phrase", "ifac_size"};
inline constexpr std::array<std::string_view, 2> kTcpClientKeys = {"target_host", "target_port"};
inline constexpr std::array<std::string_view, 2> kTcpServerKeys = {"listen_ip", "listen_port"};
inline constexpr std::array<std::string_view, 6> kBackboneClientKeys = {
    "target_host", "target_port", "prefer_ipv6", "connect_timeout", "max_reconnect_tries", "i2p_tunneled"};
inline constexpr std::array<std::string_view, 5> kBackboneServerKeys = {"listen_on", "listen_ip", "listen_port",
                                                                        "prefer_ipv6", "device"};
inline constexpr std::array<std::string_view, 16> kLoraKeys = {
    "port",     "mode",    "interface_mode",      "frequency",          "bandwidth",    "spreadingfactor",
    "codingrate", "txpower", "airtime_limit_short", "airtime_limit_long", "discoverable", "latitude",
    "longitude", "discovery_name", "corvanta_region", "corvanta_preset"};

}  // namespace corvanta::runtime
