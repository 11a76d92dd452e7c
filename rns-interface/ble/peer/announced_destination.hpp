#pragma once
// Which destination a mesh peer announces: learned from the first valid announce it sends
// itself. The peer's own announce reaches us with hop count 0 (our transport counts it as one
// hop); a relayed one carries the hops it has travelled and is not the peer's.

#include "base/bytes.hpp"

#include <optional>
#include <string>

namespace rns::iface::ble {

// The destination hash (32 lower-case hexadecimal characters) of `packet` when it is an announce
// that was not relayed (hop count 0) and whose signature and destination check out; nothing
// otherwise.
std::optional<std::string> announced_destination_hex(base::ByteSpan packet);

}  // namespace rns::iface::ble
