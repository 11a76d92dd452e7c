#pragma once
// Asking the local transport actor one question with a bounded wait for the answer.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::transport {

inline constexpr base::MonoDuration kTransportQueryLimit = std::chrono::seconds(5);

// Sends `request` (waiting for room) and waits for the answer, both within 5 s of `timers`
// time; nothing when the actor has ended, dropped the reply or not answered in time. Slow or missing
// answers are logged. Await it on a strand or a one-thread io_context.
asio::awaitable<std::optional<transport::RpcResponse>> query_local_transport(
    transport::TransportInbox inbox, transport::RpcRequest request, std::shared_ptr<const base::Clock> clock,
    base::TimerSource& timers);

}  // namespace rns::transport
