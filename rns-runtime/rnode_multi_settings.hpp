#pragma once
// The multi-radio RNode's start settings made from its configuration record.

#include "rns-interface/rnode_multi.hpp"
#include "rns-runtime/interface_factory_radio.hpp"

namespace rns::runtime {

// The start's settings for a configured RNodeMultiInterface, radios in configuration order.
iface::RNodeMultiConfig rnode_multi_config_of(const RNodeMultiSettings& settings);

}  // namespace rns::runtime
