#pragma once
// The mesh's central role: one task per interface start that scans for mesh nodes, links to
// at most seven of them one after the other (connect, discover, subscribe), hands each link to
// its writer and link task, holds back from peers whose links keep failing, and scans every
// 5 s while something is left to gain and every 30 s otherwise.

#include "base/sync/shutdown.hpp"
#include "rns-interface/ble/peer/scan.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/client.hpp"
#include "rns-interface/interface.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace rns::iface::ble::peer {

inline constexpr base::MonoDuration kMeshFastScan = std::chrono::seconds(5);
inline constexpr base::MonoDuration kMeshSlowScan = std::chrono::seconds(30);
inline constexpr uint64_t kMeshScanWindowSeconds = 3;
inline constexpr size_t kMeshMaxPeers = 7;
inline constexpr int kMeshConnectAttempts = 3;
inline constexpr base::MonoDuration kMeshAttemptPause = std::chrono::seconds(2);
inline constexpr base::MonoDuration kMeshAdapterIdle = std::chrono::seconds(60);
inline constexpr uint64_t kMeshCentralFrame = 182;

// "central:" and the address text.
std::string central_peer_key(const std::string& address);

struct ConnectedMeshPeer {
  std::string address;
  BlePeripheralPtr peripheral;
  BleCharacteristic rx;
  BleCharacteristic tx;
  uint64_t mtu = kMeshCentralFrame;
};

struct BleMeshCentralContext {
  std::string name;
  MeshContext* mesh = nullptr;
  MeshTablesPtr tables;
  base::ShutdownSignal stop;  // shortens the wait between cycles
  uint64_t generation = 0;    // the start's; the task ends once the mesh moved on
  asio::any_io_executor io;   // where the per-link tasks run
  // Passed through to the link tasks.
  uint64_t interface_id = 0;
  TransportInbox inbox;
  SharedCounter rx_bytes;
};

// Runs until the interface stops or starts anew. Without an adapter it logs once and waits
// for the stop.
asio::awaitable<void> ble_mesh_central_loop(BleMeshCentralContext context);

// Links to `peer`: finds it among the adapter's peripherals, connects (three attempts 2 s
// apart), discovers its services and subscribes to its TX characteristic; on success the
// link is in the connected-peripheral registry.
asio::awaitable<std::expected<ConnectedMeshPeer, std::string>> connect_ble_mesh_peer(BleAdapter& adapter,
                                                                                   const ScannedMeshPeer& peer,
                                                                                   MeshContext& mesh);

}  // namespace rns::iface::ble::peer
