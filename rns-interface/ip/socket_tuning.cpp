/*
 * Applies liveness and buffering options to TCP sockets, and turns the system's interface list
 * into address records that the look-ups search. A failed socket option is logged or ignored and
 * the socket is kept, while a failed enumeration reaches the caller as text.
 * lookup_device_addresses takes a fresh list on each call; choose_device_bind_address works purely
 * on the list it is given.
 */
#include "rns-interface/ip/socket_tuning.hpp"

#include "base/log.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace rns::iface {

namespace {

constexpr const char* kTuningTarget = "rns_interface::tcp";

bool set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// A null address or a family other than IPv4 and IPv6 yields nothing, which is how link-layer
// entries drop out of the enumeration.
std::optional<asio::ip::address> to_address(const sockaddr* sa, const char* ifname) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    asio::ip::address_v6 v6(bytes, in6->sin6_scope_id);
    // A link-local address means nothing without its device.
    if (v6.is_link_local() && v6.scope_id() == 0) v6.scope_id(::if_nametoindex(ifname));
    return v6;
  }
  return std::nullopt;
}

}  // namespace

void set_tcp_keepalive_options(asio::ip::tcp::socket& socket, int idle_s, int interval_s,
                               int count, int user_timeout_s) {
  const int fd = socket.native_handle();
  const struct {
    int level, name, value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, idle_s},
      {IPPROTO_TCP, TCP_KEEPINTVL, interval_s},
      {IPPROTO_TCP, TCP_KEEPCNT, count},
  };
  for (const auto& o : options) {
    if (!set_int_option(fd, o.level, o.name, o.value)) {
      BASE_LOG(warn, kTuningTarget, "set_tcp_keepalive failed", {"error", std::strerror(errno)});
      break;
    }
  }
  // This option counts in milliseconds while the keep-alive ones count in seconds, so 24 becomes
  // 24000. It is tried even when the loop above stopped early.
  if (!set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_s * 1000))
    BASE_LOG(warn, kTuningTarget, "set_tcp_user_timeout failed", {"error", std::strerror(errno)});
}

void tune_tcp_link(asio::ip::tcp::socket& socket) {
  // Twelve probes two seconds apart span 24 s, matching the user time-out that bounds how long
  // sent data may stay unacknowledged.
  set_tcp_keepalive_options(socket, 5, 2, 12, 24);
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::receive_buffer_size(131072), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(131072), ignored);
}

std::expected<std::vector<HostAddress>, std::string> host_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Frees the whole list on every way out. Entries copy the name and addresses, so nothing
  // returned points into it.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  std::vector<HostAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    auto address = to_address(it->ifa_addr, it->ifa_name);
    if (!address) continue;
    HostAddress entry{it->ifa_name, *address, std::nullopt};
    // The flag must be tested first, because on Linux the broadcast field shares storage with a
    // point-to-point link's destination address.
    if (address->is_v4() && (it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr != nullptr) {
      auto broadcast = to_address(it->ifa_broadaddr, it->ifa_name);
      if (broadcast && broadcast->is_v4()) entry.broadcast = broadcast->to_v4();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<asio::ip::address_v4> lookup_device_addresses(std::string_view device) {
  auto addresses = host_interface_addresses();
  if (!addresses) {
    BASE_LOG(warn, kTuningTarget, "failed to enumerate host interfaces", {"error", addresses.error()});
    return std::nullopt;
  }
  for (const auto& a : *addresses) {
    // An IPv4 address without a broadcast address doesn't end the search; a later address of the
    // same device may have one.
    if (a.interface_name == device && a.address.is_v4() && a.broadcast) return a.broadcast;
  }
  return std::nullopt;
}

std::optional<asio::ip::address> choose_device_bind_address(const std::vector<HostAddress>& addresses,
                                                            std::string_view device,
                                                            bool prefer_ipv6) {
  std::optional<asio::ip::address> first, first_v4, first_v6;
  for (const auto& a : addresses) {
    if (a.interface_name != device) continue;
    if (!first) first = a.address;
    if (a.address.is_v4() && !first_v4) first_v4 = a.address;
    if (a.address.is_v6() && !first_v6) first_v6 = a.address;
  }
  if (prefer_ipv6 && first_v6) return first_v6;
  if (first_v4) return first_v4;
  return first;
}

}  // namespace rns::iface
