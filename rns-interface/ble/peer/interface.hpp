#pragma once
// The start of the Bluetooth mesh interface as one transport interface: the per-start tables,
// the event channel, the peripheral role, and the reassembly and fan-out tasks. The stop is
// stop_ble_peer_interface (state.hpp).

#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace rns::iface::ble::peer {

inline constexpr size_t kBlePeerTxCapacity = 256;
inline constexpr uint32_t kBlePeerMtu = 500;
// What 244-byte notifications 8 ms apart carry.
inline constexpr uint64_t kBlePeerBitrate = 244'000;

struct BlePeerStartRequest {
  std::string name;
  // Peers to try first, entered into the reconnect map.
  std::vector<std::string> seed_addresses;
  // Replaces the sender of an earlier start.
  base::Sender<BlePeerEvent> events;
};

// Stops a running start first, then starts anew under `id`; a peripheral role that cannot start
// leaves the interface central-only, with a warning. The central role, the fan-out and the
// reassembly run on `io` (all but the central tracked in `mesh`); the handle is online and has
// no driver task of its own.
asio::awaitable<InterfaceHandle> start_ble_peer_mesh_interface(asio::any_io_executor io, MeshContext& mesh,
                                                               BlePeerStartRequest request, TransportInbox inbox,
                                                               uint64_t id);

}  // namespace rns::iface::ble::peer
