#pragma once
// Who a neighbour's traffic counts against where stores give each source its share: one
// remote host's connections to one listener together, any other interface alone, and this
// node's own traffic apart.

#include <cstdint>
#include <optional>
#include <string>

namespace rns::transport {

struct TransportState;

// The source key of traffic that came in on `interface_id`; this node's own without one.
std::string source_key(const TransportState& state, std::optional<uint64_t> interface_id);

}  // namespace rns::transport
