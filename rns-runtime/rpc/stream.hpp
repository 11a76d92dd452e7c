#pragma once
// The byte stream one local RPC exchange runs on: a loopback TCP connection or a Unix stream
// socket (abstract namespace), behind one type so the framing and handshake exist once.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

#include "base/bytes.hpp"
#include "rns-runtime/config/instance_settings.hpp"
#include "rns-runtime/rpc/local_rpc.hpp"

namespace rns::runtime {

class RpcStream {
 public:
  explicit RpcStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  explicit RpcStream(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

  // Fills `out` completely; asio::error::eof when the peer closed first.
  asio::awaitable<asio::error_code> read_exact(std::span<uint8_t> out);
  // Writes both parts in order, carried on until every byte is out.
  asio::awaitable<asio::error_code> write_all(base::ByteSpan head, base::ByteSpan body);
  // Closes the socket; pending operations end with an error.
  void close();

 private:
  std::variant<asio::ip::tcp::socket, asio::local::stream_protocol::socket> socket_;
};

// Where an instance's RPC service listens.
struct RpcEndpoint {
  SharedInstanceType type = SharedInstanceType::Unix;
  std::string instance_name = "default";
  uint16_t control_port = 37429;
};

// The service's place as the settings name it (no secret is copied).
RpcEndpoint rpc_endpoint_of(const InstanceSettings& settings);

// The abstract socket name of the service: a NUL byte, "rns/", the instance name and "/rpc".
std::string rpc_socket_name(std::string_view instance_name);

// The abstract Unix address whose name is `name` (without the leading NUL byte). A name of
// 108 bytes or more does not fit the address: Io "abstract socket name must be shorter than SUN_LEN".
std::expected<asio::local::stream_protocol::endpoint, RpcError> abstract_endpoint(std::string_view name);

// "\0" followed by the name, as logs show an abstract address.
std::string abstract_name_for_log(std::string_view name);

}  // namespace rns::runtime
