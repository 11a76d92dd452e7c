#include "rns-runtime/config/interface_factory_ip.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace rns::runtime {
namespace {

constexpr uint64_t kProtocolMtu = 500;

// A port that must be present; unreadable counts as missing, too large is an error.
std::expected<uint16_t, InterfaceConfigError> read_required_port(const ConfigSection& section, std::string_view name,
                                                                 std::string_view key) {
  INTERFACE_FACTORY_TRY(port, read_optional_port(section, name, key));
  if (!port) return std::unexpected(InterfaceConfigError::missing_field(name, key));
  return *port;
}

std::expected<AutoDiscoveryScope, InterfaceConfigError> read_discovery_scope(const ConfigSection& section) {
  auto text = get_str(section, "discovery_scope");
  if (!text) return AutoDiscoveryScope::Link;
  auto scope = iface::parse_discovery_scope(*text);
  if (!scope) return std::unexpected(InterfaceConfigError::invalid_field("discovery_scope", scope.error()));
  return *scope;
}

std::expected<MulticastAddressType, InterfaceConfigError> read_multicast_address_type(const ConfigSection& section) {
  auto text = get_str(section, "multicast_address_type");
  if (!text) return MulticastAddressType::Temporary;
  auto type = iface::parse_multicast_address_type(*text);
  if (!type) return std::unexpected(InterfaceConfigError::invalid_field("multicast_address_type", type.error()));
  return *type;
}

// A listener's `max_peers`; none serves no one, so 0 reads as unset.
std::optional<size_t> read_max_peers(const ConfigSection& section) {
  auto peers = read_unsigned(section, "max_peers", SIZE_MAX);
  if (!peers || *peers == 0) return std::nullopt;
  return static_cast<size_t>(*peers);
}

}  // namespace

std::expected<TcpClientConfig, InterfaceConfigError> read_tcp_client_settings(std::string_view name,
                                                                              const ConfigSection& section,
                                                                              InterfaceMode mode) {
  auto host = read_text(section, "target_host");
  if (!host) return std::unexpected(InterfaceConfigError::missing_field(name, "target_host"));
  INTERFACE_FACTORY_TRY(port, read_required_port(section, name, "target_port"));
  TcpClientConfig config = iface::new_tcp_client_config(std::string(name), std::move(*host), port);
  config.mode = mode;
  if (auto framing = get_bool(section, "kiss_framing")) config.kiss_framing = *framing;
  if (auto timeout = read_unsigned(section, "connect_timeout")) config.connect_timeout = *timeout;
  if (auto mtu = read_unsigned(section, "fixed_mtu", UINT32_MAX)) {
    if (*mtu < kProtocolMtu) {
      return std::unexpected(InterfaceConfigError::invalid_field(
          field_path(name, "fixed_mtu"), std::to_string(*mtu) + " is below the protocol MTU of 500"));
    }
    config.fixed_mtu = static_cast<uint32_t>(*mtu);
  }
  if (auto tries = read_unsigned(section, "max_reconnect_tries")) config.max_reconnect_tries = *tries;
  return config;
}

std::expected<TcpServerConfig, InterfaceConfigError> read_tcp_server_settings(std::string_view name,
                                                                              const ConfigSection& section,
                                                                              InterfaceMode mode) {
  std::string listen_ip = read_text(section, "listen_ip").value_or("0.0.0.0");
  INTERFACE_FACTORY_TRY(port, read_required_port(section, name, "listen_port"));
  TcpServerConfig config = iface::new_tcp_server_config(std::string(name), std::move(listen_ip), port);
  config.mode = mode;
  if (auto framing = get_bool(section, "kiss_framing")) config.kiss_framing = *framing;
  if (auto ipv6 = get_bool(section, "prefer_ipv6")) config.prefer_ipv6 = *ipv6;
  if (auto device = read_text(section, "device")) config.device = std::move(*device);
  if (auto peers = read_max_peers(section)) config.max_peers = *peers;
  return config;
}

std::expected<UdpSettings, InterfaceConfigError> read_udp_settings(std::string_view name, const ConfigSection& section,
                                                                   InterfaceMode mode) {
  UdpSettings out{.name = std::string(name), .mode = mode};
  out.listen_ip = read_text(section, "listen_ip");
  INTERFACE_FACTORY_TRY(listen_port, read_optional_port(section, name, "listen_port"));
  out.listen_port = listen_port;
  out.forward_ip = read_text(section, "forward_ip");
  INTERFACE_FACTORY_TRY(forward_port, read_optional_port(section, name, "forward_port"));
  out.forward_port = forward_port;
  out.device = read_text(section, "device");
  return out;
}

