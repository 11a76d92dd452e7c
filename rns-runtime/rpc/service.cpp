/*
 * Puts an instance's RPC endpoint in front of its transport. install_rpc_services stores a hook
 * holding a copy of the environment; calling that hook with an instance runs start_rpc_server,
 * which packs key, request handler and stop signal into one context and spawns the Unix or TCP
 * server. The handler turns each payload into a request for the transport inbox and the reply back
 * into bytes.
 */
#include "rns-runtime/rpc/service.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/sync/task.hpp"
#include "rns-runtime/rpc/dialect.hpp"

namespace rns::runtime {

namespace {

asio::awaitable<void> run_instance_rpc_server(RpcEndpoint where, RpcServerContext ctx) {
  if (where.type == SharedInstanceType::Unix) {
    std::string socket_name = rpc_socket_name(where.instance_name);
    auto served = co_await run_unix_rpc_server(std::move(socket_name), std::move(ctx));
    if (!served) BASE_LOG(warn, kRpcServerTarget, "Unix RPC server error: " + served.error().message());
  } else {
    auto served = co_await run_tcp_rpc_server(where.control_port, std::move(ctx));
    if (!served) BASE_LOG(warn, kRpcServerTarget, "RPC server error: " + served.error().message());
  }
}

}  // namespace

RpcRequestHandler dict_request_handler(transport::TransportInbox inbox, DispatchTime time) {
  using Answer = std::expected<base::ByteVec, RpcError>;
  return [inbox = std::move(inbox), time](base::ByteVec payload) -> asio::awaitable<Answer> {
    auto request = decode_dict_request(payload);
    // A payload that does not decode ends here with the decoder's error, before anything is
    // dispatched.
    if (!request) co_return std::unexpected(request.error());
    auto dispatched = dispatch_dict_request(std::move(*request), inbox, time);
    const RpcDictAnswer answer = co_await std::move(dispatched);
    co_return encode_dict_answer(answer);
  };
}

void start_rpc_server(const ReticulumInstance& instance, const RpcServiceEnvironment& env) {
  const InstanceSettings& settings = instance.settings;
  // Without a key no server is spawned, and the caller is not told.
  if (!settings.rpc_key) return;
  // The timer source is kept by address here and in the context, so it must outlive the spawned
  // server.
  const DispatchTime time{env.clock, &env.timers.get()};
  RpcServerContext ctx{*settings.rpc_key, dict_request_handler(instance.inbox, time), instance.shutdown,
                       &env.timers.get()};
  base::spawn(env.executor, run_instance_rpc_server(rpc_endpoint_of(settings), std::move(ctx)), "rpc server");
}

void install_rpc_services(InstanceServices& services, const RpcServiceEnvironment& env) {
  // A hook that is already set stays, so a second install changes nothing.
  if (services.rpc_server) return;
  services.rpc_server = [env](const ReticulumInstance& instance) { start_rpc_server(instance, env); };
}

}  // namespace rns::runtime
