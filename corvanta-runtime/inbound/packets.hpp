#pragma once
// The loop behind the delivery destination: answers path requests for it with a path-response
// announce, decrypts the messages sent to it as single packets, decodes them on the blocking
// pool and hands each to handle_inbound_lxmf, and marks outbound messages delivered when their
// proof comes back.
// Events are handled one at a time, to the end.
//
//   base::spawn(ex, run_inbound_packet_loop(state, std::move(packets_rx), shutdown), "inbound packets");

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/sync/channel.hpp"
#include "base/sync/shutdown.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "rns-transport/events.hpp"

namespace corvanta::runtime {

struct RuntimeState;

asio::awaitable<void> run_inbound_packet_loop(std::shared_ptr<RuntimeState> state,
                                              base::Receiver<rns::transport::DestinationEvent> events,
                                              base::ShutdownSignal shutdown);

// One event of the delivery destination, as the loop handles it.
asio::awaitable<void> handle_delivery_event(std::shared_ptr<RuntimeState> state,
                                            rns::transport::DestinationEvent event);

// Marks the message delivered with its round-trip time, forgets its tracking, emits
// "lxmf_step" and the network event; a game session it carries an action of becomes delivered.
asio::awaitable<void> confirm_delivery_proof(std::shared_ptr<RuntimeState> state, std::string msg_id,
                                             std::optional<double> rtt_ms);

// The blocking part: the state update (outcome ignored) and the stored delivery method.
std::optional<std::string> record_delivery_proof(db::DbPool& pool, const std::string& msg_id,
                                                 const std::string& identity_id, std::optional<double> rtt_ms);

}  // namespace corvanta::runtime
