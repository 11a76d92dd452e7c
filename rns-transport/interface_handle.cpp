/*
 * Maps each interface role to a fixed lower-case name, and gathers a handle's three optional
 * announce rate fields into the settings struct that check_interface_announce_rate takes.
 */
#include "rns-transport/interface_handle.hpp"

namespace rns::transport {

std::string_view role_name(InterfaceRole role) {
  switch (role) {
    case InterfaceRole::Normal:
      return "normal";
    case InterfaceRole::SharedServer:
      return "shared_server";
    case InterfaceRole::LocalClient:
      return "local_client";
    case InterfaceRole::SharedInstancePeer:
      return "shared_instance_peer";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "normal";
}

InterfaceRateSettings InterfaceHandle::rate_settings() const {
  return InterfaceRateSettings{announce_rate_target, announce_rate_grace, announce_rate_penalty};
}

}  // namespace rns::transport
