#pragma once
// The server side between a decoded request and its answer: every operation is a question to
// the transport actor, and a missing, late or unexpected reply becomes the operation's fixed
// neutral answer.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-runtime/rpc/dialect.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::runtime {

// Bound of one question to the transport actor, send and reply together.
inline constexpr base::MonoDuration kAskTransportLimit = std::chrono::seconds(5);

// Where the dispatcher takes its time from: the wall clock for blackhole lifetimes and the
// timer source for every wait. Both must outlive the dispatch.
struct DispatchTime {
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  base::TimerSource* timers = &base::steady_timers();
};

// The answer to `request`, asked of the transport behind `inbox`. Never fails. Await it on a
// strand or a one-thread io_context.
asio::awaitable<RpcDictAnswer> dispatch_dict_request(RpcDictRequest request, transport::TransportInbox inbox,
                                                     DispatchTime time = {});

// Sends `request` to the actor and awaits its reply, 5 s in all from the call; nothing when the
// time runs out, the inbox is closed or the reply is dropped.
asio::awaitable<std::optional<transport::RpcResponse>> ask_transport_actor(transport::RpcRequest request,
                                                                          transport::TransportInbox inbox,
                                                                          base::TimerSource& timers);

// The lifetime left until `until` at wall time `now`: at least 0.001 s; nothing for nothing.
std::optional<double> ttl_from_until(std::optional<double> until, double now);

}  // namespace rns::runtime
