// The kernel's termios2 interface, the only way to set a speed that is not one of the B
// constants. Its header clashes with the C library's <termios.h>, so this file is built alone:
// no precompiled header, no unity batch, nothing included that pulls in <termios.h>.

#include "rns-interface/serial/termios.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

namespace rns::iface {

namespace {

static_assert(sizeof(SerialTermios::cc) == sizeof(termios2::c_cc));

uint32_t serial_character_size(uint8_t data_bits) {
  switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

termios2 serial_to_kernel(const SerialTermios& from) {
  termios2 to{};
  to.c_iflag = from.iflag;
  to.c_oflag = from.oflag;
  to.c_cflag = from.cflag;
  to.c_lflag = from.lflag;
  to.c_line = from.line;
  std::copy(from.cc.begin(), from.cc.end(), to.c_cc);
  to.c_ispeed = from.ispeed;
  to.c_ospeed = from.ospeed;
  return to;
}

SerialTermios serial_from_kernel(const termios2& from) {
  SerialTermios to;
  to.iflag = from.c_iflag;
  to.oflag = from.c_oflag;
  to.cflag = from.c_cflag;
  to.lflag = from.c_lflag;
  to.line = from.c_line;
  std::copy(std::begin(from.c_cc), std::end(from.c_cc), to.cc.begin());
  to.ispeed = from.c_ispeed;
  to.ospeed = from.c_ospeed;
  return to;
}

}  // namespace

SerialTermios serial_termios(SerialTermios t, uint32_t speed, const SerialLineSettings& line) {
  // Raw: bytes pass unchanged in both directions, no signals, no echo, no line editing.
  t.iflag &= ~uint32_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  t.oflag &= ~uint32_t(OPOST);
  t.lflag &= ~uint32_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.cflag &= ~uint32_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
  t.cflag |= CLOCAL | CREAD | serial_character_size(line.data_bits);
  if (line.parity != SerialParity::None) t.cflag |= PARENB;
  if (line.parity == SerialParity::Odd) t.cflag |= PARODD;
  if (line.stop_bits == 2) t.cflag |= CSTOPB;
  // BOTHER: the speed is the number in c_ospeed; CIBAUD left 0 makes the input speed the same.
  t.cflag |= BOTHER;
  t.ospeed = speed;
  t.ispeed = speed;
  // VMIN 1 on a non-blocking descriptor: no data reads as EAGAIN and only a hang-up reads as
  // 0 bytes (with VMIN 0 both would read 0). The runtime waits for readability instead.
  t.cc[VMIN] = 1;
  t.cc[VTIME] = 0;
  return t;
}

std::expected<SerialTermios, int> read_serial_termios(int fd) {
  termios2 current{};
  if (::ioctl(fd, TCGETS2, &current) != 0) return std::unexpected(errno);
  return serial_from_kernel(current);
}

std::expected<void, int> write_serial_termios(int fd, const SerialTermios& settings) {
  const termios2 wanted = serial_to_kernel(settings);
  if (::ioctl(fd, TCSETS2, &wanted) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace rns::iface
