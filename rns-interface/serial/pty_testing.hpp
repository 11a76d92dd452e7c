#pragma once
// Pseudo-terminals for tests: the test holds the master end, the code under test opens the
// slave path as if it were a serial device. Closing the master unplugs that device.

#include "rns-interface/serial/termios.hpp"
#include "rns-interface/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rns::iface::testing {

struct TestPty {
  UniqueFd master;
  std::string path;  // the slave device
};

// A fresh pseudo-terminal whose master is non-blocking; nothing when none can be had.
inline std::optional<TestPty> open_test_pty() {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::nullopt;
  std::array<char, 128> name{};
  if (::ptsname_r(master.get(), name.data(), name.size()) != 0) return std::nullopt;
  return TestPty{std::move(master), name.data()};
}

// Reads from the master until `count` bytes came or `limit` of real time passed.
inline std::vector<uint8_t> read_master(int master, size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<uint8_t, 4096> buffer{};
  while (got.size() < count) {
    const ssize_t n = ::read(master, buffer.data(), std::min(buffer.size(), count - got.size()));
    if (n > 0) {
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{.fd = master, .events = POLLIN, .revents = 0};
    ::poll(&entry, 1, static_cast<int>(left.count()));
  }
  return got;
}

// Writes all of `bytes` to the master; false when the pty refused them.
inline bool write_master(int master, const std::vector<uint8_t>& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(master, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd entry{.fd = master, .events = POLLOUT, .revents = 0};
    if (::poll(&entry, 1, 10000) <= 0) return false;
  }
  return true;
}

}  // namespace rns::iface::testing
