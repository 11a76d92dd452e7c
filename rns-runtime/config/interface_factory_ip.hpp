#pragma once
// Settings of the interface kinds that run over IP or a local process, read from one
// interface subsection. The two TCP kinds read straight into their start records.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rns-interface/ip/auto/config.hpp"
#include "rns-interface/ip/tcp_config.hpp"
#include "rns-runtime/config/config.hpp"
#include "rns-runtime/config/interface_factory_readings.hpp"

namespace rns::runtime {

using iface::TcpClientConfig;
using iface::TcpServerConfig;

struct UdpSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  std::optional<std::string> listen_ip;
  std::optional<uint16_t> listen_port;
  std::optional<std::string> forward_ip;
  std::optional<uint16_t> forward_port;
  std::optional<std::string> device;

  friend bool operator==(const UdpSettings&, const UdpSettings&) = default;
};

using AutoDiscoveryScope = iface::DiscoveryScope;
using iface::MulticastAddressType;

struct AutoSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  std::string group_id = "reticulum";
  AutoDiscoveryScope discovery_scope = AutoDiscoveryScope::Link;
  uint16_t discovery_port = 29716;
  uint16_t data_port = 42671;
  MulticastAddressType multicast_address_type = MulticastAddressType::Temporary;
  std::vector<std::string> devices;
  std::vector<std::string> ignored_devices;
  std::optional<uint64_t> configured_bitrate;

  friend bool operator==(const AutoSettings&, const AutoSettings&) = default;
};

struct I2PSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  bool connectable = false;
  std::vector<std::string> peers;
  std::string i2p_sam_host = "127.0.0.1";
  uint16_t i2p_sam_port = 7656;

  friend bool operator==(const I2PSettings&, const I2PSettings&) = default;
};

// A client of `target_host` when one is given, else a listener on `listen_on`.
struct BackboneSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  std::optional<std::string> listen_on;
  std::optional<std::string> target_host;
  uint16_t port = 0;
  std::optional<std::string> device;
  std::optional<bool> prefer_ipv6;
  uint64_t connect_timeout = 5;
  std::optional<uint64_t> max_reconnect_tries;
  bool i2p_tunneled = false;
  std::optional<size_t> max_peers;  // a listener's connections at once; absent: the default

  friend bool operator==(const BackboneSettings&, const BackboneSettings&) = default;
};

struct PipeSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  std::string command;
  uint64_t respawn_delay = 5;  // seconds

  friend bool operator==(const PipeSettings&, const PipeSettings&) = default;
};

struct LocalSettings {
  std::string name;
  InterfaceMode mode = InterfaceMode::Full;
  uint16_t port = 37428;

  friend bool operator==(const LocalSettings&, const LocalSettings&) = default;
};

std::expected<TcpClientConfig, InterfaceConfigError> read_tcp_client_settings(std::string_view name,
                                                                              const ConfigSection& section,
                                                                              InterfaceMode mode);
std::expected<TcpServerConfig, InterfaceConfigError> read_tcp_server_settings(std::string_view name,
                                                                              const ConfigSection& section,
                                                                              InterfaceMode mode);
std::expected<UdpSettings, InterfaceConfigError> read_udp_settings(std::string_view name, const ConfigSection& section,
                                                                   InterfaceMode mode);
std::expected<AutoSettings, InterfaceConfigError> read_auto_settings(std::string_view name,
                                                                     const ConfigSection& section, InterfaceMode mode);
std::expected<I2PSettings, InterfaceConfigError> read_i2p_settings(std::string_view name, const ConfigSection& section,
                                                                   InterfaceMode mode);
std::expected<BackboneSettings, InterfaceConfigError> read_backbone_settings(std::string_view name,
                                                                             const ConfigSection& section,
                                                                             InterfaceMode mode);
std::expected<PipeSettings, InterfaceConfigError> read_pipe_settings(std::string_view name,
                                                                     const ConfigSection& section, InterfaceMode mode);
std::expected<LocalSettings, InterfaceConfigError> read_local_settings(std::string_view name,
                                                                       const ConfigSection& section,
                                                                       InterfaceMode mode);

}  // namespace rns::runtime
