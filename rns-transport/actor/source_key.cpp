/*
 * Builds the text key that groups traffic by its source.
 */
#include "rns-transport/actor/source_key.hpp"

#include "rns-transport/actor/state.hpp"

namespace rns::transport {

std::string source_key(const TransportState& state, std::optional<uint64_t> interface_id) {
  if (!interface_id) return "self";
  auto it = state.interfaces.find(*interface_id);
  // Listener 3 with host h gives 3/h; if either is missing, interface 7 gives #7.
  if (it != state.interfaces.end() && it->second.listener_id && !it->second.remote_host.empty()) {
    return std::to_string(*it->second.listener_id) + '/' + it->second.remote_host;
  }
  return '#' + std::to_string(*interface_id);
}

}  // namespace rns::transport
