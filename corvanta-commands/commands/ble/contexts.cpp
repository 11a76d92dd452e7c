/*
 * Picks the context a runtime state drives: the one its pointer names when that is set, else the
 * process-wide one. The lock covers only the read of the pointer, so the context behind the
 * returned reference must be kept alive elsewhere.
 */
#include "corvanta-commands/commands/ble/contexts.hpp"

#include <mutex>

#include "corvanta-runtime/runtime_state.hpp"
#include "rns-interface/ble/peer/state.hpp"
#include "rns-interface/ble/rnode/context.hpp"

namespace corvanta::commands {

rns::iface::ble::BluetoothContext& bluetooth_context(runtime::RuntimeState& state) {
  std::lock_guard lock(state.bluetooth.mutex);
  return state.bluetooth.value ? *state.bluetooth.value : rns::iface::ble::BluetoothContext::process();
}

rns::iface::ble::peer::MeshContext& mesh_context(runtime::RuntimeState& state) {
  std::lock_guard lock(state.mesh.mutex);
  return state.mesh.value ? *state.mesh.value : rns::iface::ble::peer::MeshContext::process();
}

}  // namespace corvanta::commands
