/*
 * Plays a multi-radio device on one pseudo-terminal. A device thread reads the pty master, splits
 * the bytes into KISS frames, records them, and then switches the selected port, hands the frame
 * to that port's hosted radio in the RNodeSimulator, or answers it itself. In the other direction
 * the simulator's callbacks put a radio's frames behind a select frame and write them to the same
 * line. Both directions share that line under its own mutex, and the callbacks co-own it because
 * they can outlive the device.
 */
#include "tests/harness/rnode_sim_multi.hpp"

#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/rnode/commands.hpp"
#include "rns-interface/serial/rnode/multi.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rns::harness {

namespace {

namespace mcmd = rns::iface::rnode_cmd;
using base::ByteVec;

// Indexed by virtual port: what port 1 receives reaches the host under 0x10. There are twelve
// entries, so a device can have at most 12 ports.
constexpr std::array<uint8_t, 12> kMultiSimDataCommands{0x00, 0x10, 0x20, 0x70, 0x75, 0x90,
                                                        0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
constexpr uint8_t kMultiSimRadioType = 0x11;  // SX126X

ByteVec multi_sim_frame(uint8_t command, ByteVec argument) {
  ByteVec out;
  rns::iface::rnode_command_frame(command, argument, out);
  return out;
}

// The commands a port's radio takes from the host.
bool multi_sim_radio_command(uint8_t command) {
  switch (command) {
    case mcmd::kData:
    case mcmd::kFrequency:
    case mcmd::kBandwidth:
    case mcmd::kTxPower:
    case mcmd::kSpreadingFactor:
    case mcmd::kCodingRate:
    case mcmd::kRadioState:
    case mcmd::kShortTermAirtime:
    case mcmd::kLongTermAirtime:
      return true;
    default:
      return false;
  }
}

// The device's line as the radios' callbacks see it: they may run after the device is gone.
struct MultiSimLine {
  std::mutex mutex;  // the device thread and the simulator's thread both write
  int fd = -1;

  void write(const ByteVec& bytes) {
    // Held for the whole loop, so that after a partial ::write no other thread's bytes land in the
    // middle of a frame.
    std::lock_guard lock(mutex);
    size_t done = 0;
    // A closed line has fd -1 and swallows the bytes; a failed write drops what is left of them.
    while (fd >= 0 && done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void close() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// What a port's radio sends its host goes out behind that port's select frame, data under
// the port's own data command.
void multi_sim_from_radio(MultiSimLine& line, uint8_t port, const ByteVec& bytes) {
  // A new deframer per call is enough, because a sink is handed whole frames.
  rns::iface::KissDeframer deframer;
  ByteVec out;
  for (auto& frame : rns::iface::kiss_deframe(deframer, bytes)) {
    rns::iface::rnode_command_frame(rns::iface::rnode_multi_cmd::kSelect, base::ByteSpan(&port, 1), out);
    // On port 1 a data frame leaves as select {1} followed by 0x10 with the payload; other
    // commands keep their code.
    const uint8_t command = frame.command == mcmd::kData ? kMultiSimDataCommands[port] : frame.command;
    rns::iface::rnode_command_frame(command, frame.payload, out);
  }
  // Select and frame go out in one locked write. In two writes, another port's select could come
  // between them and the host would credit the frame to the wrong radio.
  line.write(out);
}

}  // namespace

struct RNodeMultiSimulator::Impl {
  RNodeSimulator& sim;
  std::shared_ptr<MultiSimLine> line = std::make_shared<MultiSimLine>();
  int master = -1;
  int slave = -1;  // kept open so that the master never sees a hang-up between host opens
  int wake[2] = {-1, -1};
  std::string path;
  std::vector<size_t> radios;  // by virtual port
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<SimFrame> frames;  // guarded by mutex
  ByteVec transcript;            // guarded by mutex
  uint8_t selected = 0;          // device thread only
  std::atomic<bool> stopping{false};
  std::thread thread;

  Impl(RNodeSimulator& s, uint8_t ports) : sim(s) {
    char name[128] = {};
    // Without a pty or wake pipe the process aborts. The close-on-exec flags keep a child process
    // from holding the pty open after the device has closed it.
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
      std::abort();
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    path = name;
    line->fd = master;
    // Each callback captures the shared line and not `this`, since the simulator may still call it
    // after this Impl is gone.
    for (uint8_t port = 0; port < ports; ++port)
      radios.push_back(sim.add_hosted_radio(
          [line = line, port](const ByteVec& bytes) { multi_sim_from_radio(*line, port, bytes); }));
    // Started last: run() reads `radios` without a lock, which works only because the list is
    // complete by now.
    thread = std::thread([this] { run(); });
  }

  // The order matters. The flag and the wake byte end the thread's poll at once instead of after
  // up to 200 ms, the join ensures that nobody reads the master any more, and only then is it
  // closed. Closing goes through the line, whose fd becomes -1, so a late callback writes nothing
  // instead of hitting a reused descriptor.
  ~Impl() {
    stopping = true;
    const uint8_t b = 1;
    (void)!::write(wake[1], &b, 1);
    thread.join();
    line->close();
    for (int fd : {slave, wake[0], wake[1]}) ::close(fd);
  }

  void write_host(const ByteVec& bytes) { line->write(bytes); }

  void run() {
    // Lives across reads, so that a frame split over two of them is still put together.
    rns::iface::KissDeframer deframer;
    ByteVec buffer(4096);
    while (!stopping) {
      std::array<pollfd, 2> fds{pollfd{master, POLLIN, 0}, pollfd{wake[0], POLLIN, 0}};
      // The wake byte is never read: it only ends the poll, and `continue` leads back to the test
      // of `stopping`.
      if (::poll(fds.data(), fds.size(), 200) <= 0 || !(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(master, buffer.data(), buffer.size());
      if (n <= 0) continue;
      const base::ByteSpan chunk(buffer.data(), static_cast<size_t>(n));
      for (auto& frame : rns::iface::kiss_deframe(deframer, chunk)) {
        {
          // Released before take(), which may block on the host line or enter the simulator;
          // frames() stays callable meanwhile.
          std::lock_guard lock(mutex);
          frames.push_back({frame.command, frame.payload});
        }
        take(frame.command, frame.payload);
      }
      std::lock_guard lock(mutex);
      transcript.insert(transcript.end(), chunk.begin(), chunk.end());
      changed.notify_all();
    }
  }

  void take(uint8_t command, const ByteVec& p) {
    if (command == rns::iface::rnode_multi_cmd::kSelect && !p.empty()) {
      // Stays in force until the next select; before the first one, port 0 is chosen.
      selected = p[0];
      return;
    }
    if (multi_sim_radio_command(command)) {
      // With two ports, a radio frame sent after select 5 reaches no radio, yet frames() still
      // lists it.
      if (selected < radios.size()) sim.host_frame(radios[selected], command, p);
      return;
    }
    answer(command, p);
  }

  void answer(uint8_t command, const ByteVec& p) {
    switch (command) {
      case mcmd::kDetect:
        if (!p.empty() && p[0] == mcmd::kDetectRequest)
          write_host(multi_sim_frame(mcmd::kDetect, {mcmd::kDetectAnswer}));
        return;
      case mcmd::kFirmware:
        write_host(multi_sim_frame(mcmd::kFirmware, {1, 74}));
        return;
      case mcmd::kPlatform:
        write_host(multi_sim_frame(mcmd::kPlatform, {0x80}));
        return;
      case mcmd::kMcu:
        write_host(multi_sim_frame(mcmd::kMcu, {0x81}));
        return;
      case rns::iface::rnode_multi_cmd::kRadioList:
        // One frame per port: two ports give {0, 0x11} and {1, 0x11}.
        for (uint8_t port = 0; port < radios.size(); ++port)
          write_host(multi_sim_frame(rns::iface::rnode_multi_cmd::kRadioList, {port, kMultiSimRadioType}));
        return;
      default:
        return;
    }
  }
};

RNodeMultiSimulator::RNodeMultiSimulator(RNodeSimulator& sim, uint8_t ports)
    : impl_(std::make_unique<Impl>(sim, ports)) {}
RNodeMultiSimulator::~RNodeMultiSimulator() = default;

std::string RNodeMultiSimulator::pty_path() const { return impl_->path; }

// Throws std::out_of_range for a port the device does not have.
size_t RNodeMultiSimulator::radio(uint8_t vport) const { return impl_->radios.at(vport); }

std::vector<SimFrame> RNodeMultiSimulator::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

base::ByteVec RNodeMultiSimulator::transcript() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->transcript;
}

// A frame counts once it is recorded, which is before take() acts on it, so its answer or its
// effect on a radio may still be on the way.
bool RNodeMultiSimulator::wait_for_frames(size_t count) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->frames.size() >= count; });
}

void RNodeMultiSimulator::reset() {
  using rns::iface::rnode_multi_cmd::kReset;
  using rns::iface::rnode_multi_cmd::kResetArgument;
  // Only the host is told: the selected port and the radios keep their state.
  impl_->write_host(multi_sim_frame(kReset, {kResetArgument}));
}

void RNodeMultiSimulator::inject(const base::ByteVec& bytes) { impl_->write_host(bytes); }

}  // namespace rns::harness
