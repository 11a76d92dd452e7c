/*
 * Simulates radio modems behind pseudo-terminals, TCP connections or callbacks: it decodes the
 * KISS frames a host sends, answers its commands and passes data packets between radios on the
 * same channel. One background thread polls the descriptors and handles incoming bytes, while
 * callers work on the same radios under one mutex. A pipe wakes that thread when the descriptors
 * change, and a condition variable wakes callers waiting for radios or frames. A radio is known by
 * its index, which stays valid because none is removed before the simulator is destroyed.
 */
#include "tests/harness/rnode_sim.hpp"

#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/rnode/commands.hpp"
#include "tests/harness/loopback_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rns::harness {

namespace {

namespace cmd = rns::iface::rnode_cmd;
using base::ByteVec;

constexpr auto kSimWaitLimit = std::chrono::seconds(10);

struct SimRadio {
  int fd = -1;     // pty master or socket; -1 while unplugged
  int slave = -1;  // kept open so that the master never sees a hang-up between host opens
  std::string path;
  bool tcp = false;
  rns::iface::KissDeframer deframer;
  std::vector<SimFrame> frames;
  ByteVec transcript;
  SimRadioState state;
  SimRadioMode mode = SimRadioMode::Answering;
  uint8_t firmware_major = 1;
  uint8_t firmware_minor = 52;
  uint8_t rssi_byte = 0x5A;  // -67 dBm
  int8_t snr_byte = 40;      // 10 dB
  SimHostSink to_host;       // a hosted radio's line (a multi-radio device's port)
};

// Resetting to -1 lets the destructor close a radio again after hang_up() without hitting a
// descriptor number that has since been reused.
void sim_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Goes on after a partial write and gives up on an error. With fd -1 nothing is written, so what
// is sent to an unplugged radio is lost.
void sim_write(int fd, const ByteVec& bytes) {
  size_t done = 0;
  while (fd >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Runs with the simulator's mutex held, so a to_host sink must not call back into RNodeSimulator:
// the mutex is not recursive and the call would deadlock.
void send_host(SimRadio& radio, const ByteVec& bytes) {
  if (radio.to_host)
    radio.to_host(bytes);
  else
    sim_write(radio.fd, bytes);
}

ByteVec sim_frame(uint8_t command, ByteVec argument) {
  ByteVec out;
  rns::iface::rnode_command_frame(command, argument, out);
  return out;
}

// Big-endian, and needs four bytes, which the callers check: 33 BC A1 00 in hex gives 868000000.
uint32_t sim_be32(const ByteVec& p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (p[2] << 8) | p[3]; }

// Both radios must be switched on. Transmit power and the airtime limits play no part in who hears
// whom.
bool same_channel(const SimRadioState& a, const SimRadioState& b) {
  return a.on && b.on && a.frequency == b.frequency && a.bandwidth == b.bandwidth &&
         a.spreading_factor == b.spreading_factor && a.coding_rate == b.coding_rate;
}

}  // namespace

struct RNodeSimulator::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Held by pointer because run() keeps SimRadio addresses while it polls without the lock; a
  // radio added meanwhile may move the vector's storage but not the radios.
  std::vector<std::unique_ptr<SimRadio>> radios;  // guarded by mutex
  int listener = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  uint8_t firmware_major = 1;
  uint8_t firmware_minor = 52;
  std::thread thread;

  Impl() {
    // The pipe has to exist before the thread starts, as run() polls it from its first turn. Being
    // non-blocking, it lets the drain loop in run() end and keeps poke() from ever waiting.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    thread = std::thread([this] { run(); });
  }

  // The flag is set before the poke, so the woken thread sees it, and the descriptors are closed
  // only after the join, when nothing polls them any more.
  ~Impl() {
    stopping = true;
    poke();
    thread.join();
    for (auto& r : radios) {
      sim_close(r->fd);
      sim_close(r->slave);
    }
    sim_close(listener);
    sim_close(wake[0]);
    sim_close(wake[1]);
  }

  void poke() {
    // When the pipe is full the write fails, which does no harm: unread bytes are already there to
    // wake the thread.
    const uint8_t b = 1;
    (void)!::write(wake[1], &b, 1);
  }

  // The caller holds the mutex. The firmware version is copied at this moment, so set_firmware()
  // affects only radios added after it.
  SimRadio& add_radio() {
    auto radio = std::make_unique<SimRadio>();
    radio->firmware_major = firmware_major;
    radio->firmware_minor = firmware_minor;
    radios.push_back(std::move(radio));
    return *radios.back();
  }

  static bool open_pty(SimRadio& radio) {
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    radio.fd = master;
    radio.slave = slave;
    radio.path = name;
    // Half a frame from before an unplug must not join with the first bytes of the new line. The
    // radio's settings, mode, frames and transcript are kept.
    radio.deframer = {};
    return true;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<SimRadio*> owners;
    ByteVec buffer(4096);
    while (!stopping) {
      fds.clear();
      owners.clear();
      fds.push_back({wake[0], POLLIN, 0});
      owners.push_back(nullptr);
      {
        // The lock covers building the list but not the poll itself, or callers would be shut out
        // while the line is idle. `owners` runs parallel to `fds`, with null for the wake pipe and
        // the listener.
        std::lock_guard lock(mutex);
        if (listener >= 0) {
          fds.push_back({listener, POLLIN, 0});
          owners.push_back(nullptr);
        }
        for (auto& r : radios)
          if (r->fd >= 0) {
            fds.push_back({r->fd, POLLIN, 0});
            owners.push_back(r.get());
          }
      }
      // On a timeout the list is built anew, so a change is picked up within about 200 ms even
      // without a poke.
      if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
      if (fds[0].revents) {
        uint8_t drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      std::lock_guard lock(mutex);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (!owners[i]) {
          accept_radio();
          continue;
        }
        SimRadio& radio = *owners[i];
        // hang_up() or replug() may have changed the descriptor while the poll ran without the
        // lock; the result then belongs to the old one.
        if (radio.fd != fds[i].fd) continue;
        const ssize_t n = ::read(radio.fd, buffer.data(), buffer.size());
        if (n <= 0) {
          // A TCP client that has gone leaves its radio in place with fd -1, so its frames can
          // still be read. A new connection becomes a new radio with the next index.
          if (radio.tcp) sim_close(radio.fd);
          continue;
        }
        take_bytes(radio, base::ByteSpan(buffer.data(), static_cast<size_t>(n)));
      }
      changed.notify_all();
    }
  }

  void accept_radio() {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SimRadio& radio = add_radio();
    radio.fd = fd;
    radio.tcp = true;
  }

  // The transcript takes the raw bytes before deframing. A silent radio still records its frames
  // but applies none of them, so its state does not change either.
  void take_bytes(SimRadio& radio, base::ByteSpan bytes) {
    radio.transcript.insert(radio.transcript.end(), bytes.begin(), bytes.end());
    for (auto& frame : rns::iface::kiss_deframe(radio.deframer, bytes)) {
      radio.frames.push_back({frame.command, frame.payload});
      if (radio.mode == SimRadioMode::Silent) continue;
      apply(radio, frame.command, frame.payload);
    }
  }

  // The caller holds the mutex. Settings are stored without an answer, and a payload that is too
  // short leaves the old value in place.
  void apply(SimRadio& radio, uint8_t command, const ByteVec& p) {
    SimRadioState& s = radio.state;
    switch (command) {
      case cmd::kDetect:
        if (!p.empty() && p[0] == cmd::kDetectRequest) send_host(radio, sim_frame(cmd::kDetect, {cmd::kDetectAnswer}));
        return;
      case cmd::kFirmware:
        send_host(radio, sim_frame(cmd::kFirmware, {radio.firmware_major, radio.firmware_minor}));
        return;
      case cmd::kPlatform:
        send_host(radio, sim_frame(cmd::kPlatform, {0x80}));
        return;
      case cmd::kMcu:
        send_host(radio, sim_frame(cmd::kMcu, {0x81}));
        return;
      case cmd::kFrequency:
        if (p.size() >= 4) s.frequency = sim_be32(p);
        return;
      case cmd::kBandwidth:
        if (p.size() >= 4) s.bandwidth = sim_be32(p);
        return;
      case cmd::kTxPower:
        if (!p.empty()) s.txpower = p[0];
        return;
      case cmd::kSpreadingFactor:
        if (!p.empty()) s.spreading_factor = p[0];
        return;
      case cmd::kCodingRate:
        if (!p.empty()) s.coding_rate = p[0];
        return;
      case cmd::kShortTermAirtime:
        // The high byte comes first: 01 F4 in hex gives 500.
        if (p.size() >= 2) s.airtime_short = uint16_t((p[0] << 8) | p[1]);
        return;
      case cmd::kLongTermAirtime:
        if (p.size() >= 2) s.airtime_long = uint16_t((p[0] << 8) | p[1]);
        return;
      case cmd::kRadioState:
        // A payload that is empty or starts with another byte than 0x01 switches the radio off.
        // The answer reports the resulting state.
        s.on = !p.empty() && p[0] == 0x01;
        send_host(radio, sim_frame(cmd::kRadioState, {uint8_t(s.on ? 1 : 0)}));
        return;
      case cmd::kData:
        air(radio, p);
        return;
      default:
        return;
    }
  }

  // Sends the sender "not ready", hands the packet to the radios on its channel, then sends
  // "ready" again; HoldReady leaves out that last frame, so the host stays held back. A sender
  // that is off, or an empty packet, gets no answer at all.
  void air(SimRadio& sender, const ByteVec& packet) {
    if (!sender.state.on || packet.empty()) return;
    send_host(sender, sim_frame(cmd::kReady, {0x00}));
    // The signal values are the sender's, so set_signal() decides how the others hear that radio.
    // They go ahead of the data, so the receiving host has them when the packet comes. An SNR byte
    // of -4 travels as 252.
    ByteVec delivery = sim_frame(cmd::kRssi, {sender.rssi_byte});
    const ByteVec snr = sim_frame(cmd::kSnr, {static_cast<uint8_t>(sender.snr_byte)});
    delivery.insert(delivery.end(), snr.begin(), snr.end());
    const ByteVec data = rns::iface::kiss_frame(packet);
    delivery.insert(delivery.end(), data.begin(), data.end());
    for (auto& other : radios)
      if (other.get() != &sender && other->mode != SimRadioMode::Silent && same_channel(sender.state, other->state))
        send_host(*other, delivery);
    if (sender.mode != SimRadioMode::HoldReady) send_host(sender, sim_frame(cmd::kReady, {0x01}));
  }

  // `pred` runs with the mutex held, so it reads the radios directly and must not call a method
  // that locks. It is tested before the first sleep, so something that has already happened is not
  // missed.
  template <typename Pred>
  bool wait(Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kSimWaitLimit, pred);
  }
};

