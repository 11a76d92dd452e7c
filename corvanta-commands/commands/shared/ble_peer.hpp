#pragma once
// Switching the Bluetooth Peer off everywhere (settings, interface, peers, the Bluetooth side,
// the node), and the timer that does it when a time-limited switch-on runs out.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// Stops the Bluetooth Peer interface through the Bluetooth side's stop, when that side has
// given one; safe when nothing runs, and without a state.
asio::awaitable<void> stop_ble_peer_interface(std::shared_ptr<runtime::RuntimeState> state);

// The whole teardown under the Bluetooth Peer operation lock; never fails.
asio::awaitable<void> disable_ble_peer_inner(std::shared_ptr<runtime::RuntimeState> state);

// Starts the expiry task for a switch-on of `duration_seconds` ending at `expires_at` (whole
// seconds since the epoch); either being 0 arms nothing.
void schedule_ble_peer_expiry(const std::shared_ptr<runtime::RuntimeState>& state, uint64_t duration_seconds,
                              uint64_t expires_at);

// Sleeps the duration, then tears down when the switch-on that armed it is still the current one.
asio::awaitable<void> ble_peer_expiry_task(std::shared_ptr<runtime::RuntimeState> state, uint64_t duration_seconds,
                                           uint64_t expires_at);

}  // namespace corvanta::commands
