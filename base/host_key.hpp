#pragma once
// The remote host a connection comes from, as the shares of a listener's slots and of the
// transport's stores count it: one party's addresses under one key.

#include <string>
#include <string_view>

namespace base {

// The host key of an address text: an IPv4 address as itself, an IPv4-mapped IPv6 address as
// its IPv4 address, any other IPv6 address as its /64 ("2001:db8:1:2::/64"), since one
// subscriber is handed a whole /64. A link-local address stays whole with its scope: on a link
// every host shares fe80::/64. A text that is no address comes back unchanged, a host of its own.
std::string host_key(std::string_view address);

}  // namespace base
