/*
 * Reads the text as IPv4 first, then as IPv6 with any scope cut off, and prints the parsed bytes
 * back, so different spellings of one address give equal keys.
 */
#include "base/host_key.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace base {

namespace {

std::string text_of(int family, const void* address) {
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (::inet_ntop(family, address, out.data(), out.size()) == nullptr) return {};
  return out.data();
}

bool is_v4_mapped(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  return std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
}

bool is_link_local(const in6_addr& address) {
  // The mask keeps the top two bits of the second byte, so fe80 through febf match.
  return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

}  // namespace

std::string host_key(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return text_of(AF_INET, &v4);

  // Without a '%', find returns npos and substr keeps the whole text.
  const size_t percent = text.find('%');
  const std::string bare = text.substr(0, percent);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return text;
  // The last 4 of the 16 bytes hold the IPv4 address.
  if (is_v4_mapped(v6)) return text_of(AF_INET, v6.s6_addr + 12);
  if (is_link_local(v6)) {
    std::string key = text_of(AF_INET6, &v6);
    if (percent != std::string::npos) key += text.substr(percent);
    return key;
  }
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, uint8_t{0});
  return text_of(AF_INET6, &v6) + "/64";
}

}  // namespace base
