#pragma once
// A loopback TCP port kept for this test process until it ends, for a listener it starts later
// (its own or a child's).
//
//   const uint16_t port = base::reserved_loopback_port();
//   NodeProcess hub(..., tcp_server("Hub", port));
//
// A port merely free at the moment of choice can be taken before the listener binds it: the
// kernel hands it out again as the source port of any outgoing connection or for another bind
// to port 0. A socket bound to it with SO_REUSEADDR that never listens keeps it out of both,
// while a listener that sets SO_REUSEADDR too (the interfaces, asio's acceptors, WebKitWebDriver)
// binds it beside that socket. The socket stays open to the end of the process, closed on exec.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace base {

namespace loopback_port_detail {
// The port of a socket now bound to 127.0.0.1:`port` (0: one the kernel picks) with SO_REUSEADDR,
// kept open; 0 when the bind fails.
inline uint16_t hold(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(address.sin_port);
}
}  // namespace loopback_port_detail

inline uint16_t reserved_loopback_port() {
  const uint16_t port = loopback_port_detail::hold(0);
  if (port == 0) throw std::runtime_error(std::string("no loopback port to reserve: ") + std::strerror(errno));
  return port;
}

// Keeps `port` too when nothing is bound to it yet (this process's reservations among them):
// false when it is taken.
inline bool reserve_loopback_port(uint16_t port) {
  if (port == 0) return false;
  // Without SO_REUSEADDR the bind fails beside any socket bound to the port, listening or not.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return free && loopback_port_detail::hold(port) == port;
}

}  // namespace base
