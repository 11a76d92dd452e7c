#pragma once
// The port of a host:port address, as an RNode reached over TCP names it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rns::iface {

struct TcpPortError {
  std::string text;  // "missing TCP port" or "invalid TCP port: <text>"
  std::string message() const { return text; }
};

// Decimal 0 to 65535 with an optional leading "+"; anything else, a lone sign included, fails.
std::expected<uint16_t, TcpPortError> parse_tcp_port(std::string_view text);

}  // namespace rns::iface
