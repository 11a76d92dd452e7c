/*
 * Answers the Bluetooth Peer commands and lists them under their names. Enable, disable and
 * disconnect hand their work to a task and answer at once, so how it went shows up later in a node
 * operation status event and not in the answer. The tasks hold the state by shared pointer, which
 * keeps it alive until they end. The scan is awaited inside its command instead, and its failures
 * come back as a normal answer with an error text.
 */
#include "corvanta-commands/commands/ble/peer_commands.hpp"

#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "base/sync/task.hpp"
#include "corvanta-commands/commands/ble/contexts.hpp"
#include "corvanta-commands/commands/ble/peer_settings.hpp"
#include "corvanta-commands/commands/ble/peer_start.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/shared/ble_peer.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-interface/ble/peer/scan.hpp"
#include "rns-interface/ble/peer/state.hpp"

namespace corvanta::commands {
namespace {

using StatePtr = std::shared_ptr<runtime::RuntimeState>;

asio::awaitable<void> disable_peer_task(StatePtr state) {
  co_await disable_ble_peer_inner(state);
  emit_node_operation_status(*state, "disable_ble_peer", "Bluetooth Peer disabled", true);
}

// Reports the same whether or not a link has this address: the event says that a disconnect was
// requested, not that a peer was there. The address is taken by value because the command has
// returned by the time the task uses it.
asio::awaitable<void> disconnect_peer_task(StatePtr state, std::string address) {
  auto& mesh = mesh_context(*state);
  // The registry gives its links only all at once: the others go back in.
  auto links = mesh.take_connected_peripherals();
  rns::iface::ble::BlePeripheralPtr peer;
  if (auto found = links.find(address); found != links.end()) {
    peer = std::move(found->second);
    links.erase(found);
  }
  // Put back before the await below, so this coroutine never suspends while the registry lacks the
  // other links. The wanted link was erased from the map first and so stays out.
  for (auto& [other, link] : links) mesh.add_connected_peripheral(other, std::move(link));
  if (peer) {
    auto disconnecting = peer->disconnect();
    (void)co_await std::move(disconnecting);
  }
  emit_node_operation_status(*state, "disconnect_ble_peer", "Disconnect requested for " + address, true);
}

namespace peer = rns::iface::ble::peer;

constexpr uint64_t kMeshScanSeconds = 5;

// Keeps an empty "peers" array beside the error, so a reader finds that key on failure as well as
// on success.
nlohmann::json scan_failure(std::string error) {
  return nlohmann::json{{"peers", nlohmann::json::array()}, {"error", std::move(error)}};
}

}  // namespace

// A scan learns neither identity nor link state, so those two fields are fixed. Any family other
// than kMeshFamilyA gets the second label.
nlohmann::json mesh_peer_entry(const peer::ScannedMeshPeer& seen) {
  return nlohmann::json{{"identity_hash", ""},
                        {"ble_address", seen.address},
                        {"rssi", seen.rssi},
                        {"protocol", seen.protocol == peer::kMeshFamilyA ? "Corvanta" : "Zoduziv"},
                        {"connected", false}};
}

const nlohmann::json& queued_answer() {
  static const nlohmann::json value{{"queued", true}};
  return value;
}

// Sums above the 64-bit range stop at the maximum instead of wrapping to a time long past;
// comparing with max - now keeps the test itself from overflowing. From 1700000000, 600 gives
// 1700000600, and a duration of the maximum gives the maximum. A duration of 0 leaves before the
// sum, as 0 means no end.
uint64_t ble_peer_expiry(uint64_t now, uint64_t duration) {
  if (duration == 0) return 0;
  return duration > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max() : now + duration;
}

asio::awaitable<std::expected<nlohmann::json, AppError>> enable_ble_peer_interface(CommandContext context,
                                                                                   EnableBlePeerArgs args) {
  const uint64_t duration = args.duration.value_or(0);
  // The end is fixed here, at the request, so the time the start takes counts against the
  // duration.
  spawn_ble_peer_start(context.state, duration, ble_peer_expiry(wall_seconds(*context.state), duration));
  co_return queued_answer();
}

asio::awaitable<std::expected<nlohmann::json, AppError>> disable_ble_peer_interface(CommandContext context) {
  base::spawn(context.state->executor, disable_peer_task(context.state), "disable_ble_peer");
  co_return queued_answer();
}

asio::awaitable<std::expected<nlohmann::json, AppError>> disconnect_ble_peer(CommandContext context,
                                                                             std::string address) {
  // Refused before a task is spawned: the event goes out first, then the error is the command's
  // answer.
  if (address.empty()) {
    emit_node_operation_status(*context.state, "disconnect_ble_peer", "Missing peer address", true, "address required");
    co_return std::unexpected(app_error_bad_request("address required"));
  }
  base::spawn(context.state->executor, disconnect_peer_task(context.state, std::move(address)), "disconnect_ble_peer");
  co_return queued_answer();
}

asio::awaitable<std::expected<nlohmann::json, AppError>> scan_ble_mesh_peers(CommandContext context) {
  auto& mesh = mesh_context(*context.state);
  // A mesh context can be without a factory, so this is tested before the call.
  if (!mesh.manager_factory()) co_return scan_failure("BLE manager init failed: no Bluetooth client");
  auto opened = co_await mesh.manager_factory()();
  if (!opened) co_return scan_failure("BLE manager init failed: " + opened.error());
  auto adapters = co_await (*opened)->adapters();
  if (!adapters) co_return scan_failure("No BLE adapters: " + adapters.error());
  // The scan uses just the first adapter listed, and front() needs a list that is not empty.
  if (adapters->empty()) co_return scan_failure("No BLE adapter found");
  // The central's own scan cycle, on the cache it shares: a device this scan sees is known to
  // the central for the next minute.
  auto scanned =
      co_await peer::scan_ble_mesh_cycle(*adapters->front(), kMeshScanSeconds, mesh.service_families(), mesh.timers());
  if (!scanned) co_return scan_failure(std::move(scanned.error()));
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& seen : *scanned) peers.push_back(mesh_peer_entry(seen));
  co_return nlohmann::json{{"peers", std::move(peers)}};
}

std::vector<CommandWrapper> ble_peer_commands() {
  std::vector<CommandWrapper> out;
  // The name given to param is the key in the request, so a call looks like {"args": {"duration":
  // 600}}.
  out.push_back(task_command("enable_ble_peer_interface", enable_ble_peer_interface, param<EnableBlePeerArgs>("args")));
  out.push_back(task_command("disable_ble_peer_interface", disable_ble_peer_interface));
  out.push_back(task_command("disconnect_ble_peer", disconnect_ble_peer, param<std::string>("address")));
  out.push_back(task_command("scan_ble_mesh_peers", scan_ble_mesh_peers));
  return out;
}

}  // namespace corvanta::commands
