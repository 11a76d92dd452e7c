#pragma once
// The inbound half of one central-side mesh link: the peer's notifications joined into packets
// for the transport, a keepalive after every 15 s of silence, the end of the link after three
// failed keepalives, and the clean-up of the link's entries when it ends.

#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/client.hpp"
#include "rns-interface/interface.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace rns::iface::ble::peer {

inline constexpr base::MonoDuration kBleKeepaliveInterval = std::chrono::seconds(15);
// Failed keepalive writes in a row that end a link.
inline constexpr uint32_t kBleKeepaliveMisses = 3;
inline constexpr const char* kCentralDisconnectReason = "central disconnect";

struct BlePeerLinkContext {
  std::string address;  // address text: the peer string of logs, events, maps and echo records
  BlePeripheralPtr peripheral;
  BleCharacteristic rx;  // written: keepalives
  BleCharacteristic tx;  // notified: inbound frames
  std::string writer_key;
  SharedFlag alive;  // shared with the peer's writer; either clears it
  uint64_t interface_id = 0;
  TransportInbox inbox;
  SharedCounter rx_bytes;
  MeshTablesPtr tables;
  MeshContext* mesh = nullptr;
};

// Runs the link until it ends, then cleans up after it. A notification stream that cannot be
// opened clears `alive` and ends without the clean-up.
asio::awaitable<void> run_ble_peer_link(BlePeerLinkContext context);

}  // namespace rns::iface::ble::peer
