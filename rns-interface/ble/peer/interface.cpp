/*
 * Starts the mesh on one MeshContext and wires its data paths: received frames go from the mesh's
 * slots through reassembly to the transport inbox, and outbound packets go from the transmit
 * channel through the fan-out to the writers and, if the peripheral started, the notifier. The
 * tasks of one start share one MeshTables. The event sender, generation and running flag are set
 * before these tasks are spawned, because the tasks use them to report and to tell whether their
 * start is still current.
 */
#include "rns-interface/ble/peer/interface.hpp"

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "rns-interface/ble/peer/central.hpp"
#include "rns-interface/ble/peer/outbound.hpp"
#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/peer/reassembly.hpp"
#include "rns-interface/ble/peer/server_callbacks.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace rns::iface::ble::peer {

namespace {

constexpr const char* kMeshStartTarget = "rns_interface::ble_peer";

// The fan-out's notifications, onto the peripheral's TX characteristics.
class MeshTxNotifier final : public BleTxNotifier {
 public:
  explicit MeshTxNotifier(MeshContext& mesh) : mesh_(mesh) {}
  void notify_tx_subscriber(std::string_view characteristic, base::Bytes frame) override {
    // The `peer::` is needed: inside the class the bare name finds this method, which hides the
    // free function. Any name other than kBleFanOutTxA goes to kMeshTxB.
    peer::notify_tx_subscriber(mesh_, characteristic == kBleFanOutTxA ? kMeshTxA : kMeshTxB, frame);
  }

 private:
  // Borrowed, so the mesh must outlive the fan-out that holds this notifier.
  MeshContext& mesh_;
};

}  // namespace

asio::awaitable<InterfaceHandle> start_ble_peer_mesh_interface(asio::any_io_executor io, MeshContext& mesh,
                                                               BlePeerStartRequest request, TransportInbox inbox,
                                                               uint64_t id) {
  if (mesh.running()) co_await stop_ble_peer_interface(mesh);
  auto tables = std::make_shared<MeshTables>(mesh.timers());
  seed_ble_peer_address_map(*tables, request.seed_addresses, mesh.timers().now());
  NewInterfaceHandle created = new_interface_handle(request.name, id, {kBlePeerBitrate, kBlePeerMtu, InterfaceMode::Full},
                                                    kBlePeerTxCapacity, true);
  // Installed before the StatusChanged below, so that event goes to the sender of this start.
  mesh.install_event_sender(std::move(request.events));
  base::ShutdownSignal stop = mesh.new_stop_signal();
  const uint64_t generation = mesh.advance_generation();
  mesh.set_running(true);
  mesh.set_online_flag(created.handle.online);
  mesh.emit_ble_peer_event(peer_event::StatusChanged{.status = 1, .peer_count = 0});

  auto starting = start_linux_ble_peripheral(mesh);
  auto peripheral = co_await std::move(starting);
  if (!peripheral)
    BASE_LOG(warn, kMeshStartTarget, "BLE Peripheral start failed, running Central-only", {"name", request.name},
             {"error", peripheral.error()});

  // A task of an earlier start sees the generation move on and ends.
  MeshContext* context = &mesh;
  // Both tests count: after a restart `running()` is true again, but a task that captured
  // generation 4 then sees 5 and ends.
  auto current = [context, generation] { return context->running() && context->generation() == generation; };
  // Copied before the reassembly task takes the inbox.
  BleMeshCentralContext central{.name = request.name,
                                .mesh = &mesh,
                                .tables = tables,
                                .stop = stop,
                                .generation = generation,
                                .io = io,
                                .interface_id = id,
                                .inbox = inbox,
                                .rx_bytes = created.handle.rx_bytes};
  if (auto frames = mesh.rx_slots().take_receiver()) {
    BleReassemblyContext reassembly{
        .current = current,
        .interface_id = id,
        .rx_bytes = created.handle.rx_bytes,
        .sources = std::shared_ptr<BlePacketSources>(tables, &tables->sources),
        .identity_resolved =
            [context, tables](const std::string& address, const std::string& destination) {
              // An empty address or destination is kept out of the map, yet the event is still
              // emitted. The lock ends with this block, so it is not held during the emit.
              if (!address.empty() && !destination.empty()) {
                std::unique_lock lock(tables->identities_mutex);
                tables->identities[address] = destination;
              }
              context->emit_ble_peer_event(peer_event::IdentityResolved{address, destination});
            },
        .timers = &mesh.timers()};
    mesh.track_ble_peer_task(
        base::spawn(io, run_ble_reassembly(std::move(reassembly), std::move(inbox), std::move(*frames)),
                    "ble mesh reassembly"));
  }
  // The aliasing shared_ptr points at `writers` but owns the whole MeshTables, which keeps the
  // tables alive as long as the fan-out. A null notifier leaves it the writers alone.
  BleFanOutContext fan_out{.current = current,
                           .writers = std::shared_ptr<BleWriterRegistry>(tables, &tables->writers),
                           .notifier = peripheral ? std::make_shared<MeshTxNotifier>(mesh) : nullptr,
                           .tx_bytes = created.handle.tx_bytes,
                           .timers = &mesh.timers()};
  mesh.track_ble_peer_task(
      base::spawn(io, run_ble_fan_out(std::move(fan_out), std::move(created.transmit)), "ble mesh fan-out"));
  mesh.track_ble_peer_task(base::spawn(io, ble_mesh_central_loop(std::move(central)), "ble mesh central"));
  // The spawned tasks run on after this return, holding their own shares of the tables. The move
  // is explicit because co_return does not implicitly move a member of a local.
  co_return std::move(created.handle);
}

}  // namespace rns::iface::ble::peer
