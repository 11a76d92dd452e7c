#pragma once
// What the Bluetooth side reports, carried to the page as events: three relays of the RNode
// radio (pairing finished, passkey prompt, diagnostic lines) for the life of the process, and
// one relay per start of the Bluetooth Peer mesh, which also keeps the connected-peer count,
// records ended links and answers a subscribing central with the node's announce.

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/shutdown.hpp"
#include "rns-interface/ble/peer/state.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// A central that subscribes again within this time gets no new announce.
inline constexpr std::chrono::seconds kKickAnnounceInterval{60};

// The radio relays run until `stop` fires; their sources never close.
// "ble_diag" {"msg"} per line of the state's Bluetooth side.
asio::awaitable<void> relay_ble_diag(std::shared_ptr<runtime::RuntimeState> state, base::ShutdownSignal stop);
// "ble_rnode_passkey_prompt" {"attempt_id", "device"} per prompt.
asio::awaitable<void> relay_ble_rnode_passkey_prompt(std::shared_ptr<runtime::RuntimeState> state,
                                                     base::ShutdownSignal stop);
// "ble_rnode_pairing_finished" {"attempt_id", "status"} per pairing attempt.
asio::awaitable<void> relay_ble_rnode_pairing_finished(std::shared_ptr<runtime::RuntimeState> state,
                                                       base::ShutdownSignal stop);

// Connected peers: address -> identity hash (empty until learnt).
using BlePeerTable = std::map<std::string, std::string>;
// Peers without a known identity, plus the distinct identities.
uint64_t ble_peer_count(const BlePeerTable& table);

// Until the mesh interface's stop closes `events`.
asio::awaitable<void> relay_ble_peer_events(std::shared_ptr<runtime::RuntimeState> state,
                                            base::Receiver<rns::iface::ble::peer::BlePeerEvent> events);

}  // namespace corvanta::commands
