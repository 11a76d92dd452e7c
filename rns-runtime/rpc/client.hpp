#pragma once
// The client of another program's shared instance: one connection per question, the
// handshake, one request and its answer. Every connect, read and write is bounded by 5 s.

#include <expected>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-runtime/rpc/dialect.hpp"
#include "rns-runtime/rpc/frame.hpp"
#include "rns-runtime/rpc/local_rpc.hpp"
#include "rns-runtime/rpc/stream.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::runtime {

inline constexpr std::string_view kRpcClientTarget = "rns_runtime::rpc";

// Connects to the service at `where` within the step limit (Io "connect timeout").
asio::awaitable<std::expected<RpcStream, RpcError>> connect_rpc(const RpcEndpoint& where, RpcStepTimer timer);

// One whole exchange: connect, handshake, write `request`, read the answer payload.
asio::awaitable<std::expected<base::ByteVec, RpcError>> rpc_exchange(RpcEndpoint where, base::ByteSpan key,
                                                                    base::ByteSpan request, RpcStepTimer timer);

// `request` asked of the shared instance and its answer read back as the transport's reply;
// `clock` gives the wall time the answer's blackhole lifetimes are measured from.
asio::awaitable<std::expected<transport::RpcResponse, RpcError>> ask_shared_instance(
    RpcEndpoint where, base::ByteSpan key, RpcDictRequest request, std::shared_ptr<const base::Clock> clock,
    RpcStepTimer timer);

}  // namespace rns::runtime
