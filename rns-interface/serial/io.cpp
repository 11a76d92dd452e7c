/*
 * Opens a terminal as a raw serial port and gives coroutines timed reads and complete, drained
 * writes on it. The descriptor is non-blocking: a call tries the system call first and waits for
 * readiness when it gets EAGAIN. System failures during a transfer close the port, so later calls
 * report it closed, while a read timeout or a refused overlapping call leaves it open. Draining
 * blocks, so it is handed to a thread pool with its own descriptor. Duplicates refer to the same
 * terminal but have separate state, and can be owned and closed independently.
 */
#include "rns-interface/serial/io.hpp"

#include "base/no_throw.hpp"
#include "base/sync/oneshot.hpp"
#include "rns-interface/stream_driver.hpp"
#include "rns-interface/unique_fd.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace rns::iface {

namespace {

std::string serial_errno_text(int error) { return std::system_category().message(error); }

SerialError serial_error(SerialError::Kind kind, std::string text) { return SerialError{kind, std::move(text)}; }

char serial_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Ignores the case of text alone; word must be given in lower case.
bool serial_parity_is(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  return std::equal(text.begin(), text.end(), word.begin(),
                    [](char a, char b) { return serial_ascii_lower(a) == b; });
}

// Marks one direction busy for the length of one call.
class SerialCallGuard {
 public:
  // Clears the flag on every way out of the call, including destruction of a suspended coroutine.
  // It holds a reference, so the port's state must outlive it.
  explicit SerialCallGuard(bool& busy) : busy_(busy) { busy_ = true; }
  ~SerialCallGuard() { busy_ = false; }
  SerialCallGuard(const SerialCallGuard&) = delete;
  SerialCallGuard& operator=(const SerialCallGuard&) = delete;

 private:
  bool& busy_;
};

std::expected<UniqueFd, SerialError> open_terminal(const SerialPortSettings& settings) {
  if (settings.speed == 0)
    return std::unexpected(serial_error(SerialError::Kind::InvalidInput,
                                        "invalid speed 0 (a terminal takes speed 0 as a hang-up)"));
  // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK keeps
  // the open from waiting for a carrier and makes later reads and writes return EAGAIN instead of
  // blocking.
  UniqueFd fd(::open(settings.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    const auto kind = error == ENOENT ? SerialError::Kind::NoDevice : SerialError::Kind::Io;
    return std::unexpected(serial_error(kind, serial_errno_text(error)));
  }
  if (!::isatty(fd.get()))
    return std::unexpected(serial_error(SerialError::Kind::InvalidInput, "not a terminal: " + settings.path));
  // The new settings are derived from the terminal's current ones. On any failure from here on,
  // the UniqueFd closes the descriptor.
  auto current = read_serial_termios(fd.get());
  if (!current) return std::unexpected(serial_error(SerialError::Kind::Io, serial_errno_text(current.error())));
  auto applied = write_serial_termios(fd.get(), serial_termios(*current, settings.speed, settings.line));
  if (!applied)
    return std::unexpected(serial_error(SerialError::Kind::InvalidInput, serial_errno_text(applied.error())));
  return fd;
}

}  // namespace

SerialLineSettings serial_line_settings(uint8_t data_bits, std::string_view parity, uint8_t stop_bits) {
  SerialLineSettings line;
  // Values outside 5 to 7 fall back to 8 instead of being refused, so 4 and 9 both give 8.
  // Likewise, unknown parity text leaves the default parity and any stop bit count other than 2
  // becomes 1.
  line.data_bits = (data_bits >= 5 && data_bits <= 7) ? data_bits : 8;
  if (serial_parity_is(parity, "even") || serial_parity_is(parity, "e"))
    line.parity = SerialParity::Even;
  else if (serial_parity_is(parity, "odd") || serial_parity_is(parity, "o"))
    line.parity = SerialParity::Odd;
  line.stop_bits = stop_bits == 2 ? 2 : 1;
  return line;
}

// Held through a pointer, so the reference a running call keeps to it stays valid when the
// SerialPort object is moved.
struct SerialPort::State {
  asio::posix::stream_descriptor descriptor;
  base::BlockingPool* pool = nullptr;
  base::TimerSource* timers = nullptr;
  bool reading = false;
  bool writing = false;

