#pragma once
// In the test build the packet hashes computed in the process are counted, so that a test can
// show how often a packet is hashed on its way through a node.

#include <cstdint>

namespace rns::wire {

// Packet hashes computed since the process started (test build only).
uint64_t packet_hashes_computed();

}  // namespace rns::wire
