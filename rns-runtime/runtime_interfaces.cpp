/*
 * Starts interfaces while the instance runs and takes them down again. Each spawn draws an id from
 * the shared counter, starts a driver that feeds the transport inbox, and registers the resulting
 * handle before reporting the id. The TCP and Backbone kinds go through spawn_runtime_interface,
 * with connecting and listening adapting their two start signatures to one; RNode, BLE and Auto
 * run their own sequence without an access code step. Removal ends the driver task before telling
 * the transport, and the Bluetooth mesh is first stopped through the callback its spawn returned.
 */
#include "rns-runtime/runtime_interfaces.hpp"

#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "rns-interface/ble/peer/interface.hpp"
#include "rns-interface/ble/rnode/interface.hpp"
#include "rns-interface/ip/auto/auto.hpp"
#include "rns-interface/ip/backbone.hpp"
#include "rns-interface/ip/tcp.hpp"
#include "rns-interface/serial/rnode/rnode.hpp"
#include "rns-runtime/config/rnode_settings.hpp"
#include "rns-transport/transport_client.hpp"

namespace rns::runtime {

namespace {

constexpr std::string_view kTarget = "rns_runtime::reticulum";

using Started = std::expected<iface::InterfaceHandle, iface::InterfaceError>;
using StartInterface = std::function<Started(uint64_t id)>;

// Both texts are views that must stay valid while the spawn coroutine is suspended; the callers
// here pass string literals.
struct SpawnTexts {
  std::string_view failure_prefix;
  std::string_view spawned;
};

// The steps every IP kind shares: id, access code, start, registration, log.
asio::awaitable<RuntimeSpawnResult> spawn_runtime_interface(RuntimeInterfaceContext context, std::string name,
                                                            std::optional<RuntimeIfacInput> ifac, SpawnTexts texts,
                                                            StartInterface start) {
  // Taken first: a refused request still uses up its id.
  const uint64_t id = iface::next_interface_id(*context.next_interface_id);
  // Settled before the start, so refused access settings never leave a driver running. Three
  // outcomes are possible: an error, returned without the kind's failure prefix; no settings,
  // meaning an open interface; or settings to register with.
  auto access = runtime_ifac_settings(ifac);
  if (!access) co_return std::unexpected(std::move(access.error()));
  Started started = start(id);
  if (!started)
    co_return std::unexpected(std::string(texts.failure_prefix) + iface::format_interface_error(started.error()));
  if (*access) {
    // The key has to be derived first, because the next statement moves the settings away.
    std::optional<transport::IfacKey> key = derive_ifac_key(**access);
    co_await register_configured_interface(std::move(*started), std::move(**access), std::move(key),
                                           context.registration);
  } else {
    co_await add_runtime_interface(context.registration, std::move(*started));
  }
  BASE_LOG(info, kTarget, texts.spawned, {"name", name}, {"id", id});
  co_return id;
}

// The start's own text: the RNode start reports its failures as texts.
std::string rnode_start_error_text(const iface::InterfaceError& error) {
  // The RNode driver's own message is returned bare, so the caller's "RNode spawn failed: " is
  // followed directly by it. Other error kinds get the general interface wording.
  if (const auto* text = std::get_if<iface::InterfaceError::SendFailed>(&error.kind)) return text->text;
  return iface::format_interface_error(error);
}

// A connecting start returns a plain handle and has no way to refuse; the handle converts to a
// successful Started. A listening start returns Started itself, so its error reaches the shared
// spawn code.
template <typename Config>
using StartConnecting = iface::InterfaceHandle (*)(asio::any_io_executor, Config, transport::TransportInbox, uint64_t,
                                                   base::TimerSource&);
template <typename Config>
using StartListening = Started (*)(asio::any_io_executor, Config, iface::InterfaceIdCounter, transport::TransportInbox,
                                   iface::HandleRegistry, uint64_t);

template <typename Config>
StartInterface connecting(const RuntimeInterfaceContext& context, Config config, StartConnecting<Config> start) {
  // Takes its own copies from the context, because the callers move the context into
  // spawn_runtime_interface after building this closure. The timer source is the exception: it is
  // held by reference and must outlive the closure and the driver started with it.
  return [io = context.io, inbox = context.registration.inbox, &timers = context.timers.get(),
          config = std::move(config), start](uint64_t id) -> Started { return start(io, config, inbox, id, timers); };
}

template <typename Config>
StartInterface listening(const RuntimeInterfaceContext& context, Config config, StartListening<Config> start) {
  // The listener receives the same id counter the spawns draw from, as well as the id already
  // reserved for itself, so further ids it takes come from one sequence. The config is copied at
  // the call since the closure's captures are const.
  return [io = context.io, ids = context.next_interface_id, inbox = context.registration.inbox,
          registry = context.registry, config = std::move(config), start](uint64_t id) -> Started {
    return start(io, config, ids, inbox, registry, id);
  };
}

}  // namespace

asio::awaitable<RuntimeSpawnResult> spawn_runtime_tcp_client_interface(RuntimeInterfaceContext context,
                                                                       RuntimeTcpClientRequest request) {
  // The start closure must be built before the call below, which moves both the context and the
  // request's name. The config therefore works from a name that is still intact.
  auto start = connecting(context, iface::new_tcp_client_config(request.name, request.target_host, request.target_port),
                          &iface::start_tcp_client);
  return spawn_runtime_interface(std::move(context), std::move(request.name), std::move(request.ifac),
                                 {"TCP client spawn failed: ", "runtime TCP client interface spawned"},
                                 std::move(start));
}

asio::awaitable<RuntimeSpawnResult> spawn_runtime_tcp_server_interface(RuntimeInterfaceContext context,
                                                                       RuntimeTcpServerRequest request) {
  auto start = listening(context, iface::new_tcp_server_config(request.name, request.listen_ip, request.listen_port),
                         &iface::start_tcp_server);
  return spawn_runtime_interface(std::move(context), std::move(request.name), std::move(request.ifac),
                                 {"TCP server spawn failed: ", "runtime TCP server interface spawned"},
                                 std::move(start));
}

asio::awaitable<RuntimeSpawnResult> spawn_runtime_backbone_client_interface(RuntimeInterfaceContext context,
                                                                            RuntimeBackboneClientRequest request) {
  auto config = iface::new_backbone_client_config(request.name, request.target_host, request.port);
  config.prefer_ipv6 = request.prefer_ipv6;
  // With no timeout in the request, the value chosen by new_backbone_client_config stays in force.
  if (request.connect_timeout) config.connect_timeout = *request.connect_timeout;
  config.max_reconnect_tries = request.max_reconnect_tries;
  auto start = connecting(context, std::move(config), &iface::start_backbone_client);
  return spawn_runtime_interface(std::move(context), std::move(request.name), std::move(request.ifac),
                                 {"Backbone client spawn failed: ", "runtime Backbone client interface spawned"},
                                 std::move(start));
}

asio::awaitable<RuntimeSpawnResult> spawn_runtime_backbone_server_interface(RuntimeInterfaceContext context,
                                                                            RuntimeBackboneServerRequest request) {
  auto config = iface::new_backbone_server_config(request.name, request.listen_ip, request.port);
  config.prefer_ipv6 = request.prefer_ipv6;
  config.device = request.device;
  auto start = listening(context, std::move(config), &iface::start_backbone_server);
  return spawn_runtime_interface(std::move(context), std::move(request.name), std::move(request.ifac),
                                 {"Backbone server spawn failed: ", "runtime Backbone server interface spawned"},
                                 std::move(start));
}

asio::awaitable<RuntimeSpawnResult> spawn_runtime_rnode_interface(RuntimeInterfaceContext context,
                                                                  RNodeSettings request) {
  const uint64_t id = iface::next_interface_id(*context.next_interface_id);
  auto starting = iface::start_rnode_interface(context.io, rnode_config_of(request), context.registration.inbox, id,
                                               context.timers.get());
  auto started = co_await std::move(starting);
  // A failed start returns before registration, so the transport never hears of this interface;
  // its id is spent all the same.
  if (!started) co_return std::unexpected("RNode spawn failed: " + rnode_start_error_text(started.error()));
  co_await add_runtime_interface(context.registration, std::move(*started));
  BASE_LOG(info, kTarget, "runtime RNode interface spawned", {"name", request.name}, {"id", id});
  co_return id;
}

// No path here returns an error, although the return type allows one: the driver start gives a
// handle at once. A successful spawn therefore does not mean the radio is connected; the caller
// follows that through the online flag and the failure record in the result.
asio::awaitable<std::expected<RuntimeBleRNodeSpawned, std::string>> spawn_runtime_ble_rnode_interface(
    RuntimeInterfaceContext context, BleRNodeSettings request, iface::ble::BluetoothContext& bluetooth) {
  const uint64_t id = iface::next_interface_id(*context.next_interface_id);
  auto config = ble_rnode_config_of(request);
  // One failure record is shared by the driver's config and the result handed to the caller. The
  // second reference has to be taken before the config is moved into the start.
  config.failures = std::make_shared<iface::ble::BleConnectFailures>();
  auto failures = config.failures;
  iface::InterfaceHandle handle =
      iface::ble::start_ble_rnode_interface(context.io, std::move(config), context.registration.inbox, id, bluetooth);
  // The online flag is copied out of the handle now, because registration takes the handle over on
  // the next line.
  RuntimeBleRNodeSpawned spawned{.id = id, .online = handle.online, .failures = std::move(failures)};
  co_await add_runtime_interface(context.registration, std::move(handle));
  BASE_LOG(info, kTarget, "runtime BLE RNode interface spawned", {"name", request.rnode.name}, {"id", id});
  co_return spawned;
}

asio::awaitable<RuntimeBlePeerSpawned> spawn_runtime_ble_peer_interface(RuntimeInterfaceContext context,
                                                                        iface::ble::peer::MeshContext& mesh,
                                                                        RuntimeBlePeerRequest request) {
  const uint64_t id = iface::next_interface_id(*context.next_interface_id);
  const std::string name = request.name;
  auto starting = iface::ble::peer::start_ble_peer_mesh_interface(
      context.io, mesh,
      {.name = request.name, .seed_addresses = std::move(request.seed_addresses), .events = std::move(request.events)},
      context.registration.inbox, id);
  iface::InterfaceHandle handle = co_await std::move(starting);
  co_await add_runtime_interface(context.registration, std::move(handle));
  BASE_LOG(info, kTarget, "runtime BLE Peer mesh interface spawned", {"name", name}, {"id", id});
  // The stop callback borrows the mesh context, so the context must outlive every copy of it.
  // Dropping the callback does not stop the mesh; it has to be called and its result awaited, as
  // remove_ble_peer_interface does.
  co_return RuntimeBlePeerSpawned{.id = id, .stop = [&mesh] { return iface::ble::peer::stop_ble_peer_interface(mesh); }};
}

// Matches the whole name and its case: "BLE Mesh" is accepted, "ble mesh" is not.
bool is_ble_peer_interface_name(std::string_view name) { return name == "Bluetooth Peer" || name == "BLE Mesh"; }

asio::awaitable<void> remove_ble_peer_interface(RegistrationContext registration, uint64_t id, BlePeerStop stop) {
  // The mesh is stopped completely before the interface is deregistered. An empty callback skips
  // this step, and the deregistration still runs.
  if (stop) {
    auto stopping = stop();
    co_await std::move(stopping);
  }
  co_await deregister_interface(std::move(registration), id);
}

asio::awaitable<RuntimeSpawnResult> spawn_runtime_auto_interface(RuntimeInterfaceContext context,
                                                                 iface::AutoInterfaceConfig config,
                                                                 iface::SharedFlag app_foreground) {
  const uint64_t id = iface::next_interface_id(*context.next_interface_id);
  // Copied because the config is moved into the start, while the log line below still needs the
  // name.
  const std::string name = config.name;
  auto started = iface::start_auto_interface(context.io, std::move(config), context.registration.inbox,
                                             std::move(app_foreground), id, context.timers.get());
  if (!started) co_return std::unexpected("Auto interface spawn failed: " + iface::format_interface_error(started.error()));
  co_await add_runtime_interface(context.registration, std::move(*started));
  BASE_LOG(info, kTarget, "runtime Auto interface spawned", {"name", name}, {"id", id});
  co_return id;
}

// Registers with empty controls, which is the route for interfaces that have no access code.
asio::awaitable<void> add_runtime_interface(RegistrationContext registration, iface::InterfaceHandle handle) {
  co_await register_interface_with_controls(std::move(handle), InterfaceControls{}, std::move(registration));
}

// Works for an id without a stored task too: the abort is skipped, while the controls are still
// dropped and the transport still told. A repeated call is therefore harmless to the tables, since
// the first one has already taken the task out.
asio::awaitable<void> deregister_interface(RegistrationContext registration, uint64_t id) {
  // One table at a time, and neither across the send.
  if (auto task = registration.tables->take_task(id)) {
    // Waited for: a listener's socket is closed only once its driver has ended, and a start of
    // the same address right after the stop must find it free.
    task->abort();
    co_await task->join();
    BASE_LOG(debug, kTarget, "interface driver task aborted", {"id", id});
  }
  (void)registration.tables->take_controls(id);
  // Sent once the driver task has ended, so that task cannot queue anything behind this message.
  auto sent = co_await transport::TransportClient(registration.inbox).deregister_interface(id);
  (void)sent;  // a stopped transport has forgotten the interface already
  BASE_LOG(info, kTarget, "interface deregistered", {"id", id});
}

}  // namespace rns::runtime
