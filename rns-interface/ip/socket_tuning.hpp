#pragma once
// TCP socket options that keep a link's liveness visible without any application keep-alive,
// and the host interface address look-ups that device settings need.

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rns::iface {

// Sets SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT (stopping at the first that
// fails) and then TCP_USER_TIMEOUT; failures are logged, never returned.
void set_tcp_keepalive_options(asio::ip::tcp::socket& socket, int idle_s, int interval_s,
                               int count, int user_timeout_s);

// The tuning of every TCP link: keep-alive 5 s / 2 s / 12 probes, user time-out 24 s,
// TCP_NODELAY, 131072-byte socket buffers (failures of the last two are ignored).
void tune_tcp_link(asio::ip::tcp::socket& socket);

// One address of a host network interface.
struct HostAddress {
  std::string interface_name;
  asio::ip::address address;  // link-local IPv6 addresses carry the interface's scope id
  std::optional<asio::ip::address_v4> broadcast;
};

// Every address of every host interface, in enumeration order; the error's text on failure.
std::expected<std::vector<HostAddress>, std::string> host_interface_addresses();

// The IPv4 broadcast address of the interface named `device`, or nothing.
std::optional<asio::ip::address_v4> lookup_device_addresses(std::string_view device);

// The address a listener on `device` binds: with `prefer_ipv6` the first IPv6 address, else
// the first IPv4 address, else the first address; nothing when the device has none.
std::optional<asio::ip::address> choose_device_bind_address(const std::vector<HostAddress>& addresses,
                                                            std::string_view device,
                                                            bool prefer_ipv6);

}  // namespace rns::iface
