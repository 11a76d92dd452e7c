#pragma once
// Query and control requests that reach the transport actor through the `Rpc` command.
// The actor carries them to the query service unchanged; for now the service answers every
// request with an error.

#include <string>
#include <variant>

namespace rns::transport {

// A query or control request. Placeholder: only the request's name is carried.
struct RpcRequest {
  std::string name;
};

// A refusal or failure, with its display text.
struct RpcError {
  std::string text;
};

// The answer to one RpcRequest. Outcomes and refusals are variants of the response.
using RpcResponse = std::variant<RpcError>;

}  // namespace rns::transport
