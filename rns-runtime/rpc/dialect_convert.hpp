#pragma once
// The client side's conversions between the transport's queries and the dictionary dialect.

#include <optional>

#include "rns-runtime/rpc/dialect.hpp"
#include "rns-transport/rpc.hpp"

namespace rns::runtime {

// The dictionary form of `request`; nothing for a request that has none (the own transport
// answers it). `now` is wall time, seconds since the epoch (a blackhole's "until").
std::optional<RpcDictRequest> to_dict_request(const transport::RpcRequest& request, double now);

// The transport's reply made from a shared instance's answer; `now` is wall time, read once
// for the whole answer (blackhole rows).
transport::RpcResponse to_rpc_response(RpcDictAnswer answer, double now);

}  // namespace rns::runtime
