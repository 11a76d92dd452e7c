#pragma once
// The RNode interface's start settings made from its configuration record.

#include "rns-interface/ble/rnode/interface.hpp"
#include "rns-interface/serial/rnode/rnode.hpp"
#include "rns-runtime/config/interface_factory_radio.hpp"

namespace rns::runtime {

// The RNode start's settings for a configured (or runtime-requested) RNodeInterface.
iface::RNodeConfig rnode_config_of(const RNodeSettings& settings);
// The same radio reached over Bluetooth: the port is the device text.
iface::ble::BleRNodeConfig ble_rnode_config_of(const BleRNodeSettings& settings);

}  // namespace rns::runtime
