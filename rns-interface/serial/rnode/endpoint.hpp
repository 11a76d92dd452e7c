#pragma once
// Where an RNode is reached: a serial device, or a radio exposing its serial stream on TCP
// ("tcp://host[:port]", port 7633 unless given).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace rns::iface {

inline constexpr uint16_t kRNodeTcpPort = 7633;

struct RNodeSerialEndpoint {
  std::string path;
  uint32_t baud = 0;
  friend bool operator==(const RNodeSerialEndpoint&, const RNodeSerialEndpoint&) = default;
};

struct RNodeTcpEndpoint {
  std::string host;  // IPv6 addresses without brackets
  uint16_t port = kRNodeTcpPort;
  friend bool operator==(const RNodeTcpEndpoint&, const RNodeTcpEndpoint&) = default;
  // "host:port", or "[address]:port" for IPv6.
  std::string address_text() const;
};

using RNodeEndpoint = std::variant<RNodeSerialEndpoint, RNodeTcpEndpoint>;

// The endpoint of a `port` setting; the error is the parse failure's own text.
std::expected<RNodeEndpoint, std::string> parse_rnode_endpoint(std::string_view port, uint32_t speed);

}  // namespace rns::iface