  // Closes the port after a failure and gives the failure back.
  SerialError fail(std::string text) {
    // The error text is already built when this runs, so closing the descriptor cannot disturb the
    // errno it came from.
    asio::error_code ignored;
    descriptor.close(ignored);
    return serial_error(SerialError::Kind::Io, std::move(text));
  }
};

SerialPort::SerialPort(std::unique_ptr<State> state) : state_(std::move(state)) {}
SerialPort::SerialPort(SerialPort&&) noexcept = default;
SerialPort& SerialPort::operator=(SerialPort&&) noexcept = default;
SerialPort::~SerialPort() = default;

std::expected<SerialPort, SerialError> SerialPort::open(const SerialPortSettings& settings, SerialRuntime runtime) {
  auto fd = open_terminal(settings);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto state = std::make_unique<State>(State{asio::posix::stream_descriptor(runtime.io), runtime.pool,
                                             runtime.timers});
  asio::error_code error;
  state->descriptor.assign(fd->get(), error);
  if (error) return std::unexpected(serial_error(SerialError::Kind::Io, error.message()));
  // Ownership passes to the stream descriptor once assign has succeeded. Releasing earlier would
  // leak the descriptor on failure; not releasing would close it twice.
  fd->release();
  return SerialPort(std::move(state));
}

std::expected<SerialPort, SerialError> SerialPort::duplicate() const {
  if (!is_open()) return std::unexpected(serial_error(SerialError::Kind::Io, "serial port closed"));
  UniqueFd copy(::fcntl(native_handle(), F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return std::unexpected(serial_error(SerialError::Kind::Io, serial_errno_text(errno)));
  // The copy starts with its own busy flags, so a call running on one port does not block the same
  // call on its duplicate. Both still share the terminal's settings and the non-blocking mode.
  auto state = std::make_unique<State>(
      State{asio::posix::stream_descriptor(state_->descriptor.get_executor()), state_->pool, state_->timers});
  asio::error_code error;
  state->descriptor.assign(copy.get(), error);
  if (error) return std::unexpected(serial_error(SerialError::Kind::Io, error.message()));
  copy.release();
  return SerialPort(std::move(state));
}

// Also false for a port that has been moved from, whose state is null.
bool SerialPort::is_open() const { return state_ && state_->descriptor.is_open(); }

int SerialPort::native_handle() const { return is_open() ? state_->descriptor.native_handle() : -1; }

void SerialPort::close() {
  if (!state_) return;
  asio::error_code ignored;
  state_->descriptor.close(ignored);
}

asio::awaitable<std::expected<size_t, SerialError>> SerialPort::read_some(std::span<uint8_t> buffer) {
  using namespace asio::experimental::awaitable_operators;
  if (!is_open()) co_return std::unexpected(serial_error(SerialError::Kind::Io, "serial port closed"));
  State& s = *state_;
  // One read at a time for each port; a write may run beside it, since it has a flag of its own.
  if (s.reading) co_return std::unexpected(serial_error(SerialError::Kind::Other, "serial read already running"));
  SerialCallGuard guard(s.reading);
  // Fixed once before the loop, so interrupted calls and wake-ups without data do not extend the
  // timeout.
  const base::MonoInstant deadline = s.timers->now() + kSerialReadTimeout;
  for (;;) {
    // The buffer must not be empty, because a result of 0 is taken as a hang-up and closes the
    // port.
    const ssize_t n = ::read(s.descriptor.native_handle(), buffer.data(), buffer.size());
    if (n > 0) co_return size_t(n);
    // A terminal whose other end is gone reads nothing at once, again and again.
    if (n == 0) co_return std::unexpected(s.fail("serial port hung up"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return std::unexpected(s.fail(serial_errno_text(errno)));
    // The first wait to finish cancels the other. Index 1 is the timer: the port stays open then
    // and the caller may read again.
    auto outcome = co_await (s.descriptor.async_wait(asio::posix::descriptor_base::wait_read, base::kNoThrow) ||
                             s.timers->sleep_until(deadline));
    if (outcome.index() == 1)
      co_return std::unexpected(serial_error(SerialError::Kind::TimedOut, "serial read timed out"));
    const auto [error] = std::get<0>(outcome);
    end_if_aborted(error);
    if (error) co_return std::unexpected(s.fail(error.message()));
  }
}

asio::awaitable<std::expected<void, SerialError>> SerialPort::write_all(base::ByteSpan bytes) {
  if (!is_open()) co_return std::unexpected(serial_error(SerialError::Kind::Io, "serial port closed"));
  State& s = *state_;
  if (s.writing) co_return std::unexpected(serial_error(SerialError::Kind::Other, "serial write already running"));
  SerialCallGuard guard(s.writing);
  size_t written = 0;
  // The terminal may accept part of the data: if it takes 100 of 300 bytes, the next turn offers
  // the other 200. This loop has no time limit. Empty input skips it and goes straight to the
  // drain.
  while (written < bytes.size()) {
    const ssize_t n = ::write(s.descriptor.native_handle(), bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += size_t(n);
      continue;
    }
    if (n == 0) co_return std::unexpected(s.fail("failed to write whole buffer"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) co_return std::unexpected(s.fail(serial_errno_text(errno)));
    auto [error] = co_await s.descriptor.async_wait(asio::posix::descriptor_base::wait_write, base::kNoThrow);
    end_if_aborted(error);
    if (error) co_return std::unexpected(s.fail(error.message()));
  }
  // The drain blocks until the line has sent everything, so it runs on the pool, on its own
  // descriptor: the port may be dropped while the pool still waits. The job holds only that
  // descriptor and a reply: a pool that outlives this runtime (the radio kinds keep their own
  // for good) must never resume, nor destroy, a coroutine of a runtime that has gone.
  UniqueFd drain_fd(::fcntl(s.descriptor.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (drain_fd.get() < 0) co_return std::unexpected(s.fail(serial_errno_text(errno)));
  auto [reply_tx, reply_rx] = base::oneshot<int>();
  asio::post(*s.pool, [fd = std::move(drain_fd), reply = std::move(reply_tx)]() mutable {
    (void)reply.send(::tcdrain(fd.get()) == 0 ? 0 : errno);
  });
  auto drained = co_await reply_rx.recv();
  // No value means the reply was dropped unsent, as when the pool discards the job without running
  // it.
  if (!drained) co_return std::unexpected(s.fail("serial drain did not run"));
  if (*drained != 0) co_return std::unexpected(s.fail(serial_errno_text(*drained)));
  co_return std::expected<void, SerialError>{};
}

// Turns a timeout into a count of 0, so a polling caller can tell a quiet line from a failure. The
// 0 is unambiguous, as read_some reports success with at least one byte.
asio::awaitable<std::expected<size_t, SerialError>> serial_read_chunk(SerialPort& port, std::span<uint8_t> buffer) {
  auto got = co_await port.read_some(buffer.first(std::min(buffer.size(), kSerialReadChunk)));
  if (!got && got.error().kind == SerialError::Kind::TimedOut) co_return size_t{0};
  co_return got;
}

asio::awaitable<std::expected<void, SerialError>> serial_write_frame(SerialPort& port, base::ByteSpan bytes) {
  co_return co_await port.write_all(bytes);
}

}  // namespace rns::iface
