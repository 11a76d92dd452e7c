#pragma once
// The local RPC service of a shared instance: a listener on 127.0.0.1 or an abstract Unix
// socket, its accept loop, and the task that serves one connection (handshake, one request,
// one answer, close).
//
// Every read and write of a connection is bounded by 5 s, at most 64 connections are served
// at once (the surplus is closed at once), and an accept error pauses the loop for 100 ms.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "base/bytes.hpp"
#include "base/timers.hpp"
#include "rns-runtime/lifecycle.hpp"
#include "rns-runtime/rpc/frame.hpp"
#include "rns-runtime/rpc/handshake.hpp"
#include "rns-runtime/rpc/local_rpc.hpp"
#include "rns-runtime/rpc/stream.hpp"

namespace rns::runtime {

inline constexpr std::string_view kRpcServerTarget = "rns_runtime::rpc_server";
inline constexpr size_t kMaxRpcConnections = 64;
inline constexpr base::MonoDuration kRpcAcceptErrorPause = std::chrono::milliseconds(100);

// Turns one request payload into its answer payload (decode, ask the transport, encode).
using RpcRequestHandler = std::function<asio::awaitable<std::expected<base::ByteVec, RpcError>>(base::ByteVec)>;

struct RpcServerContext {
  RpcKey key;  // every connection gets its own copy
  RpcRequestHandler handler;
  ShutdownSignal shutdown;
  base::TimerSource* timers = &base::steady_timers();
  size_t max_connections = kMaxRpcConnections;
};

// Listens on 127.0.0.1:`port` (0 picks a free port); Io when it cannot.
std::expected<asio::ip::tcp::acceptor, RpcError> listen_tcp_rpc(const asio::any_io_executor& executor, uint16_t port);

// Listens on the abstract Unix address `socket_name` (leading NUL byte, then the name).
std::expected<asio::local::stream_protocol::acceptor, RpcError> listen_unix_rpc(const asio::any_io_executor& executor,
                                                                               std::string_view socket_name);

// Serves connections from `acceptor` until the stop signal; every connection on its own task.
asio::awaitable<void> serve_tcp_rpc(asio::ip::tcp::acceptor acceptor, RpcServerContext ctx);
asio::awaitable<void> serve_unix_rpc(asio::local::stream_protocol::acceptor acceptor, RpcServerContext ctx);

// listen_tcp_rpc, then serve_tcp_rpc; an error only when it cannot listen.
asio::awaitable<std::expected<void, RpcError>> run_tcp_rpc_server(uint16_t port, RpcServerContext ctx);
// listen_unix_rpc, then serve_unix_rpc; an error only when it cannot listen.
asio::awaitable<std::expected<void, RpcError>> run_unix_rpc_server(std::string socket_name, RpcServerContext ctx);

// The server side of one exchange: handshake, one request, its answer; the stream is closed
// at the end whatever happens.
asio::awaitable<std::expected<void, RpcError>> serve_rpc_connection(RpcStream stream, RpcKey key,
                                                                   RpcRequestHandler handler, RpcStepTimer timer);

}  // namespace rns::runtime
