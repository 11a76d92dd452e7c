#pragma once
// The actor's log targets, and the hexadecimal form of the hashes in its log fields.

#include <string>

#include "base/bytes.hpp"

namespace rns::transport {

inline constexpr const char* kActorTarget = "rns_transport::actor";
inline constexpr const char* kInboundTarget = "rns_transport::actor::inbound";
inline constexpr const char* kOutboundTarget = "rns_transport::actor::outbound";
inline constexpr const char* kMaintenanceTarget = "rns_transport::actor::maintenance";
inline constexpr const char* kPersistenceTarget = "rns_transport::actor::persistence";

inline std::string hex(base::ByteSpan bytes) { return base::to_hex(bytes); }

}  // namespace rns::transport
