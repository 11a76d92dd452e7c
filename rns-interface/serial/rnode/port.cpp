/*
 * Gives a TCP socket and a serial port the same interface, so that the code above can read, write,
 * duplicate and name an RNode connection without knowing its kind. The two factory functions at
 * the end wrap an opened device or a given socket in a shared pointer. Failures come back as text
 * in the result. On TCP a read of zero bytes means that nothing arrived in time, and a closed
 * connection is an error.
 */
#include "rns-interface/serial/rnode/port.hpp"

#include "base/no_throw.hpp"
#include "rns-interface/serial/io.hpp"
#include "rns-interface/stream_driver.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace rns::iface {

namespace {

// The longest a TCP read stays silent before it hands control back to its caller.
constexpr std::chrono::milliseconds kRNodeReadTimeout{100};

class RNodeTcpPort final : public RNodePort {
 public:
  explicit RNodeTcpPort(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // The buffer must not be empty: a read into no space ends at once with zero bytes and would be
  // taken for a closed socket.
  asio::awaitable<std::expected<size_t, std::string>> read(std::span<uint8_t> buffer) override {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timeout(co_await asio::this_coro::executor, kRNodeReadTimeout);
    // Whichever finishes first cancels the other, and the index tells which one it was. Errors
    // arrive as values, so a failed read also counts as finished.
    auto outcome = co_await (socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), base::kNoThrow) ||
                             timeout.async_wait(base::kNoThrow));
    if (outcome.index() == 1) {
      // A cancelled timer completes too, so an abort is told apart from a quiet period before zero
      // is returned.
      end_if_aborted(std::get<0>(std::get<1>(outcome)));
      co_return size_t{0};
    }
    auto [error, n] = std::get<0>(outcome);
    end_if_aborted(error);
    // Zero bytes without an error also counts as closed, since a zero result is kept for the
    // time-out.
    if (error == asio::error::eof || (!error && n == 0)) co_return std::unexpected("RNode TCP socket closed");
    if (error) co_return std::unexpected(error.message());
    co_return n;
  }

  asio::awaitable<std::expected<void, RNodeWriteError>> write_all(base::ByteSpan bytes) override {
    // Goes on until all bytes are sent or an error occurs, so a short count needs no handling. The
    // bytes are not copied and must stay alive until then. Writes must not overlap, on a clone
    // either, or their parts could mix on the connection.
    auto [error, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), base::kNoThrow);
    end_if_aborted(error);
    if (error) co_return std::unexpected(RNodeWriteError{false, error.message()});
    (void)n;
    co_return std::expected<void, RNodeWriteError>{};
  }

  // The clone is a second descriptor of the same connection: closing one leaves the other open.
  // The close-on-exec flag keeps it out of programs the process starts.
  std::expected<RNodePortPtr, std::string> try_clone() override {
    const int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::system_category().message(errno));
    asio::ip::tcp::socket copy(socket_.get_executor());
    asio::error_code error;
    copy.assign(socket_.local_endpoint(error).protocol(), fd, error);
    // The new socket owns the descriptor only once the assignment worked; until then it has to be
    // closed here or it would leak.
    if (error) {
      ::close(fd);
      return std::unexpected(error.message());
    }
    return std::make_shared<RNodeTcpPort>(std::move(copy));
  }

  std::string endpoint_text() const override {
    asio::error_code error;
    auto peer = socket_.remote_endpoint(error);
    // A socket that is no longer connected has no peer to name.
    if (error) return "<unknown tcp>";
    // The brackets separate the colons of the address from the one before the port, as in
    // [::1]:80.
    if (peer.address().is_v6()) return "[" + peer.address().to_string() + "]:" + std::to_string(peer.port());
    return peer.address().to_string() + ":" + std::to_string(peer.port());
  }

 private:
  asio::ip::tcp::socket socket_;
};

class RNodeSerialPort final : public RNodePort {
 public:
  RNodeSerialPort(SerialPort port, std::string path) : port_(std::move(port)), path_(std::move(path)) {}

  asio::awaitable<std::expected<size_t, std::string>> read(std::span<uint8_t> buffer) override {
    auto got = co_await serial_read_chunk(port_, buffer);
    if (!got) co_return std::unexpected(got.error().text);
    co_return *got;
  }

  asio::awaitable<std::expected<void, RNodeWriteError>> write_all(base::ByteSpan bytes) override {
    auto written = co_await serial_write_frame(port_, bytes);
    if (!written) co_return std::unexpected(RNodeWriteError{false, written.error().text});
    co_return std::expected<void, RNodeWriteError>{};
  }

  std::expected<RNodePortPtr, std::string> try_clone() override {
    auto copy = port_.duplicate();
    if (!copy) return std::unexpected(copy.error().text);
    return std::make_shared<RNodeSerialPort>(std::move(*copy), path_);
  }

  std::string endpoint_text() const override { return path_.empty() ? "<unknown serial>" : path_; }

 private:
  SerialPort port_;
  std::string path_;
};

// Where serial writes are drained: a small pool of the interface kind's own, so that a
// stalled radio never holds a thread of the instance's pool. Never destroyed: joining it at
// exit would wait for a drain that a stuck radio never ends, and its threads end with the
// process anyway. Its threads never idle out: one that ended would be left unjoined.
base::BlockingPool& rnode_drain_pool() {
  // Created by the first call, and only once even when threads race for it. With two threads, one
  // stalled drain still leaves the other free.
  static base::BlockingPool* const pool = new base::BlockingPool(2, base::kBlockingNeverIdle);
  return *pool;
}

}  // namespace

std::expected<RNodePortPtr, std::string> open_rnode_serial_port(const asio::any_io_executor& io,
                                                                const std::string& path, uint32_t baud) {
  // Eight data bits, no parity and one stop bit.
  const SerialPortSettings settings{.path = path, .speed = baud, .line = serial_line_settings(8, "N", 1)};
  // The read time-out only bounds how soon a stop is seen: real time, whatever clock the
  // interface's own waits use.
  auto port = SerialPort::open(settings, SerialRuntime{io, &rnode_drain_pool(), &base::steady_timers()});
  if (!port) return std::unexpected(port.error().text);
  return std::make_shared<RNodeSerialPort>(std::move(*port), path);
}

// Takes over the socket, which should already be connected, as nothing here connects it.
RNodePortPtr rnode_tcp_port(asio::ip::tcp::socket socket) {
  return std::make_shared<RNodeTcpPort>(std::move(socket));
}

}  // namespace rns::iface
