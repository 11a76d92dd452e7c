#pragma once
// Which destination a mesh peer announces: learned from the first valid announce it sends.

#include "base/bytes.hpp"

#include <optional>
#include <string>

namespace rns::iface::ble {

// The destination hash (32 lower-case hexadecimal characters) of `packet` when it is an announce
// whose signature and destination check out; nothing otherwise.
std::optional<std::string> announced_destination_hex(base::ByteSpan packet);

}  // namespace rns::iface::ble
