/*
 * Copies a multi-radio RNode's configuration record into the settings its start takes, building
 * one sub-interface entry per configured radio, in the same order.
 */
#include "rns-runtime/config/rnode_multi_settings.hpp"

namespace rns::runtime {

namespace {

iface::RNodeSubInterfaceConfig rnode_multi_sub_of(const RNodeSubinterfaceSettings& s) {
  iface::RNodeSubInterfaceConfig sub;
  sub.name = s.name;
  sub.vport = s.vport;
  sub.radio.frequency = s.radio.frequency;
  sub.radio.bandwidth = s.radio.bandwidth;
  // A negative power reads as a large one, which the start refuses.
  sub.radio.txpower = static_cast<uint8_t>(s.radio.txpower);
  sub.radio.spreading_factor = s.radio.spreading_factor;
  sub.radio.coding_rate = s.radio.coding_rate;
  // The record keeps airtime limits and flow control together, while the start wants the limits
  // within the radio settings and flow control on the sub-interface itself.
  sub.radio.airtime_limit_short = s.airtime.airtime_limit_short;
  sub.radio.airtime_limit_long = s.airtime.airtime_limit_long;
  sub.flow_control = s.airtime.flow_control;
  sub.outgoing = s.outgoing;
  sub.mode = s.mode;
  return sub;
}

}  // namespace

iface::RNodeMultiConfig rnode_multi_config_of(const RNodeMultiSettings& settings) {
  // The factory call supplies the starting values, so a field not assigned below keeps what that
  // call gave it.
  auto config = iface::new_rnode_multi_config(settings.name, settings.port);
  config.speed = settings.speed;
  config.flow_control = settings.flow_control;
  config.id_callsign = settings.id_callsign;
  config.id_interval = settings.id_interval;
  config.subinterfaces.reserve(settings.subinterfaces.size());
  for (const auto& sub : settings.subinterfaces) config.subinterfaces.push_back(rnode_multi_sub_of(sub));
  return config;
}

}  // namespace rns::runtime
