#pragma once
// Interfaces added and removed while the instance runs: each spawn draws a new id, starts the
// interface, registers it and answers with the id or a user-facing error text.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/timers.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/context.hpp"
#include "rns-interface/ble/rnode/interface.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/ip/auto/config.hpp"
#include "rns-runtime/config/access_codes.hpp"
#include "rns-runtime/config/interface_factory.hpp"
#include "rns-runtime/interface_registration.hpp"

namespace rns::runtime {

// What the run-time operations use of the running instance.
struct RuntimeInterfaceContext {
  asio::any_io_executor io;
  iface::InterfaceIdCounter next_interface_id;
  // The instance's handle registry, on which listeners hand in their accepted peers.
  iface::HandleRegistry registry;
  RegistrationContext registration;
  // Reconnect waits of the clients; must outlive the interfaces.
  std::reference_wrapper<base::TimerSource> timers = base::steady_timers();
};

struct RuntimeTcpClientRequest {
  std::string name;
  std::string target_host;
  uint16_t target_port = 0;
  std::optional<RuntimeIfacInput> ifac;
};

struct RuntimeTcpServerRequest {
  std::string name;
  std::string listen_ip;
  uint16_t listen_port = 0;
  std::optional<RuntimeIfacInput> ifac;
};

struct RuntimeBackboneClientRequest {
  std::string name;
  std::string target_host;
  uint16_t port = 0;
  bool prefer_ipv6 = false;
  std::optional<uint64_t> connect_timeout;  // seconds; absent keeps the client's default
  std::optional<uint64_t> max_reconnect_tries;
  std::optional<RuntimeIfacInput> ifac;
};

struct RuntimeBackboneServerRequest {
  std::string name;
  std::string listen_ip;
  uint16_t port = 0;
  std::optional<std::string> device;
  bool prefer_ipv6 = false;
  std::optional<RuntimeIfacInput> ifac;
};

// The new interface's id, or the text shown to the user.
using RuntimeSpawnResult = std::expected<uint64_t, std::string>;

asio::awaitable<RuntimeSpawnResult> spawn_runtime_tcp_client_interface(RuntimeInterfaceContext context,
                                                                       RuntimeTcpClientRequest request);
asio::awaitable<RuntimeSpawnResult> spawn_runtime_tcp_server_interface(RuntimeInterfaceContext context,
                                                                       RuntimeTcpServerRequest request);
asio::awaitable<RuntimeSpawnResult> spawn_runtime_backbone_client_interface(RuntimeInterfaceContext context,
                                                                            RuntimeBackboneClientRequest request);
asio::awaitable<RuntimeSpawnResult> spawn_runtime_backbone_server_interface(RuntimeInterfaceContext context,
                                                                            RuntimeBackboneServerRequest request);

// An RNode over a serial device or "tcp://"; the start's error as "RNode spawn failed: {}".
asio::awaitable<RuntimeSpawnResult> spawn_runtime_rnode_interface(RuntimeInterfaceContext context,
                                                                  RNodeSettings request);

// The Local Network interface under `config.name`; the start's error as "Auto interface spawn
// failed: {}".
asio::awaitable<RuntimeSpawnResult> spawn_runtime_auto_interface(RuntimeInterfaceContext context,
                                                                 iface::AutoInterfaceConfig config,
                                                                 iface::SharedFlag app_foreground);

struct RuntimeBleRNodeSpawned {
  uint64_t id = 0;
  iface::SharedFlag online;  // set while the radio is connected and configured
  std::shared_ptr<const iface::ble::BleConnectFailures> failures;  // the cycles that failed
};

// A Bluetooth RNode on `bluetooth` (the runtime's): its connection task starts at once and keeps
// reconnecting; nothing of Bluetooth is awaited here.
asio::awaitable<std::expected<RuntimeBleRNodeSpawned, std::string>> spawn_runtime_ble_rnode_interface(
    RuntimeInterfaceContext context, BleRNodeSettings request,
    iface::ble::BluetoothContext& bluetooth = iface::ble::BluetoothContext::process());

struct RuntimeBlePeerRequest {
  std::string name;
  std::vector<std::string> seed_addresses;
  base::Sender<iface::ble::peer::BlePeerEvent> events;
};

// The stop of a Bluetooth mesh interface, for its removal and the runtime's shutdown.
using BlePeerStop = std::function<asio::awaitable<void>()>;

struct RuntimeBlePeerSpawned {
  uint64_t id = 0;
  BlePeerStop stop;  // stop_ble_peer_interface of `mesh`
};

// The Bluetooth mesh interface of `mesh` (which must outlive it): started, with its peripheral
// role when the daemon allows, and registered. A running start of `mesh` is stopped first.
asio::awaitable<RuntimeBlePeerSpawned> spawn_runtime_ble_peer_interface(RuntimeInterfaceContext context,
                                                                        iface::ble::peer::MeshContext& mesh,
                                                                        RuntimeBlePeerRequest request);

// The Bluetooth mesh interface's name, or the one it had before.
bool is_ble_peer_interface_name(std::string_view name);

// Stops the Bluetooth mesh interface with `stop` (none: nothing of it runs here), then
// deregisters `id`.
asio::awaitable<void> remove_ble_peer_interface(RegistrationContext registration, uint64_t id, BlePeerStop stop);

// Registers an interface started without an access code: no overrides, role normal.
asio::awaitable<void> add_runtime_interface(RegistrationContext registration, iface::InterfaceHandle handle);

// Aborts the interface's driver task, forgets its controls and tells the transport to drop it
// (waiting for room). Harmless for an unknown id; a stopped transport is ignored.
asio::awaitable<void> deregister_interface(RegistrationContext registration, uint64_t id);

}  // namespace rns::runtime
