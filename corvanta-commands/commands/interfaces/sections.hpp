#pragma once
// The configured interfaces read back from the summary of the Reticulum configuration
// (config_interfaces_json): finding an entry by name and reading it into the record a command
// restarts, compares, rolls back or resumes. Entry values are texts as written in the file;
// a missing required value gives nothing, never an error.
//
//   auto entry = find_interface_in_group(dir, "tcp_client", "Hub");
//   if (auto spec = entry ? tcp_client_from_entry(*entry) : std::nullopt) ...

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvanta-runtime/rns_config/sections.hpp"

namespace corvanta::commands {

struct LoraSpec {
  std::string name;
  std::string port;  // a serial device, or "tcp://host:port"
  std::string mode = "full";
  uint64_t frequency = 915000000;
  uint64_t bandwidth = 250000;
  uint8_t spreading_factor = 9;
  uint8_t coding_rate = 5;
  int8_t tx_power = 17;
  std::optional<double> airtime_limit_short;
  std::optional<double> airtime_limit_long;
  bool discoverable = false;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> discovery_name;
  bool operator==(const LoraSpec&) const = default;
};

struct TcpClientSpec {
  std::string name;
  std::string host;
  uint16_t port = 0;
  runtime::IfacOptions ifac;
};

struct TcpServerSpec {
  std::string name;
  std::string listen_ip = "0.0.0.0";
  uint16_t port = 4242;
  runtime::IfacOptions ifac;
};

struct BackboneClientSpec {
  std::string name;
  std::string host;
  uint16_t port = 0;
  bool prefer_ipv6 = false;
  std::optional<uint64_t> connect_timeout;
  std::optional<uint64_t> max_reconnect_tries;
  bool i2p_tunneled = false;
  runtime::IfacOptions ifac;
};

struct BackboneServerSpec {
  std::string name;
  std::string listen_ip = "0.0.0.0";
  uint16_t port = 4242;
  bool prefer_ipv6 = false;
  std::optional<std::string> device;
  runtime::IfacOptions ifac;
};

// One configured runtime interface as the commands start it.
using InterfaceSpec = std::variant<LoraSpec, TcpClientSpec, TcpServerSpec, BackboneClientSpec, BackboneServerSpec>;
const std::string& spec_name(const InterfaceSpec& spec);

// Field readers. An unsigned decimal text with an optional "+", untrimmed.
std::optional<uint64_t> json_string_field_u64(const nlohmann::json& entry, std::string_view key);
// "1", "yes" or "true" after trimming, in any ASCII case.
bool json_flag_field(const nlohmann::json& entry, std::string_view key);
// The text split at ",", items trimmed, empty ones dropped; nothing when none is left.
std::optional<std::vector<std::string>> json_string_list_field(const nlohmann::json& entry, std::string_view key);

// The first entry of `group` named `name` exactly, in a summary or read anew from `dir`.
std::optional<nlohmann::json> find_interface_in_group(const nlohmann::json& interfaces, std::string_view group,
                                                      std::string_view name);
std::optional<nlohmann::json> find_interface_in_group(const std::filesystem::path& dir, std::string_view group,
                                                      std::string_view name);
// The groups the hint names first ("tcp", "host", "lora"/"rnode", "auto"/"local" or a group
// key), then the rest in summary order; the group key and the entry.
std::optional<std::pair<std::string, nlohmann::json>> find_interface_any_group(const std::filesystem::path& dir,
                                                                               std::optional<std::string_view> hint,
                                                                               std::string_view name);
std::optional<std::pair<std::string, nlohmann::json>> find_interface_any_group(const nlohmann::json& interfaces,
                                                                               std::optional<std::string_view> hint,
                                                                               std::string_view name);

std::string interface_mode_of_entry(const nlohmann::json& entry);
runtime::IfacOptions ifac_settings_from_entry(const nlohmann::json& entry);
std::optional<LoraSpec> lora_interface_from_entry(const nlohmann::json& entry);
std::optional<TcpClientSpec> tcp_client_from_entry(const nlohmann::json& entry);
std::optional<TcpServerSpec> tcp_server_from_entry(const nlohmann::json& entry);
std::optional<BackboneClientSpec> backbone_client_from_entry(const nlohmann::json& entry);
std::optional<BackboneServerSpec> backbone_server_from_entry(const nlohmann::json& entry);

// The public hub a TCP client entry leads to.
std::optional<std::string> section_public_hub_name(const nlohmann::json& entry);

}  // namespace corvanta::commands
