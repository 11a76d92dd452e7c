#pragma once
// The one boundary between a started interface and the transport's interface registry: the
// configuration's modes mapped to the transport's, and the registration record built from a
// driver's handle.

#include "rns-interface/interface.hpp"
#include "rns-transport/ifac.hpp"
#include "rns-transport/ingress.hpp"
#include "rns-transport/interface_handle.hpp"

#include <cstddef>
#include <optional>

namespace rns::iface {

// The transport's mode for a configured mode (the two number them differently).
rns::transport::InterfaceMode transport_mode(InterfaceMode mode);

// An interface's access code: its key and how many bytes of code each packet carries.
struct AccessCode {
  rns::transport::IfacKey key{};
  size_t size = rns::transport::kDefaultIfacSize;
};

// The record that registers `handle` with the transport: name, id, transmit channel, online
// flag, whether it may transmit, bitrate and mode come from the handle; the transport's ingress
// state and the access code from the caller. The handle keeps its driver task.
rns::transport::InterfaceHandle registration_record(const InterfaceHandle& handle,
                                                    rns::transport::IngressControl ingress,
                                                    std::optional<AccessCode> access_code = std::nullopt);

}  // namespace rns::iface
