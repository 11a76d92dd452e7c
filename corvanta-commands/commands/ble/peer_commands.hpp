#pragma once
// The Bluetooth Peer mesh commands: switch it on for a time or for good, switch it off, drop
// one peer (each answers {"queued": true} at once; the work and its report follow in a task),
// and look for mesh nodes in range.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "corvanta-commands/app_error.hpp"
#include "corvanta-commands/command_frame.hpp"

namespace rns::iface::ble::peer {
struct ScannedMeshPeer;
}

namespace corvanta::commands {

struct EnableBlePeerArgs {
  std::optional<uint64_t> duration;  // seconds; absent or 0: no end
  static constexpr auto kRecord =
      record<EnableBlePeerArgs>("EnableBlePeerArgs", field("duration", &EnableBlePeerArgs::duration));
};

// {"queued": true}: the answer of a command whose work goes on in a task.
const nlohmann::json& queued_answer();

// The end of a request of `duration` seconds from `now`; 0 for no end.
uint64_t ble_peer_expiry(uint64_t now, uint64_t duration);

asio::awaitable<std::expected<nlohmann::json, AppError>> enable_ble_peer_interface(CommandContext context,
                                                                                   EnableBlePeerArgs args);
asio::awaitable<std::expected<nlohmann::json, AppError>> disable_ble_peer_interface(CommandContext context);
// "bad_request" "address required" for an empty address.
asio::awaitable<std::expected<nlohmann::json, AppError>> disconnect_ble_peer(CommandContext context,
                                                                             std::string address);

// Listens for mesh nodes for 5 s: {"peers": [mesh peer entries]}, with "error" (and no peers)
// when it could not.
asio::awaitable<std::expected<nlohmann::json, AppError>> scan_ble_mesh_peers(CommandContext context);
// {"identity_hash": "", "ble_address", "rssi", "protocol": "Corvanta" or "Zoduziv", "connected": false}
nlohmann::json mesh_peer_entry(const rns::iface::ble::peer::ScannedMeshPeer& seen);

std::vector<CommandWrapper> ble_peer_commands();

}  // namespace corvanta::commands
