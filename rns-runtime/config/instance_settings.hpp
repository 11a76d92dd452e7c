#pragma once
// The typed settings of the `reticulum` and `logging` sections of the configuration file,
// read once per instance start, and the values the start derives from them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "rns-runtime/config/config.hpp"
#include "rns-runtime/config/interface_overrides.hpp"
#include "rns-runtime/rpc/key.hpp"

namespace rns::transport {
struct IngressControl;
}
namespace base {
class Clock;
}

namespace rns::runtime {

struct CommonInterfaceSettings;

enum class SharedInstanceType : uint8_t { Tcp = 0, Unix = 1 };

struct InstanceSettings {
  bool share_instance = true;
  std::string instance_name = "default";
  SharedInstanceType shared_instance_type = SharedInstanceType::Unix;
  uint16_t shared_instance_port = 37428;
  uint16_t instance_control_port = 37429;
  bool enable_transport = false;
  bool static_transport_identity = false;
  bool local_hops_delta = false;
  bool respond_to_probes = false;
  bool use_implicit_proof = true;
  bool panic_on_interface_error = false;
  bool link_mtu_discovery = true;
  bool enable_remote_management = false;
  std::optional<uint64_t> force_shared_instance_bitrate;
  std::optional<uint64_t> default_ar_target;  // never 0
  std::optional<uint64_t> default_ar_penalty;
  std::optional<uint32_t> default_ar_grace;
  IngressOverrides ingress_defaults;
  std::vector<base::Hash16> remote_management_allowed;
  std::optional<RpcKey> rpc_key;  // secret: never logged
  std::optional<std::string> network_identity;
  bool discover_interfaces = false;
  uint64_t autoconnect_discovered_interfaces = 0;
  uint8_t required_discovery_value = 14;
  std::vector<base::Hash16> interface_discovery_sources;
  bool publish_blackhole = false;
  std::vector<base::Hash16> blackhole_sources;
  double blackhole_update_interval = 3600.0;  // seconds
  std::vector<std::string> bootstrap_configs;
  int32_t loglevel = 4;
  bool logtimestamps = true;

  friend bool operator==(const InstanceSettings&, const InstanceSettings&) = default;
};

// Reads both sections in their fixed order; the first error met ends the reading.
// `home` is the value of the environment variable HOME, used to expand `network_identity`.
std::expected<InstanceSettings, ConfigError> read_instance_settings(const ReticulumConfig& config,
                                                                    std::optional<std::string_view> home);
// The same, with HOME taken from the environment.
std::expected<InstanceSettings, ConfigError> read_instance_settings(const ReticulumConfig& config);

std::expected<IngressOverrides, ConfigError> read_ingress_overrides(const ConfigSection& reticulum);
std::expected<std::optional<uint64_t>, ConfigError> read_autoconnect_setting(const ConfigSection& reticulum);
// Absent when the key is missing; an empty or malformed key is refused, never read as no key.
std::expected<std::optional<RpcKey>, ConfigError> read_rpc_key(const ConfigSection& reticulum);
// Replaces a leading "~" (alone or before "/") with `home`; otherwise keeps the text.
std::string expand_home_path(std::string_view path, std::optional<std::string_view> home);
std::expected<std::vector<base::Hash16>, ConfigError> parse_identity_hash_list(
    std::string_view key, const std::optional<std::vector<std::string_view>>& items);
std::vector<std::string> trim_list_items(const std::vector<std::string_view>& items);

// Fills the unset fields of one interface's settings from the instance's; the announce-rate
// defaults apply only on a transport node.
void apply_instance_interface_defaults(AnnounceRateSettings& announce_rate, IngressOverrides& ingress,
                                       const InstanceSettings& settings);
void apply_instance_interface_defaults(CommonInterfaceSettings& interface, const InstanceSettings& settings);

// Resets `control` to a new controller's defaults, then applies the overrides; a marker of 2
// or more switches ingress control off instead.
void apply_interface_control_overrides(transport::IngressControl& control, uint8_t marker,
                                       const IngressOverrides& overrides, const base::Clock& clock);

// A number from 2 to 7 drawn from one random byte.
uint8_t random_local_hops_delta(const std::function<uint8_t()>& random_byte);
// The same, from the system's secure random source.
uint8_t random_local_hops_delta();

// An abstract socket name (leading NUL) is shown with "\0" in its place.
std::string socket_display_name(std::string_view name);

}  // namespace rns::runtime
