/*
 * Builds the display text of an RpcError from its kind and inner text.
 */
#include "rns-runtime/rpc/local_rpc.hpp"

namespace rns::runtime {

std::string RpcError::message() const {
  switch (kind) {
    case Kind::Serialization:
      return "serialization error: " + inner;
    case Kind::Deserialization:
      return "deserialization error: " + inner;
    // The inner text is left out here, even if one was set.
    case Kind::AuthenticationFailed:
      return "authentication failed";
    case Kind::Connection:
      return "connection error: " + inner;
    case Kind::Io:
      return "I/O error: " + inner;
  }
  // Reached only when `kind` holds none of the listed values.
  return "I/O error: " + inner;
}

}  // namespace rns::runtime
