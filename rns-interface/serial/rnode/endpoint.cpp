/*
 * Decides from the `port` setting whether a radio is on a serial device or on TCP, and splits a
 * TCP address into host and port. Text without the TCP prefix becomes the serial path unchanged;
 * the rest goes to rnode_tcp, which passes a bracketed host on to rnode_bracketed.
 */
#include "rns-interface/serial/rnode/endpoint.hpp"

#include "rns-interface/ip/tcp_port.hpp"

#include <algorithm>
#include <cctype>

namespace rns::iface {

namespace {

constexpr std::string_view kRNodeTcpPrefix = "tcp://";

bool rnode_has_tcp_prefix(std::string_view port) {
  if (port.size() < kRNodeTcpPrefix.size()) return false;
  return std::equal(kRNodeTcpPrefix.begin(), kRNodeTcpPrefix.end(), port.begin(), [](char a, char b) {
    // Only the input is lowered, so the prefix constant must stay in lower case. The cast keeps
    // std::tolower defined for negative char values.
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

std::expected<RNodeEndpoint, std::string> rnode_bracketed(std::string_view address) {
  const size_t close = address.find(']');
  if (close == std::string_view::npos) return std::unexpected("missing closing ']' in IPv6 TCP host");
  // Leaves out both brackets: in "[fe80::1]:99" `close` is 8, so seven characters are taken from
  // index 1.
  const std::string_view host = address.substr(1, close - 1);
  if (host.empty()) return std::unexpected("missing TCP host");
  const std::string_view rest = address.substr(close + 1);
  if (rest.empty()) return RNodeTcpEndpoint{std::string(host), kRNodeTcpPort};
  if (rest.front() != ':') return std::unexpected("unexpected text after bracketed TCP host");
  auto port = parse_tcp_port(rest.substr(1));
  if (!port) return std::unexpected(port.error().message());
  return RNodeTcpEndpoint{std::string(host), *port};
}

std::expected<RNodeEndpoint, std::string> rnode_tcp(std::string_view address) {
  if (address.empty()) return std::unexpected("missing TCP host");
  if (address.front() == '[') return rnode_bracketed(address);
  const auto colons = std::count(address.begin(), address.end(), ':');
  if (colons == 0) return RNodeTcpEndpoint{std::string(address), kRNodeTcpPort};
  // A port can't be told from the last address group here, so "fe80::1:4403" is all host; giving a
  // port takes brackets.
  if (colons > 1) return RNodeTcpEndpoint{std::string(address), kRNodeTcpPort};  // bare IPv6
  const size_t colon = address.find(':');
  if (colon == 0) return std::unexpected("missing TCP host");
  auto port = parse_tcp_port(address.substr(colon + 1));
  if (!port) return std::unexpected(port.error().message());
  return RNodeTcpEndpoint{std::string(address.substr(0, colon)), *port};
}

}  // namespace

std::string RNodeTcpEndpoint::address_text() const {
  const std::string port_text = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port_text;
  return host + ":" + port_text;
}

std::expected<RNodeEndpoint, std::string> parse_rnode_endpoint(std::string_view port, uint32_t speed) {
  if (!rnode_has_tcp_prefix(port)) return RNodeSerialEndpoint{std::string(port), speed};
  return rnode_tcp(port.substr(kRNodeTcpPrefix.size()));
}

}  // namespace rns::iface
