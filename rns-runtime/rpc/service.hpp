#pragma once
// The instance's local RPC service: the server the instance start runs when it shares itself,
// answering each request through the dictionary dialect and the transport actor.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "base/clock.hpp"
#include "base/timers.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-runtime/rpc/server.hpp"
#include "rns-runtime/rpc/server_dispatch.hpp"
#include "rns-transport/commands.hpp"

namespace rns::runtime {

struct RpcServiceEnvironment {
  asio::any_io_executor executor;
  std::reference_wrapper<base::TimerSource> timers;
  std::shared_ptr<const base::Clock> clock;
};

// Decodes a request payload, asks the transport behind `inbox`, encodes the answer.
RpcRequestHandler dict_request_handler(transport::TransportInbox inbox, DispatchTime time);

// Spawns the Unix or TCP server of `instance` (its key, inbox and stop signal); a server that
// cannot listen is logged and the instance runs on without it.
void start_rpc_server(const ReticulumInstance& instance, const RpcServiceEnvironment& env);

// Fills the empty RPC server hook of `services` with start_rpc_server.
void install_rpc_services(InstanceServices& services, const RpcServiceEnvironment& env);

}  // namespace rns::runtime