RNodeSimulator::RNodeSimulator() : impl_(std::make_unique<Impl>()) {}
RNodeSimulator::~RNodeSimulator() = default;

size_t RNodeSimulator::add_pty_radio() {
  std::lock_guard lock(impl_->mutex);
  SimRadio& radio = impl_->add_radio();
  if (!Impl::open_pty(radio)) std::abort();
  // Without the poke a running poll would not watch the new terminal until its timeout.
  impl_->poke();
  return impl_->radios.size() - 1;
}

uint16_t RNodeSimulator::listen_tcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  std::lock_guard lock(impl_->mutex);
  impl_->listener = fd;
  impl_->poke();
  return ntohs(address.sin_port);
}

size_t RNodeSimulator::radio_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->radios.size();
}

bool RNodeSimulator::wait_for_radios(size_t count) const {
  return impl_->wait([&] { return impl_->radios.size() >= count; });
}

// An unknown index throws std::out_of_range from at(), here and in the other methods that use it.
std::string RNodeSimulator::pty_path(size_t radio) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->radios.at(radio)->path;
}

// Returns a copy made under the lock, as the thread may add frames at any time.
std::vector<SimFrame> RNodeSimulator::frames(size_t radio) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->radios.at(radio)->frames;
}

base::ByteVec RNodeSimulator::transcript(size_t radio) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->radios.at(radio)->transcript;
}