std::expected<AutoSettings, InterfaceConfigError> read_auto_settings(std::string_view name,
                                                                     const ConfigSection& section, InterfaceMode mode) {
  AutoSettings out{.name = std::string(name), .mode = mode};
  if (auto group = read_text(section, "group_id")) out.group_id = std::move(*group);
  INTERFACE_FACTORY_TRY(scope, read_discovery_scope(section));
  out.discovery_scope = scope;
  INTERFACE_FACTORY_TRY(discovery_port, read_optional_port(section, name, "discovery_port"));
  out.discovery_port = discovery_port.value_or(out.discovery_port);
  INTERFACE_FACTORY_TRY(data_port, read_optional_port(section, name, "data_port"));
  out.data_port = data_port.value_or(out.data_port);
  INTERFACE_FACTORY_TRY(address_type, read_multicast_address_type(section));
  out.multicast_address_type = address_type;
  out.devices = read_list(section, "devices");
  out.ignored_devices = read_list(section, "ignored_devices");
  out.configured_bitrate = read_unsigned(section, {"configured_bitrate", "bitrate"});
  return out;
}

std::expected<I2PSettings, InterfaceConfigError> read_i2p_settings(std::string_view name, const ConfigSection& section,
                                                                   InterfaceMode mode) {
  I2PSettings out{.name = std::string(name), .mode = mode};
  out.connectable = get_bool(section, "connectable").value_or(false);
  out.peers = read_list(section, "peers");
  if (auto host = read_text(section, "i2p_sam_host")) out.i2p_sam_host = std::move(*host);
  INTERFACE_FACTORY_TRY(sam_port, read_optional_port(section, name, "i2p_sam_port"));
  out.i2p_sam_port = sam_port.value_or(out.i2p_sam_port);
  return out;
}

std::expected<BackboneSettings, InterfaceConfigError> read_backbone_settings(std::string_view name,
                                                                             const ConfigSection& section,
                                                                             InterfaceMode mode) {
  BackboneSettings out{.name = std::string(name), .mode = mode};
  out.listen_on = read_text(section, "listen_on");
  out.target_host = read_text(section, "target_host");
  if (!out.target_host) out.target_host = read_text(section, "remote");
  // Whichever key gives the port, its error names `port`.
  auto port = read_unsigned(section, {"port", "listen_port", "target_port"});
  if (!port) return std::unexpected(InterfaceConfigError::missing_field(name, "port"));
  if (*port > UINT16_MAX) {
    return std::unexpected(InterfaceConfigError::invalid_field(
        field_path(name, "port"), std::to_string(*port) + " is not a valid port (0-65535)"));
  }
  out.port = static_cast<uint16_t>(*port);
  out.device = read_text(section, "device");
  out.prefer_ipv6 = get_bool(section, "prefer_ipv6");
  out.connect_timeout = read_unsigned(section, "connect_timeout").value_or(out.connect_timeout);
  out.max_reconnect_tries = read_unsigned(section, "max_reconnect_tries");
  out.i2p_tunneled = get_bool(section, "i2p_tunneled").value_or(false);
  out.max_peers = read_max_peers(section);
  return out;
}

std::expected<PipeSettings, InterfaceConfigError> read_pipe_settings(std::string_view name,
                                                                     const ConfigSection& section, InterfaceMode mode) {
  auto command = read_text(section, "command");
  if (!command) return std::unexpected(InterfaceConfigError::missing_field(name, "command"));
  PipeSettings out{.name = std::string(name), .mode = mode, .command = std::move(*command)};
  out.respawn_delay = read_unsigned(section, "respawn_delay").value_or(out.respawn_delay);
  return out;
}

std::expected<LocalSettings, InterfaceConfigError> read_local_settings(std::string_view name,
                                                                       const ConfigSection& section,
                                                                       InterfaceMode mode) {
  LocalSettings out{.name = std::string(name), .mode = mode};
  INTERFACE_FACTORY_TRY(port, read_optional_port(section, name, "port"));
  out.port = port.value_or(out.port);
  return out;
}

}  // namespace rns::runtime
