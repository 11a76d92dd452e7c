/*
 * Derives the multicast group address and the discovery token from a group id, finds the
 * link-local addresses to work on, and opens the UDP socket for them. Host addresses are first
 * flattened into plain entries, then filtered by device name and address range, and leave with a
 * scope id that auto_endpoint can put into an endpoint. The functions keep no state between calls.
 * Failures to list addresses or open a socket are returned to the caller, except in
 * list_link_local_addresses, which turns them into an empty list.
 */
#include "rns-interface/ip/auto/addressing.hpp"

#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-interface/ip/socket_tuning.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace rns::iface {

namespace {

constexpr const char* kAutoTarget = "rns_interface::auto";

std::string lower_trimmed(std::string_view text) {
  std::string out(base::trim_white_space(text));
  for (char& c : out) {
    // Only ASCII letters are folded, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint8_t flag_nibble(MulticastAddressType type) { return type == MulticastAddressType::Temporary ? 1 : 0; }

uint8_t scope_nibble(DiscoveryScope scope) {
  switch (scope) {
    case DiscoveryScope::Link: return 0x2;
    case DiscoveryScope::Admin: return 0x4;
    case DiscoveryScope::Site: return 0x5;
    case DiscoveryScope::Organisation: return 0x8;
    case DiscoveryScope::Global: return 0xE;
  }
  // Reached only by a value outside the enumeration, which is treated as link scope.
  return 0x2;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

uint32_t index_of_name(const std::string& name) {
  // c_str() would end at an embedded NUL and look up a shorter name, perhaps that of another
  // device. Zero means not found, as it does for if_nametoindex.
  if (name.find('\0') != std::string::npos) return 0;
  return ::if_nametoindex(name.c_str());
}

// A refused option is logged and otherwise ignored, so the caller carries on without it.
void set_flag_option(int fd, int level, int option, const char* failure, uint16_t port) {
  int one = 1;
  if (::setsockopt(fd, level, option, &one, sizeof one) != 0) {
    // errno is captured first, before logging can overwrite it.
    const std::error_code error(errno, std::system_category());
    BASE_LOG(warn, kAutoTarget, failure, {"port", port}, {"error", error.message()});
  }
}

}  // namespace

AutoInterfaceConfig auto_interface_default_config() { return AutoInterfaceConfig{}; }

std::expected<MulticastAddressType, std::string> parse_multicast_address_type(std::string_view text) {
  const std::string word = lower_trimmed(text);
  if (word == "temporary" || word == "temp") return MulticastAddressType::Temporary;
  if (word == "permanent" || word == "perm") return MulticastAddressType::Permanent;
  // The error quotes the trimmed, lower-case word, not the text as given.
  return std::unexpected("unknown multicast address type: " + word);
}

std::expected<DiscoveryScope, std::string> parse_discovery_scope(std::string_view text) {
  const std::string word = lower_trimmed(text);
  if (word == "link") return DiscoveryScope::Link;
  if (word == "admin") return DiscoveryScope::Admin;
  if (word == "site") return DiscoveryScope::Site;
  if (word == "organisation" || word == "organization") return DiscoveryScope::Organisation;
  if (word == "global") return DiscoveryScope::Global;
  return std::unexpected("unknown discovery scope: " + word);
}

Ipv6Bytes multicast_group_address(std::string_view group_id, MulticastAddressType type, DiscoveryScope scope) {
  const auto hash = rns::crypto::full_hash(base::ByteSpan(reinterpret_cast<const uint8_t*>(group_id.data()), group_id.size()));
  Ipv6Bytes out{};
  out[0] = 0xFF;
  // The flags fill the high four bits and the scope the low four: Temporary with Link gives 0x12,
  // so the address begins ff12.
  out[1] = static_cast<uint8_t>((flag_nibble(type) << 4) | scope_nibble(scope));
  // Hash bytes 2 to 13 fill address bytes 4 to 15. Bytes 2 and 3 of the address stay zero, so its
  // second group prints as a lone 0. Nodes that differ in group id, type or scope compute
  // different groups and do not meet.
  std::copy(hash.begin() + 2, hash.begin() + 14, out.begin() + 4);
  return out;
}

// Formats the address by hand in compressed lower-case form. For fe80::1 the groups are fe80, six
// zeros and 1: the run starts at 1 with length 6 and is replaced by the double colon. An address
// of all zeros gives just the double colon.
std::string ipv6_text(const Ipv6Bytes& addr) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((addr[2 * i] << 8) | addr[2 * i + 1]);
  // The longest run of two or more zero groups; the first one when runs tie.
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment adds the last step: with a start of 1 and a length of 6, i
      // becomes 6 here and 7 on the next round.
      i += best_length - 1;
      continue;
    }
    // After a double colon the separator is already there, so no further colon is added.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[i] >> shift) & 0xF;
      // Leading zeros are dropped but inner ones kept, so 0x0a0b prints as a0b. The test for shift
      // 0 makes a zero group print one digit.
      if (digit != 0 || started || shift == 0) {
        out += kDigits[digit];
        started = true;
      }
    }
  }
  return out;
}

