#pragma once
// The IPv4 loopback address with a port, for the harness's sockets (port 0 asks for a free one).

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace rns::harness {

inline sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace rns::harness