// An index that does not exist yet counts as not ready, so a caller can wait on a TCP radio before
// its client has connected.
bool RNodeSimulator::wait_for_frames(size_t radio, size_t count) const {
  return impl_->wait([&] { return radio < impl_->radios.size() && impl_->radios[radio]->frames.size() >= count; });
}

SimRadioState RNodeSimulator::state(size_t radio) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->radios.at(radio)->state;
}

uint32_t RNodeSimulator::line_speed(size_t radio) const {
  std::lock_guard lock(impl_->mutex);
  const SimRadio& r = *impl_->radios.at(radio);
  // The kernel's termios2, declared here: its header clashes with <termios.h>.
  struct {
    unsigned int c_iflag, c_oflag, c_cflag, c_lflag;
    unsigned char c_line;
    unsigned char c_cc[19];
    unsigned int c_ispeed, c_ospeed;
  } line{};
  // On Linux the master reports the settings the host made on the slave side, with the speed as a
  // plain number such as 115200. The request number includes the size of the struct, so its layout
  // must stay as the kernel has it.
  if (r.tcp || r.fd < 0 || ::ioctl(r.fd, _IOR('T', 0x2A, decltype(line)), &line) != 0) return 0;
  return line.c_ospeed;
}

void RNodeSimulator::set_firmware(uint8_t major, uint8_t minor) {
  std::lock_guard lock(impl_->mutex);
  impl_->firmware_major = major;
  impl_->firmware_minor = minor;
}

