#pragma once
// A terminal's line settings as the kernel's termios2 holds them: raw mode, framing and a speed
// in baud, so that any speed can be set.

#include <array>
#include <cstdint>
#include <expected>

namespace rns::iface {

enum class SerialParity : uint8_t { None, Odd, Even };

// Character framing of a line.
struct SerialLineSettings {
  uint8_t data_bits = 8;  // 5 to 8
  SerialParity parity = SerialParity::None;
  uint8_t stop_bits = 1;  // 1 or 2
  bool operator==(const SerialLineSettings&) const = default;
};

// A terminal's settings in the kernel's termios2 layout (speeds in baud).
struct SerialTermios {
  uint32_t iflag = 0;
  uint32_t oflag = 0;
  uint32_t cflag = 0;
  uint32_t lflag = 0;
  uint8_t line = 0;
  std::array<uint8_t, 19> cc{};
  uint32_t ispeed = 0;
  uint32_t ospeed = 0;
};

// `current` turned into a raw line at `speed` with `line`'s framing and no flow control; the
// speed is given as a number of baud, so any speed works. Modem-control settings stay.
SerialTermios serial_termios(SerialTermios current, uint32_t speed, const SerialLineSettings& line);
// The settings of the terminal open at `fd`, or the errno value.
std::expected<SerialTermios, int> read_serial_termios(int fd);
// Applies `settings` to the terminal open at `fd` at once; errno value on failure.
std::expected<void, int> write_serial_termios(int fd, const SerialTermios& settings);

}  // namespace rns::iface
