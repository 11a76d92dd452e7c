/*
 * One thread stands in for both TNCs and the radio between them. run() polls the two
 * pseudo-terminal masters, cuts what it reads into KISS frames and hands each to handle_frame(),
 * which records it, passes data frames to the opposite master and writes the scripted READY back.
 * The recorded state is shared with the test's calls under mu_, and changed_ wakes a test waiting
 * for frames. Closing the write end of the wake pipe ends the thread, so the destructor does that
 * before it joins.
 */
#include "tests/serial_fixtures/kiss_tnc_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

namespace rns::serial_fixtures {

namespace {

// The master is non-blocking, which write_all() counts on to see EAGAIN instead of hanging.
// grantpt and unlockpt have to succeed before the slave path can be opened.
std::optional<std::pair<iface::UniqueFd, std::string>> open_sim_pty() {
  iface::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::nullopt;
  std::array<char, 128> name{};
  if (::ptsname_r(master.get(), name.data(), name.size()) != 0) return std::nullopt;
  return std::pair{std::move(master), std::string(name.data())};
}

// AX.25 sends each call sign character shifted left by one: 'A' (0x41) travels as 0x82. Bit 0
// marks the end of the address field, so it must be clear in these six bytes. Spaces may only pad
// the end: once one is seen, a later letter or digit makes the address invalid.
bool ax25_address_valid(base::ByteSpan field, bool destination) {
  const char* expected = "APZRNS";
  bool filled = false;
  for (size_t i = 0; i < 6; ++i) {
    const uint8_t c = field[i] >> 1;
    if ((field[i] & 1) != 0) return false;
    if (destination && c != uint8_t(expected[i])) return false;
    if (c == ' ') {
      filled = true;
      continue;
    }
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (filled || !alnum) return false;
  }
  // The mask leaves out the four SSID bits, so any SSID passes: a source byte of 0x61 or 0x63 is
  // accepted, while 0xE1 is not.
  return (field[6] & 0xE1) == (destination ? 0x60 : 0x61);  // reserved bits, end-of-address on the source
}

}  // namespace

bool ax25_header_valid(base::ByteSpan frame) {
  // Two 7-byte addresses, control and PID make 16 bytes; checking this first keeps the subspans
  // and frame[15] in range.
  if (frame.size() < 16) return false;
  return ax25_address_valid(frame.subspan(0, 7), true) && ax25_address_valid(frame.subspan(7, 7), false) &&
         frame[14] == 0x03 && frame[15] == 0xF0;
}

// Each early return leaves ok_ false and no thread running. The thread starts last, when every
// descriptor it polls is in place.
KissTncSim::KissTncSim(KissTncSimConfig config) : config_(config) {
  for (auto& side : sides_) {
    auto pty = open_sim_pty();
    if (!pty) return;
    side.master = std::move(pty->first);
    side.path = std::move(pty->second);
    // Held so that the master never reports a hang-up while no interface has the device open.
    side.slave.reset(::open(side.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (side.slave.get() < 0) return;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  ok_ = true;
  thread_ = std::thread([this] { run(); });
}

KissTncSim::~KissTncSim() {
  // Not joinable when the constructor gave up early. The join must come before the members go,
  // since the thread uses their descriptors.
  if (thread_.joinable()) {
    wake_write_.reset();  // the thread sees the end of the wake pipe
    thread_.join();
  }
}

std::string KissTncSim::device(int side) const { return sides_[side].path; }

std::vector<TncFrame> KissTncSim::frames(int side) const {
  std::lock_guard lock(mu_);
  return sides_[side].frames;
}

std::vector<base::ByteVec> KissTncSim::rejected(int side) const {
  std::lock_guard lock(mu_);
  return sides_[side].rejected;
}

std::optional<iface::SerialTermios> KissTncSim::line_settings(int side) const {
  std::lock_guard lock(mu_);
  return sides_[side].line;
}

// The count runs from the start of the simulation, so a number already reached returns at once.
// After ten seconds the result is false.
bool KissTncSim::wait_for_data_frames(int side, size_t count) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sides_[side].data_frames >= count; });
}

void KissTncSim::unplug(int side) {
  std::lock_guard lock(mu_);
  sides_[side].master.reset();
  sides_[side].slave.reset();
}

// Called with mu_ held, so a full terminal can hold up the accessors for as long as the poll
// waits. A negative descriptor, as after unplug(), writes nothing.
void KissTncSim::write_all(int fd, const base::ByteVec& bytes) {
  size_t done = 0;
  while (done < bytes.size() && fd >= 0) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&entry, 1, 1000) <= 0) return;  // nobody reads the device: the channel loses it
    } else {
      return;
    }
  }
}

void KissTncSim::handle_frame(int side, iface::KissFrame frame) {
  Side& own = sides_[side];
  Side& other = sides_[1 - side];
  own.frames.push_back({frame.command, frame.payload});
  if (auto line = iface::read_serial_termios(own.master.get())) own.line = *line;
  // The low nibble is the KISS command and the high one the port: 0x10 is data for port 1 and goes
  // on, 0x01 is a setting and stops here.
  if ((frame.command & 0x0F) != 0x00) return;
  own.data_frames += 1;
  if (config_.mode == TncMode::Ax25 && !ax25_header_valid(frame.payload)) {
    own.rejected.push_back(std::move(frame.payload));
  } else {
    write_all(other.master.get(), iface::kiss_frame(frame.payload));
  }
  // The answer goes to the sender's own terminal, after a rejected frame as well as after one
  // passed on.
  if (config_.ready != ReadyScript::Never)
    write_all(own.master.get(), {0xC0, 0x0F, uint8_t(config_.ready == ReadyScript::Ready ? 1 : 0), 0xC0});
}

void KissTncSim::run() {
  std::array<uint8_t, 4096> buffer{};
  for (;;) {
    // Rebuilt each round because unplug() may have closed a master; poll skips negative
    // descriptors.
    pollfd entries[3] = {{wake_read_.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < 2; ++i) entries[i + 1].fd = sides_[i].master.get();
    }
    if (::poll(entries, 3, 100) < 0 && errno != EINTR) return;
    if (entries[0].revents != 0) return;
    std::lock_guard lock(mu_);
    for (int i = 0; i < 2; ++i) {
      if (entries[i + 1].fd < 0 || (entries[i + 1].revents & POLLIN) == 0) continue;
      // The poll ran without the lock, so its result may belong to a descriptor closed since.
      if (sides_[i].master.get() != entries[i + 1].fd) continue;  // unplugged meanwhile
      const ssize_t n = ::read(sides_[i].master.get(), buffer.data(), buffer.size());
      if (n <= 0) continue;
      for (auto& frame : iface::kiss_deframe(sides_[i].deframer, base::ByteSpan(buffer.data(), size_t(n))))
        handle_frame(i, std::move(frame));
    }
    changed_.notify_all();
  }
}

}  // namespace rns::serial_fixtures
