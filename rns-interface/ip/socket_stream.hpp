/*
 * Adapts an asio stream socket to ByteStream, so callers can read, write and end sending without
 * knowing the socket type.
 */
#pragma once
// An asio stream socket (TCP, Unix) as the byte stream of the stream skeleton.

#include "base/no_throw.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/buffer.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace rns::iface {

template <typename Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket socket) : socket_(std::move(socket)) {}

  // Completes with whatever has arrived, up to the buffer's size. The buffer is borrowed, so it
  // must stay alive until the awaitable finishes.
  asio::awaitable<IoResult> read_some(std::span<uint8_t> buffer) override {
    return socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                   base::kNoThrow);
  }
  asio::awaitable<IoResult> write_some(base::ByteSpan bytes) override {
    return socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                    base::kNoThrow);
  }
  // The error is dropped because the peer may already have reset the connection, which leaves no
  // sending side to shut down.
  void shutdown_send() override {
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

 private:
  Socket socket_;
};

template <typename Socket>
std::shared_ptr<ByteStream> make_socket_stream(Socket socket) {
  return std::make_shared<SocketStream<Socket>>(std::move(socket));
}

}  // namespace rns::iface
