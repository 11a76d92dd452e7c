#pragma once
// One open connection to an RNode: a serial port or a TCP socket carrying the radio's serial
// stream. The reader and the writer each hold their own handle on it (try_clone).

#include "base/bytes.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace rns::iface {

inline constexpr size_t kRNodeReadSize = 1024;

// A failed write: the write itself, or the flush after it.
struct RNodeWriteError {
  bool flush = false;
  std::string text;
};

class RNodePort {
 public:
  virtual ~RNodePort() = default;
  // Up to buffer.size() bytes; 0 when nothing came within the read time-out (100 ms).
  virtual asio::awaitable<std::expected<size_t, std::string>> read(std::span<uint8_t> buffer) = 0;
  // Writes all of `bytes`; a serial port is flushed afterwards.
  virtual asio::awaitable<std::expected<void, RNodeWriteError>> write_all(base::ByteSpan bytes) = 0;
  // A second handle on the same connection.
  virtual std::expected<std::shared_ptr<RNodePort>, std::string> try_clone() = 0;
  // The serial port's name or the socket's peer address, for the log.
  virtual std::string endpoint_text() const = 0;
};

using RNodePortPtr = std::shared_ptr<RNodePort>;

// Opens a serial device at `baud`, 8N1, no flow control, 100 ms read time-out.
std::expected<RNodePortPtr, std::string> open_rnode_serial_port(const asio::any_io_executor& io,
                                                                const std::string& path, uint32_t baud);

// A connected, tuned TCP socket as an RNode port.
RNodePortPtr rnode_tcp_port(asio::ip::tcp::socket socket);

}  // namespace rns::iface
