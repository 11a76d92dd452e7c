#pragma once
// The reassembly task of the peripheral role: frames that centrals write to this node's RX
// characteristic, joined into packets per writing central and handed to the transport.

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/peer/packet_sources.hpp"
#include "rns-interface/ble/peer/server_callbacks.hpp"
#include "rns-interface/interface.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace rns::iface::ble {

// What the reassembly task is given at spawn.
struct BleReassemblyContext {
  // True while the interface runs and its generation is the one of this start.
  std::function<bool()> current;
  uint64_t interface_id = 0;
  SharedCounter rx_bytes;
  std::shared_ptr<BlePacketSources> sources;
  // Enters (address, destination hex) in the peer identity map when both are non-empty and
  // emits `IdentityResolved`; called at most once per address while the task lives.
  std::function<void(const std::string& address, const std::string& destination)> identity_resolved;
  base::TimerSource* timers = nullptr;
};

// Hands the packets of `frames` (the peripheral role's RX writes) to `inbox` until `frames` closes, `current` turns false (seen at
// the next frame) or the inbox closes.
asio::awaitable<void> run_ble_reassembly(BleReassemblyContext context, TransportInbox inbox,
                                         base::Receiver<peer::LinuxRxFrame> frames);

}  // namespace rns::iface::ble
