/*
 * Brings up the node's peripheral role in a fixed sequence: a fresh inbound channel, the daemon
 * connection, adapter choice and power, the GATT application, then the advertisement. Each step
 * returns its error as text and stops the sequence, and a refused registration is also reported as
 * an event. On success both registration handles move into the MeshContext, which from then on
 * keeps the role up. The exported function wraps the sequence so that a failure at any step passes
 * through one clean-up.
 */
#include "rns-interface/ble/peer/peripheral.hpp"

#include "base/log.hpp"
#include "rns-interface/ble/peer/server_callbacks.hpp"
#include "rns-interface/ble/rnode/address.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace rns::iface::ble::peer {

namespace {

constexpr const char* kMeshPeripheralTarget = "rns_interface::ble_peer::linux_peripheral";

// `text` must be a well-formed UUID, since the parsed result is dereferenced without a test; the
// callers pass literals.
Uuid peripheral_uuid(std::string_view text) { return *parse_uuid(text); }

std::string peripheral_application_refused(const std::string& error) {
  return fmt::format(
      "Linux BLE peripheral unavailable: register GATT application: {}. BlueZ likely needs `Experimental = true` in "
      "/etc/bluetooth/main.conf, then `sudo systemctl restart bluetooth`. Mesh continues central-only.",
      error);
}

std::string peripheral_advertising_refused(const std::string& error) {
  return fmt::format(
      "Linux BLE advertising rejected: {}. Check `journalctl -u bluetooth` for the kernel mgmt status — `Invalid "
      "Parameters` typically means the adv data overflowed 31 bytes; other statuses point to BlueZ/controller "
      "config. Mesh continues central-only.",
      error);
}

}  // namespace

// These constants are set by function calls during start-up, so the initialisers of globals in
// other source files must not read them.
const Uuid kMeshServiceA = peripheral_uuid("a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5d");
const Uuid kMeshRxA = peripheral_uuid("a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5e");
const Uuid kMeshTxA = peripheral_uuid("a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5f");
const Uuid kMeshServiceB = peripheral_uuid("37145b00-442d-4a94-917f-8f42c5da28e3");
// Family B numbers its pair the other way round from A: here TX has the lower last byte (e4) and
// RX the higher (e5), while A has RX 5e and TX 5f.
const Uuid kMeshRxB = peripheral_uuid("37145b00-442d-4a94-917f-8f42c5da28e5");
const Uuid kMeshTxB = peripheral_uuid("37145b00-442d-4a94-917f-8f42c5da28e4");

std::optional<std::string> choose_mesh_adapter(std::vector<std::string> names) {
  if (names.empty()) return std::nullopt;
  if (std::ranges::find(names, "hci0") != names.end()) return std::string("hci0");
  // Byte order, not numeric order: of "hci2" and "hci10" the latter comes first. The list is a
  // copy, so sorting it leaves the caller's untouched.
  std::ranges::sort(names);
  return names.front();
}

GattServiceSpec build_mesh_gatt_service(const Uuid& service, const Uuid& rx, const Uuid& tx) {
  return GattServiceSpec{.uuid = service,
                         .primary = true,
                         .characteristics = {{.uuid = rx, .flags = {"write", "write-without-response"}},
                                             {.uuid = tx, .flags = {"notify"}}}};
}

namespace {

asio::awaitable<ClientResult<void>> start_peripheral_role(MeshContext& mesh) {
  // Comes before anything that can fail, so that every return below leaves a new channel in the
  // slots.
  mesh.rx_slots().install();
  mesh.set_executor(co_await asio::this_coro::executor);

  auto connecting = mesh.server_factory()();
  auto server = co_await std::move(connecting);
  if (!server) co_return std::unexpected("connect to bluetooth daemon: " + server.error());

  auto listing = (*server)->adapter_names();
  auto names = co_await std::move(listing);
  if (!names) co_return std::unexpected("list adapters: " + names.error());
  auto adapter = choose_mesh_adapter(std::move(*names));
  if (!adapter) co_return std::unexpected(std::string("list adapters: no Bluetooth adapter"));

  auto powering = (*server)->power_on(*adapter);
  auto powered = co_await std::move(powering);
  if (!powered) co_return std::unexpected("adapter power on: " + powered.error());

  // The callbacks keep this plain pointer, so the context must outlive the registered application.
  MeshContext* context = &mesh;
  GattCallbacks callbacks{
      .on_write = [context](const Uuid& characteristic, base::ByteVec value,
                            BleAddress writer) { on_rx_write(*context, characteristic, std::move(value), writer); },
      .on_subscribe = [context](const Uuid& characteristic,
                                BleNotifierPtr notifier) { on_tx_subscribe(*context, characteristic, std::move(notifier)); }};
  std::vector<GattServiceSpec> services{build_mesh_gatt_service(kMeshServiceA, kMeshRxA, kMeshTxA),
                                        build_mesh_gatt_service(kMeshServiceB, kMeshRxB, kMeshTxB)};
  // The services are registered before the advertisement, so a node that answers the advertisement
  // finds them in place.
  auto registering = (*server)->register_application(*adapter, std::move(services), std::move(callbacks));
  auto application = co_await std::move(registering);
  if (!application) {
    std::string refused = peripheral_application_refused(application.error());
    // Copies the text into the event first; the return below moves it away.
    mesh.emit_ble_peer_event(peer_event::PeripheralUnavailable{refused});
    co_return std::unexpected(std::move(refused));
  }

  // One 128-bit UUID takes 18 bytes with its field header. Listing both families would take 34,
  // more than the 31 bytes of a legacy advertisement.
  AdvertisementSpec advertisement{.type = "peripheral", .service_uuids = {kMeshServiceA}, .discoverable = true};
  auto advertising = (*server)->register_advertisement(*adapter, std::move(advertisement));
  auto advertised = co_await std::move(advertising);
  if (!advertised) {
    application->reset();  // the daemon withdraws the services
    std::string refused = peripheral_advertising_refused(advertised.error());
    mesh.emit_ble_peer_event(peer_event::PeripheralUnavailable{refused});
    co_return std::unexpected(std::move(refused));
  }

  // The two handles are stored together: dropping the application's handle withdraws its services,
  // so they must not end with this coroutine.
  mesh.store_registration(PeripheralRegistration{std::move(*application), std::move(*advertised)});
  BASE_LOG(info, kMeshPeripheralTarget, "Linux BLE peripheral: GATT application and advertising registered",
           {"adapter", *adapter});
  co_return ClientResult<void>{};
}

}  // namespace

asio::awaitable<ClientResult<void>> start_linux_ble_peripheral(MeshContext& mesh) {
  auto starting = start_peripheral_role(mesh);
  auto started = co_await std::move(starting);
  // The executor is the runtime's: kept past a failed start, it would outlive the runtime's context.
  if (!started) mesh.forget_executor();
  co_return started;
}

}  // namespace rns::iface::ble::peer
