#pragma once
// The announce handlers: the transport hands every announce of "lxmf.delivery",
// "lxmf.propagation" and "lxst.telephony" to a task of its own, which turns it into peer rows,
// router state and interface events, one announce at a time.
//
//   (spawned by the runtime start)  start_announce_handlers(state, run_shutdown);

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/shutdown.hpp"
#include "base/timers.hpp"
#include "corvanta-db/peers/blocking.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"

namespace corvanta::runtime {

struct RuntimeState;

inline constexpr size_t kAnnounceHandlerCapacity = 64;

// Registers `announces` for `aspect`, path responses included when asked: up to three attempts
// 500 ms apart while the inbox is closed. False when it gave up.
asio::awaitable<bool> register_announce_handlers(std::string aspect, rns::transport::TransportInbox inbox,
                                                 base::Sender<rns::transport::ReceivedAnnounce> announces,
                                                 bool path_responses, base::TimerSource& timers);

// Registers the three aspects in turn and spawns a handler for each one registered.
asio::awaitable<void> start_announce_handlers(std::shared_ptr<RuntimeState> state, base::ShutdownSignal shutdown);

// The handler tasks; each ends on `shutdown` or when the transport drops its channel.
asio::awaitable<void> handle_delivery_announces(base::ShutdownSignal shutdown,
                                                base::Receiver<rns::transport::ReceivedAnnounce> announces,
                                                std::shared_ptr<RuntimeState> state);
asio::awaitable<void> handle_propagation_announces(base::ShutdownSignal shutdown,
                                                   base::Receiver<rns::transport::ReceivedAnnounce> announces,
                                                   std::shared_ptr<RuntimeState> state);
asio::awaitable<void> handle_telephony_announces(base::ShutdownSignal shutdown,
                                                 base::Receiver<rns::transport::ReceivedAnnounce> announces,
                                                 std::shared_ptr<RuntimeState> state);

// Rebuilds the manager's hop caches from the transport's path table and gives the interface of
// the path to `destination`; nothing without an instance, an answer or a path.
asio::awaitable<std::optional<std::string>> refresh_route_hops(base::Hash16 destination,
                                                               std::shared_ptr<RuntimeState> state);

// The escalations queued for the destination, in database order; empty on any failure.
std::vector<db::PendingBlackhole> load_pending_blackholes(db::DbPool& pool, const std::string& dest_hash);

}  // namespace corvanta::runtime