AutoToken auto_discovery_token(std::string_view group_id, const Ipv6Bytes& addr) {
  // The token covers the address as text, so any change to the output of ipv6_text changes every
  // token and breaks agreement with peers that hash the usual form. The scope id is not part of
  // it.
  const std::string text = ipv6_text(addr);
  return rns::crypto::full_hash_parts(
      {base::ByteSpan(reinterpret_cast<const uint8_t*>(group_id.data()), group_id.size()),
       base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
}

// Tests the ten-bit prefix fe80::/10: febf passes, while fec0 fails because its top two bits in
// the second byte are both set.
bool is_link_local(const Ipv6Bytes& addr) { return addr[0] == 0xFE && (addr[1] & 0xC0) == 0x80; }

std::expected<std::vector<HostAddressEntry>, std::string> enumerate_host_addresses() {
  auto addresses = host_interface_addresses();
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  std::vector<HostAddressEntry> out;
  out.reserve(addresses->size());
  for (const auto& host : *addresses) {
    // Addresses that are not IPv6 are kept with ipv6 unset, so they still appear in the debug log
    // before selection drops them.
    HostAddressEntry item{.name = host.interface_name};
    if (host.address.is_v6()) {
      item.ipv6 = host.address.to_v6().to_bytes();
      item.index = host.address.to_v6().scope_id();
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<LinkLocalAddress> select_link_local_addresses(const std::vector<HostAddressEntry>& entries,
                                                          const std::optional<std::vector<std::string>>& devices,
                                                          const std::vector<std::string>& ignored_devices) {
  BASE_LOG(debug, kAutoTarget, "enumerated host addresses", {"count", entries.size()});
  std::vector<LinkLocalAddress> out;
  for (const auto& entry : entries) {
    BASE_LOG(debug, kAutoTarget, "host address", {"name", entry.name},
             {"addr", entry.ipv6 ? ipv6_text(*entry.ipv6) : std::string("(not IPv6)")});
    // Being ignored wins over being listed in devices, and lo is skipped even when it is listed.
    if (entry.name == "lo" || contains(ignored_devices, entry.name)) continue;
    // No list admits every remaining device, whereas an empty list admits none.
    if (devices && !contains(*devices, entry.name)) continue;
    if (!entry.ipv6 || !is_link_local(*entry.ipv6)) continue;
    // A link-local address is ambiguous without its interface, so a missing scope is looked up by
    // name, and the entry is dropped if that fails too.
    const uint32_t scope_id = entry.index != 0 ? entry.index : index_of_name(entry.name);
    if (scope_id == 0) {
      BASE_LOG(warn, kAutoTarget, "skipping link-local: could not resolve scope id (would send on wrong NIC)",
               {"iface", entry.name}, {"addr", ipv6_text(*entry.ipv6)});
      continue;
    }
    out.push_back({entry.name, *entry.ipv6, scope_id});
  }
  return out;
}

// Nothing means the listing itself failed; an empty vector means it worked but no address matched.
// Callers that must tell these apart need this function rather than list_link_local_addresses.
std::optional<std::vector<LinkLocalAddress>> try_list_link_local_addresses(
    const std::optional<std::vector<std::string>>& devices, const std::vector<std::string>& ignored_devices) {
  auto entries = enumerate_host_addresses();
  if (!entries) {
    BASE_LOG(warn, kAutoTarget, "could not list the host's network interfaces", {"error", entries.error()});
    return std::nullopt;
  }
  return select_link_local_addresses(*entries, devices, ignored_devices);
}

std::vector<LinkLocalAddress> list_link_local_addresses(const std::optional<std::vector<std::string>>& devices,
                                                        const std::vector<std::string>& ignored_devices) {
  return try_list_link_local_addresses(devices, ignored_devices).value_or(std::vector<LinkLocalAddress>{});
}

std::expected<asio::ip::udp::socket, std::error_code> bind_auto_socket(const asio::any_io_executor& io, uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // The options come before bind because address reuse and the IPv6-only setting have to be in
  // place when the port is claimed.
  set_flag_option(fd, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR failed", port);
  set_flag_option(fd, SOL_SOCKET, SO_REUSEPORT, "SO_REUSEPORT failed", port);
  set_flag_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, "IPV6_V6ONLY failed", port);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  asio::ip::udp::socket socket(io);
  asio::error_code error;
  // Until assign succeeds the descriptor belongs to this function, which closes it by hand on
  // failure; afterwards the socket object owns it.
  socket.assign(asio::ip::udp::v6(), fd, error);
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  socket.non_blocking(true, error);
  // The bind is skipped if switching to non-blocking mode failed, so the first error is the one
  // reported.
  if (!error && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    error = std::error_code(errno, std::system_category());
  if (error) return std::unexpected(error);  // the socket closes as it goes
  return socket;
}

// first() requires a count within the span, so input shorter than 16 bytes is converted whole.
std::string hex_prefix16(base::ByteSpan bytes) { return base::to_hex(bytes.first(std::min<size_t>(bytes.size(), 16))); }

asio::ip::address_v6 to_asio_address(const Ipv6Bytes& addr, uint32_t scope_id) {
  return asio::ip::address_v6(addr, scope_id);
}

asio::ip::udp::endpoint auto_endpoint(const Ipv6Bytes& addr, uint16_t port, uint32_t scope_id) {
  return {to_asio_address(addr, scope_id), port};
}

}  // namespace rns::iface
