/*
 * Builds the record the transport keeps for a started interface from the driver's handle. The
 * transmit sender, online flag and byte counter stay shared with the driver, so later changes by
 * the driver show in the record.
 */
#include "rns-interface/registration.hpp"

#include <utility>

namespace rns::iface {

rns::transport::InterfaceMode transport_mode(InterfaceMode mode) {
  using Transport = rns::transport::InterfaceMode;
  // Modes are matched by name because a cast would mix them up: Gateway is 6 in the configuration
  // and 2 in the transport, where 6 means Internal.
  switch (mode) {
    case InterfaceMode::Full: return Transport::Full;
    case InterfaceMode::PointToPoint: return Transport::PointToPoint;
    case InterfaceMode::AccessPoint: return Transport::AccessPoint;
    case InterfaceMode::Roaming: return Transport::Roaming;
    case InterfaceMode::Boundary: return Transport::Boundary;
    case InterfaceMode::Gateway: return Transport::Gateway;
    case InterfaceMode::Internal: return Transport::Internal;
  }
  return Transport::Full;  // not reached: a handle's mode is always one of the above
}

rns::transport::InterfaceHandle registration_record(const InterfaceHandle& handle,
                                                    rns::transport::IngressControl ingress,
                                                    std::optional<AccessCode> access_code) {
  rns::transport::InterfaceHandle record(handle.id, handle.name, handle.transmit);
  record.online = handle.online;
  record.tx_bytes = handle.tx_bytes;
  record.outbound = handle.can_transmit;
  record.bitrate = handle.bitrate;
  record.mode = transport_mode(handle.mode);
  record.listener_id = handle.parent_id;
  record.remote_host = handle.remote_host;
  record.ingress = std::move(ingress);
  // Without a code the record keeps its own defaults, no key and the default size.
  if (access_code) {
    record.ifac_key = access_code->key;
    record.ifac_size = access_code->size;
  }
  return record;
}

}  // namespace rns::iface
