#pragma once
// The command layer's one way to ask the transport actor, and the preparation of a game send's
// recipient. Neither reports an error: no answer and a failed resolution are plain outcomes.
//
//   auto answer = co_await query_transport(state, rns::transport::request::GetBlackholedIdentities{});
//   if (auto* list = answer ? std::get_if<rns::transport::response::BlackholeList>(&*answer) : nullptr) ...

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvanta-runtime/lxmf/resolve.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

inline constexpr std::string_view kSharedLogTarget = "corvanta_commands::shared";

// One request and its answer. Nothing when no node runs, the actor has ended or dropped the
// reply, or the exchange (the wait for room included) took more than 5 s.
asio::awaitable<std::optional<rns::transport::RpcResponse>> query_transport(
    std::shared_ptr<runtime::RuntimeState> state, rns::transport::RpcRequest request);

// Whether the recipient is reachable now (a path and its key), given the transport inbox of
// the manager's router and the destination text; waits a bounded time.
using DestinationResolver = std::function<asio::awaitable<bool>(std::shared_ptr<runtime::RuntimeState>,
                                                                rns::transport::TransportInbox, std::string)>;

// Makes the recipient's key known from its contact, then lets `resolve` look for a path; the
// send goes ahead whatever comes of it (a failure is logged once).
asio::awaitable<void> resolve_send_destination(
    std::shared_ptr<runtime::RuntimeState> state, std::string dest,
    DestinationResolver resolve = runtime::resolve_destination_before_send);

}  // namespace corvanta::commands
