/*
 * Builds client and server settings from the three values a caller must give; the strings are
 * moved in, and the other fields keep the defaults of their struct until the caller changes them.
 */
#include "rns-interface/ip/tcp_config.hpp"

#include <utility>

namespace rns::iface {

TcpClientConfig new_tcp_client_config(std::string name, std::string target_host, uint16_t target_port) {
  TcpClientConfig config;
  config.name = std::move(name);
  config.target_host = std::move(target_host);
  config.target_port = target_port;
  return config;
}

TcpServerConfig new_tcp_server_config(std::string name, std::string listen_ip, uint16_t listen_port) {
  TcpServerConfig config;
  config.name = std::move(name);
  config.listen_ip = std::move(listen_ip);
  config.listen_port = listen_port;
  return config;
}

}  // namespace rns::iface
