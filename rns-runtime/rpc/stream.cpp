/*
 * Moves RPC bytes over either socket kind and builds the names and addresses the service listens
 * on. Each stream operation visits the held socket, so TCP and Unix share one code path, and I/O
 * failures come back as error codes instead of exceptions.
 */
#include "rns-runtime/rpc/stream.hpp"

#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstring>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/no_throw.hpp"

namespace rns::runtime {

asio::awaitable<asio::error_code> RpcStream::read_exact(std::span<uint8_t> out) {
  auto read = [&](auto& socket) {
    return asio::async_read(socket, asio::buffer(out.data(), out.size()), base::kNoThrow);
  };
  // The byte count can be dropped: async_read succeeds only once the whole buffer is full.
  auto [error, n] = co_await std::visit(read, socket_);
  (void)n;
  co_return error;
}

asio::awaitable<asio::error_code> RpcStream::write_all(base::ByteSpan head, base::ByteSpan body) {
  // One gathered write: the header and a small payload leave in one segment.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(body.data(), body.size())};
  auto write = [&](auto& socket) { return asio::async_write(socket, buffers, base::kNoThrow); };
  auto [error, n] = co_await std::visit(write, socket_);
  (void)n;
  co_return error;
}

void RpcStream::close() {
  std::visit(
      [](auto& socket) {
        asio::error_code ignored;
        // Errors are discarded, so a socket that is already disconnected or closed does no harm
        // here.
        socket.shutdown(asio::socket_base::shutdown_both, ignored);
        socket.close(ignored);
      },
      socket_);
}

RpcEndpoint rpc_endpoint_of(const InstanceSettings& settings) {
  return {settings.shared_instance_type, settings.instance_name, settings.instance_control_port};
}

std::string rpc_socket_name(std::string_view instance_name) {
  // Built by count, because a C string literal starting with NUL would read as empty.
  std::string name(1, '\0');
  name += "rns/";
  name += instance_name;
  name += "/rpc";
  return name;
}

std::expected<asio::local::stream_protocol::endpoint, RpcError> abstract_endpoint(std::string_view name) {
  sockaddr_un address{};
  if (name.size() >= sizeof(address.sun_path))
    return std::unexpected(RpcError::io("abstract socket name must be shorter than SUN_LEN"));
  address.sun_family = AF_UNIX;
  // Byte 0 stays zero from the initialization above, which marks the address as abstract.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // asio's string constructor stops one byte short of sun_path; the raw address does not.
  asio::local::stream_protocol::endpoint endpoint;
  std::memcpy(endpoint.data(), &address, sizeof(address));
  // The length bounds an abstract name, so trailing zeros would become part of it. On Linux
  // "rns/default/rpc" gives 2 + 1 + 15 = 18.
  endpoint.resize(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return endpoint;
}

std::string abstract_name_for_log(std::string_view name) { return "\\0" + std::string(name); }

}  // namespace rns::runtime
