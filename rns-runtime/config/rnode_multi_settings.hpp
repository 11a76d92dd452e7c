#pragma once
// The multi-radio RNode's start settings made from its configuration record.

#include "rns-interface/serial/rnode/multi.hpp"
#include "rns-runtime/config/interface_factory_radio.hpp"

namespace rns::runtime {

// The start's settings for a configured RNodeMultiInterface, radios in configuration order.
iface::RNodeMultiConfig rnode_multi_config_of(const RNodeMultiSettings& settings);

}  // namespace rns::runtime
