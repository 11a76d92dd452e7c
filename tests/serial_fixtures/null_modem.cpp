#include "tests/serial_fixtures/null_modem.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace rns::serial_fixtures {

namespace {

struct ModemEnd {
  int master = -1;
  std::string path;
  std::vector<uint8_t> outbound;  // read from this side, not yet written to the other
  std::atomic<uint64_t> carried{0};
  bool device_open = false;  // a program has the device open

  void close_all() {
    if (master >= 0) ::close(master);
    master = -1;
    device_open = false;
    outbound.clear();
  }
};

void open_end(ModemEnd& end) {
  end.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (end.master < 0 || ::grantpt(end.master) != 0 || ::unlockpt(end.master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  std::array<char, 128> name{};
  if (::ptsname_r(end.master, name.data(), name.size()) != 0) throw std::runtime_error("no pseudo-terminal name");
  end.path = name.data();
  // Raw until the program on this side sets its own line: no echo, no translation. The setting
  // outlives this open; closing again leaves the master hung up until a program opens the device.
  const int slave = ::open(end.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave < 0) throw std::runtime_error("cannot open " + end.path);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  ::close(slave);
}

// Whether a program has the device of this master open: until then the master reads as hung up.
bool device_is_open(int master) {
  pollfd entry{.fd = master, .events = 0, .revents = 0};
  return ::poll(&entry, 1, 0) >= 0 && !(entry.revents & POLLHUP);
}

}  // namespace

struct NullModem::Impl {
  std::array<ModemEnd, 2> ends;
  int wake[2] = {-1, -1};  // commands to the copier: 'a', 'b' unplug, 'q' quit
  std::mutex mu;
  std::condition_variable cv;
  std::array<bool, 2> unplugged{};
  std::thread copier;

  void run();
  bool handle_command();
  void pump(size_t from);
};

bool NullModem::Impl::handle_command() {
  char command = 0;
  if (::read(wake[0], &command, 1) != 1) return true;
  if (command == 'q') return false;
  const size_t side = command == 'a' ? 0 : 1;
  ends[side].close_all();
  {
    std::lock_guard lock(mu);
    unplugged[side] = true;
  }
  cv.notify_all();
  return true;
}

// Moves what `from` has written towards the other side, as much as the other side takes now.
void NullModem::Impl::pump(size_t from) {
  ModemEnd& src = ends[from];
  ModemEnd& dst = ends[1 - from];
  if (src.master < 0) return;
  if (src.outbound.empty()) {
    std::array<uint8_t, 4096> buffer{};
    const ssize_t n = ::read(src.master, buffer.data(), buffer.size());
    if (n > 0) src.outbound.assign(buffer.begin(), buffer.begin() + n);
  }
  // Asked afresh: the other end may have been opened since the loop last looked, and bytes
  // written after that open must reach it.
  if (!dst.device_open) dst.device_open = dst.master >= 0 && device_is_open(dst.master);
  if (!dst.device_open) {
    src.outbound.clear();  // nobody listens on the other end: as on a cable, the bytes are lost
    return;
  }
  if (src.outbound.empty()) return;
  const ssize_t n = ::write(dst.master, src.outbound.data(), src.outbound.size());
  if (n <= 0) return;
  src.carried += uint64_t(n);
  src.outbound.erase(src.outbound.begin(), src.outbound.begin() + n);
}

void NullModem::Impl::run() {
  for (;;) {
    for (auto& end : ends) end.device_open = end.master >= 0 && device_is_open(end.master);
    for (size_t side = 0; side < 2; ++side)
      if (!ends[1 - side].device_open) ends[side].outbound.clear();
    std::array<pollfd, 3> fds{};
    fds[0] = {wake[0], POLLIN, 0};
    bool waiting_for_a_program = false;
    for (size_t side = 0; side < 2; ++side) {
      const ModemEnd& src = ends[side];
      const ModemEnd& dst = ends[1 - side];
      // A hung-up master is always ready: look at it again shortly instead of polling it.
      waiting_for_a_program |= src.master >= 0 && !src.device_open;
      // Read a side only when the last bytes read from it have been passed on.
      if (src.outbound.empty())
        fds[1 + side] = {src.device_open ? src.master : -1, POLLIN, 0};
      else
        fds[1 + side] = {dst.device_open ? dst.master : -1, POLLOUT, 0};
    }
    if (::poll(fds.data(), fds.size(), waiting_for_a_program ? 10 : -1) < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) && !handle_command()) return;
    for (size_t side = 0; side < 2; ++side)
      if (fds[1 + side].revents) pump(side);
  }
}

NullModem::NullModem() : impl_(std::make_unique<Impl>()) {
  for (auto& end : impl_->ends) open_end(end);
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  impl_->copier = std::thread([impl = impl_.get()] { impl->run(); });
}

NullModem::~NullModem() {
  const char quit = 'q';
  (void)!::write(impl_->wake[1], &quit, 1);
  impl_->copier.join();
  for (auto& end : impl_->ends) end.close_all();
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

const std::string& NullModem::path(Side side) const { return impl_->ends[size_t(side)].path; }

void NullModem::unplug(Side side) {
  const char command = side == Side::A ? 'a' : 'b';
  (void)!::write(impl_->wake[1], &command, 1);
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->unplugged[size_t(side)]; });
}

uint64_t NullModem::carried(Side from) const { return impl_->ends[size_t(from)].carried.load(); }

}  // namespace rns::serial_fixtures
