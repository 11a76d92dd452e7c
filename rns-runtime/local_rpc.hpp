#pragma once
// The error of the local control RPC of a shared instance (client and servers).

#include <string>

namespace rns::runtime {

struct LocalRpcError {
  enum class Kind { Serialization, Deserialization, Authentication, Connection, Io };
  Kind kind = Kind::Io;
  std::string inner;  // the inner error's text; empty for Authentication

  std::string text() const;
  friend bool operator==(const LocalRpcError&, const LocalRpcError&) = default;
};

}  // namespace rns::runtime