void RNodeSimulator::set_mode(size_t radio, SimRadioMode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->radios.at(radio)->mode = mode;
}

void RNodeSimulator::set_signal(size_t radio, uint8_t rssi_byte, int8_t snr_byte) {
  std::lock_guard lock(impl_->mutex);
  impl_->radios.at(radio)->rssi_byte = rssi_byte;
  impl_->radios.at(radio)->snr_byte = snr_byte;
}

void RNodeSimulator::inject(size_t radio, const base::ByteVec& bytes) {
  std::lock_guard lock(impl_->mutex);
  sim_write(impl_->radios.at(radio)->fd, bytes);
}

// fd stays -1, so run() never polls this radio; its input comes through host_frame() and its
// output goes to the sink.
size_t RNodeSimulator::add_hosted_radio(SimHostSink to_host) {
  std::lock_guard lock(impl_->mutex);
  impl_->add_radio().to_host = std::move(to_host);
  return impl_->radios.size() - 1;
}

// Does on the caller's thread what take_bytes() does for a decoded frame, and leaves the
// transcript alone. Sinks may be called before it returns.
void RNodeSimulator::host_frame(size_t radio, uint8_t command, const base::ByteVec& payload) {
  std::lock_guard lock(impl_->mutex);
  SimRadio& r = *impl_->radios.at(radio);
  r.frames.push_back({command, payload});
  if (r.mode != SimRadioMode::Silent) impl_->apply(r, command, payload);
  impl_->changed.notify_all();
}

void RNodeSimulator::hang_up(size_t radio) {
  std::lock_guard lock(impl_->mutex);
  SimRadio& r = *impl_->radios.at(radio);
  sim_close(r.fd);
  // The slave kept open here has to go too, or the old terminal would not be released.
  sim_close(r.slave);
  impl_->poke();
}

// Call it after hang_up(), since open_pty() overwrites both descriptors without closing them. The
// new terminal can have another path, so the host must use the one returned.
std::string RNodeSimulator::replug(size_t radio) {
  std::lock_guard lock(impl_->mutex);
  SimRadio& r = *impl_->radios.at(radio);
  if (!Impl::open_pty(r)) std::abort();
  impl_->poke();
  return r.path;
}

}  // namespace rns::harness
