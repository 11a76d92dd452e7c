#pragma once
// What the AutoInterface computes its addresses from: the discovery group address, the
// discovery token, the host's link-local addresses and the interface's UDP sockets.

#include "base/bytes.hpp"
#include "rns-interface/ip/auto/config.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace rns::iface {

using Ipv6Bytes = std::array<uint8_t, 16>;
using AutoToken = std::array<uint8_t, 32>;

// One usable IPv6 link-local address of the host.
struct LinkLocalAddress {
  std::string ifname;
  Ipv6Bytes addr{};
  uint32_t scope_id = 0;  // the NIC's interface index; never 0

  friend bool operator==(const LinkLocalAddress&, const LinkLocalAddress&) = default;
};

// One address the system reports for a NIC, before filtering.
struct HostAddressEntry {
  std::string name;
  std::optional<Ipv6Bytes> ipv6;  // absent for addresses of other families
  uint32_t index = 0;             // 0 when the system reported none
};

Ipv6Bytes multicast_group_address(std::string_view group_id, MulticastAddressType type, DiscoveryScope scope);

// SHA-256 of the group id followed by the RFC 5952 text of `addr` (no zone suffix).
AutoToken auto_discovery_token(std::string_view group_id, const Ipv6Bytes& addr);

bool is_link_local(const Ipv6Bytes& addr);

// The RFC 5952 text of an address, without a zone.
std::string ipv6_text(const Ipv6Bytes& addr);

// The host's addresses as the system lists them; the OS error's text when the list cannot be read.
std::expected<std::vector<HostAddressEntry>, std::string> enumerate_host_addresses();

// The usable link-local addresses among `entries`, in their order.
std::vector<LinkLocalAddress> select_link_local_addresses(const std::vector<HostAddressEntry>& entries,
                                                          const std::optional<std::vector<std::string>>& devices,
                                                          const std::vector<std::string>& ignored_devices);

// The host's usable link-local addresses; nothing when the system list cannot be read.
std::optional<std::vector<LinkLocalAddress>> try_list_link_local_addresses(
    const std::optional<std::vector<std::string>>& devices, const std::vector<std::string>& ignored_devices);
std::vector<LinkLocalAddress> list_link_local_addresses(const std::optional<std::vector<std::string>>& devices,
                                                        const std::vector<std::string>& ignored_devices);

// A UDP socket bound to `port` on every IPv6 address, address and port reuse on.
std::expected<asio::ip::udp::socket, std::error_code> bind_auto_socket(const asio::any_io_executor& io, uint16_t port);

// The first 16 bytes as lower-case hexadecimal, for `prefix` log fields.
std::string hex_prefix16(base::ByteSpan bytes);

asio::ip::address_v6 to_asio_address(const Ipv6Bytes& addr, uint32_t scope_id = 0);
asio::ip::udp::endpoint auto_endpoint(const Ipv6Bytes& addr, uint16_t port, uint32_t scope_id);

}  // namespace rns::iface
