#pragma once
// The mesh's GATT peripheral: publishes the two mesh service families to the Bluetooth daemon
// and advertises the node, so that other nodes' central role can link to it.

#include "rns-interface/ble/peer/gatt_server.hpp"
#include "rns-interface/ble/peer/state.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace rns::iface::ble::peer {

// The mesh service families: A (advertised) and B.
extern const Uuid kMeshServiceA;
extern const Uuid kMeshRxA;
extern const Uuid kMeshTxA;
extern const Uuid kMeshServiceB;
extern const Uuid kMeshRxB;
extern const Uuid kMeshTxB;

// "hci0" when present, else the first name in byte order; nothing for none.
std::optional<std::string> choose_mesh_adapter(std::vector<std::string> names);

// One primary service: RX (write, write without response), then TX (notify).
GattServiceSpec build_mesh_gatt_service(const Uuid& service, const Uuid& rx, const Uuid& tx);

// Registers the application and the advertisement. Leaves a fresh inbound frame channel in the
// RX slots whatever the outcome; the error is the text the interface start logs.
asio::awaitable<ClientResult<void>> start_linux_ble_peripheral(MeshContext& mesh);

}  // namespace rns::iface::ble::peer
