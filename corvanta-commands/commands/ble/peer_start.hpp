#pragma once
// Bringing the Bluetooth Peer mesh interface up, as the enable command and the restore after a
// runtime start ask: under the Bluetooth Peer operation lock, reuse a live interface or start a
// new one within 10 s, record the request, hand the interface's events to the peer relay and
// arm the expiry. Every outcome is one "node_operation_status" of operation "enable_ble_peer".
//
//   spawn_ble_peer_start(state, 600, now + 600);

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-runtime/runtime_interfaces.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr size_t kBlePeerEventChannelCapacity = 1024;
inline constexpr std::chrono::seconds kBlePeerSpawnTimeout{10};
inline constexpr std::string_view kBlePeerInterfaceName = "Bluetooth Peer";

struct BlePeerSpawnRequest {
  base::Hash16 identity{};
  std::vector<std::string> seed_addresses;
  base::Sender<rns::iface::ble::peer::BlePeerEvent> events;
};
using BlePeerSpawnResult = std::expected<rns::runtime::RuntimeBlePeerSpawned, std::string>;

// How the mesh interface is started and stopped. The build's default runs the runtime's mesh
// interface on the state's mesh side; tests put their own.
struct BlePeerDriver {
  std::function<asio::awaitable<BlePeerSpawnResult>(std::shared_ptr<runtime::RuntimeState>, BlePeerSpawnRequest)> spawn;
  // Stops whatever part of the mesh runs, registered or not.
  std::function<asio::awaitable<void>(std::shared_ptr<runtime::RuntimeState>)> stop;
};
BlePeerDriver ble_peer_driver();
// Puts `driver` in place and gives back the one it replaces.
BlePeerDriver set_ble_peer_driver(BlePeerDriver driver);

// Writes "1" and the expiry, then emits "ble_peer_status_update" {"enabled": true} and
// "ble_peer_status_changed" with the current peer count ("starting" at 0, else "on").
asio::awaitable<void> emit_ble_peer_status(std::shared_ptr<runtime::RuntimeState> state, uint64_t expires_at);

// The disable at the end of a limited request; nothing when either number is 0.
void spawn_ble_peer_expiry_timer(const std::shared_ptr<runtime::RuntimeState>& state, uint64_t duration_secs,
                                 uint64_t expires_at);

asio::awaitable<void> start_ble_peer_interface_task(std::shared_ptr<runtime::RuntimeState> state,
                                                    uint64_t duration_secs, uint64_t expires_at);
// The start task in a task of its own.
void spawn_ble_peer_start(const std::shared_ptr<runtime::RuntimeState>& state, uint64_t duration_secs,
                          uint64_t expires_at);

}  // namespace corvanta::commands
