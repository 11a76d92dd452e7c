#pragma once
// The error of the local control RPC of a shared instance (framing, handshake, dialect,
// servers and client).

#include <string>
#include <utility>

namespace rns::runtime {

struct RpcError {
  enum class Kind { Serialization, Deserialization, AuthenticationFailed, Connection, Io };
  Kind kind = Kind::Io;
  std::string inner;  // the inner error's text; empty for AuthenticationFailed

  static RpcError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static RpcError deserialization(std::string text) { return {Kind::Deserialization, std::move(text)}; }
  static RpcError io(std::string text) { return {Kind::Io, std::move(text)}; }

  // "serialization error: {}", "deserialization error: {}", "authentication failed", ...
  std::string message() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

}  // namespace rns::runtime
