#pragma once
// The interface factory: turns each subsection of the `interfaces` section into the typed
// settings of one interface kind, and reads the keys any interface subsection may carry.
// It keeps no state and touches nothing but its log target.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rns-runtime/config/config.hpp"
#include "rns-runtime/config/interface_factory_ip.hpp"
#include "rns-runtime/config/interface_factory_radio.hpp"
#include "rns-runtime/config/interface_factory_readings.hpp"
#include "rns-runtime/config/interface_overrides.hpp"

namespace rns::runtime {

inline constexpr uint64_t kDefaultIfacSize = 8;

// Keys of any interface subsection. Absent means missing, a `List`, or not of the type.
struct CommonInterfaceSettings {
  std::optional<std::string> network_name;
  std::optional<std::string> passphrase;
  uint64_t ifac_size = kDefaultIfacSize;  // 1 to 64
  std::optional<uint64_t> bitrate;  // bits per second; absent keeps the interface's own
  std::optional<double> announce_cap;  // a fraction in (0, 1]
  AnnounceRateSettings announce_rate;
  // The rate settings as the section wrote them, before the instance's defaults: what a
  // listener's accepted connections take.
  AnnounceRateSettings written_announce_rate;
  IngressOverrides ingress;  // `ingress_control` is only ever false here
  bool outgoing = true;
  bool recursive_prs = false;
  bool announces_from_internal = true;

  friend bool operator==(const CommonInterfaceSettings&, const CommonInterfaceSettings&) = default;
};

using InterfaceConfig = std::variant<TcpClientConfig, TcpServerConfig, UdpSettings, AutoSettings, I2PSettings,
                                     BackboneSettings, PipeSettings, LocalSettings, SerialSettings, KissSettings,
                                     AX25KissSettings, RNodeSettings, BleRNodeSettings, RNodeMultiSettings>;

// The settings of the interface `name` from its subsection, or why there is none.
std::expected<InterfaceConfig, InterfaceConfigError> synthesize_interface(std::string_view name,
                                                                          const ConfigSection& section);

// Never fails: values that do not read, or lie out of range, are absent.
CommonInterfaceSettings read_common_settings(const ConfigSection& section);

struct SynthesizedInterface {
  std::string name;
  std::expected<InterfaceConfig, InterfaceConfigError> config;
};

// Every subsection of `interfaces`, in file order; an error in one leaves the others alone.
// Empty without an `interfaces` section.
std::vector<SynthesizedInterface> synthesize_interfaces(const ReticulumConfig& config);

}  // namespace rns::runtime
