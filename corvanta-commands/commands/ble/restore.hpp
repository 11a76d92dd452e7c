#pragma once
// After every runtime start: a saved Bluetooth Peer request comes back with the time it has
// left, an expired one is cleared, and without a running node it waits for the next start.

#include <asio/awaitable.hpp>

#include <memory>

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// Never fails; does not wait for the start it spawns.
asio::awaitable<void> restore_ble_peer_interface(std::shared_ptr<runtime::RuntimeState> state);

}  // namespace corvanta::commands
