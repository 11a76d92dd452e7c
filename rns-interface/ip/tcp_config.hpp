#pragma once
// The settings of the two TCP interface kinds, apart from tcp.hpp so that configuration
// readers need no asio.

#include "rns-interface/config_types.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace rns::iface {

struct TcpClientConfig {
  std::string name;
  std::string target_host;
  uint16_t target_port = 0;
  bool kiss_framing = false;
  uint64_t connect_timeout = 5;  // seconds, name resolution included
  std::optional<uint32_t> fixed_mtu;
  std::optional<uint64_t> max_reconnect_tries;  // absent: retry for ever
  InterfaceMode mode = InterfaceMode::Full;

  friend bool operator==(const TcpClientConfig&, const TcpClientConfig&) = default;
};

// A client config with the defaults.
TcpClientConfig new_tcp_client_config(std::string name, std::string target_host, uint16_t target_port);

struct TcpServerConfig {
  std::string name;
  std::string listen_ip;
  uint16_t listen_port = 0;
  bool kiss_framing = false;
  bool prefer_ipv6 = false;
  std::optional<std::string> device;  // bind an address of this host interface instead
  InterfaceMode mode = InterfaceMode::Full;
  size_t max_peers = kMaxListenerPeers;  // connections served at once
  // The most one remote host holds; absent: the host share of `max_peers`.
  std::optional<size_t> max_peers_per_host;

  friend bool operator==(const TcpServerConfig&, const TcpServerConfig&) = default;
};

// A server config with the defaults.
TcpServerConfig new_tcp_server_config(std::string name, std::string listen_ip, uint16_t listen_port);

}  // namespace rns::iface
