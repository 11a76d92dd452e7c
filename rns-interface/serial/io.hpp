#pragma once
// Serial ports: a terminal device opened in raw mode at any speed, read when the runtime says it
// is readable, written on the runtime and drained on the blocking pool. An idle port holds no
// thread. This is the only way the serial-attached interfaces touch a device.
//
//   auto port = SerialPort::open({"/dev/ttyUSB0", 115200, serial_line_settings(8, "N", 1)},
//                                {io, &pool, &timers});
//   auto writer = port->duplicate();            // one handle per direction
//   auto n = co_await serial_read_chunk(*port, buffer);     // 0: nothing came within 100 ms

#include "base/blocking_pool.hpp"
#include "base/bytes.hpp"
#include "base/timers.hpp"
#include "rns-interface/serial/termios.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace rns::iface {

inline constexpr size_t kSerialReadChunk = 1024;
inline constexpr std::chrono::milliseconds kSerialReadTimeout{100};

// The framing for configured values: data bits 5-7 kept, else 8; parity "e"/"even" and
// "o"/"odd" in any case, else none; stop bits 2, else 1.
SerialLineSettings serial_line_settings(uint8_t data_bits, std::string_view parity, uint8_t stop_bits);

// What opening a port needs.
struct SerialPortSettings {
  std::string path;
  uint32_t speed = 9600;  // baud; any value but 0
  SerialLineSettings line;
};

struct SerialError {
  enum class Kind : uint8_t {
    NoDevice,      // the path names nothing
    InvalidInput,  // a setting or a device the port cannot use
    Io,            // the device failed or hung up
    TimedOut,      // nothing arrived within the read time-out
    Other,         // the blocking worker failed
  };
  Kind kind = Kind::Io;
  std::string text;

  std::string message() const { return text; }
};

// Where a port waits: the runtime for readability and writability, the blocking pool for
// draining the output, the timer source for the read time-out. Pool and timers outlive the port.
struct SerialRuntime {
  asio::any_io_executor io;
  base::BlockingPool* pool = nullptr;
  base::TimerSource* timers = nullptr;
};

// An open terminal device. Reads and writes are each one call at a time; use a duplicate for the
// other direction. After a failed read or write the port is closed and every call fails.
class SerialPort {
 public:
  // Opens `settings.path` (no controlling terminal, close-on-exec), raw at the given speed and
  // framing, without touching the modem-control lines.
  static std::expected<SerialPort, SerialError> open(const SerialPortSettings& settings, SerialRuntime runtime);

  SerialPort(SerialPort&&) noexcept;
  SerialPort& operator=(SerialPort&&) noexcept;
  ~SerialPort();

  // A second handle on the same device, for the other direction.
  std::expected<SerialPort, SerialError> duplicate() const;

  // One read of at most `buffer.size()` bytes: the count (at least 1), TimedOut when nothing
  // came within 100 ms, or an Io error (a hang-up included) after which the port is closed.
  asio::awaitable<std::expected<size_t, SerialError>> read_some(std::span<uint8_t> buffer);
  // Writes every byte, then waits until the device has sent them. On failure the port closes.
  asio::awaitable<std::expected<void, SerialError>> write_all(base::ByteSpan bytes);

  bool is_open() const;
  // The descriptor, or -1 once closed.
  int native_handle() const;
  void close();

 private:
  struct State;
  explicit SerialPort(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One read of at most 1024 bytes: the count, 0 when nothing came within the time-out, or the
// error that closed the port.
asio::awaitable<std::expected<size_t, SerialError>> serial_read_chunk(SerialPort& port, std::span<uint8_t> buffer);
// Writes all of `bytes` and waits until they are sent; on error the port is closed.
asio::awaitable<std::expected<void, SerialError>> serial_write_frame(SerialPort& port, base::ByteSpan bytes);

}  // namespace rns::iface
