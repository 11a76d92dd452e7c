#pragma once
// The Bluetooth side a runtime state drives: the one the core start gave it, else the
// program's own on the system bus.

namespace rns::iface::ble {
class BluetoothContext;
namespace peer {
class MeshContext;
}
}  // namespace rns::iface::ble
namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

rns::iface::ble::BluetoothContext& bluetooth_context(runtime::RuntimeState& state);
rns::iface::ble::peer::MeshContext& mesh_context(runtime::RuntimeState& state);

}  // namespace corvanta::commands
