/*
 * Turns RNode configuration records into start settings, for a port and for Bluetooth; the
 * Bluetooth conversion goes through the port one, so both apply the same radio rules.
 */
#include "rns-runtime/config/rnode_settings.hpp"

#include <algorithm>

namespace rns::runtime {

iface::RNodeConfig rnode_config_of(const RNodeSettings& settings) {
  iface::RNodeConfig config{.name = settings.name,
                            .port = settings.port,
                            .speed = settings.speed,
                            .flow_control = settings.airtime.flow_control,
                            .id_callsign = settings.id_callsign,
                            .id_interval = settings.id_interval,
                            .mode = settings.mode};
  const RadioSettings& radio = settings.radio;
  // A negative power is raised to 0 before the unsigned cast: -5 becomes 0, where a bare cast
  // would give 251. The template argument is spelled out because int8_t and the int literal 0
  // would not deduce to one type.
  config.radio = iface::RNodeRadio{.frequency = radio.frequency,
                                   .bandwidth = radio.bandwidth,
                                   .txpower = static_cast<uint8_t>(std::max<int8_t>(radio.txpower, 0)),
                                   .spreading_factor = radio.spreading_factor,
                                   .coding_rate = radio.coding_rate,
                                   .airtime_limit_short = settings.airtime.airtime_limit_short,
                                   .airtime_limit_long = settings.airtime.airtime_limit_long};
  return config;
}

// Taking the radio from the converted record carries the power floor over. The port's speed has no
// counterpart here and is dropped.
iface::ble::BleRNodeConfig ble_rnode_config_of(const BleRNodeSettings& settings) {
  const iface::RNodeConfig rnode = rnode_config_of(settings.rnode);
  return iface::ble::BleRNodeConfig{.name = rnode.name,
                                    .device = rnode.port,
                                    .radio = rnode.radio,
                                    .flow_control = rnode.flow_control,
                                    .mode = rnode.mode,
                                    .id_callsign = rnode.id_callsign,
                                    .id_interval = rnode.id_interval};
}

}  // namespace rns::runtime
