/*
 * Reads a port digit by digit, stopping at the first bad character or once the value passes 65535.
 */
#include "rns-interface/ip/tcp_port.hpp"

namespace rns::iface {

std::expected<uint16_t, TcpPortError> parse_tcp_port(std::string_view text) {
  if (text.empty()) return std::unexpected(TcpPortError{"missing TCP port"});
  const auto invalid = [text] { return std::unexpected(TcpPortError{"invalid TCP port: " + std::string(text)}); };
  std::string_view digits = text;
  // Only one sign is dropped: "++1" leaves "+1", which the digit check refuses.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + uint32_t(c - '0');
    if (value > UINT16_MAX) return invalid();  // stops before a long text could overflow
  }
  return uint16_t(value);
}

}  // namespace rns::iface
