#pragma once
// A loopback TCP listener for a client interface that must come and go: it accepts every
// connection, reads and drops what comes, and closes each one a while after it came. Free of
// GoogleTest, so that the benchmarks use it too.
//
//   FlappingListener lan(std::chrono::milliseconds(1500));
//   // a TCP client interface to 127.0.0.1:lan.port() is online 1.5 s, then waits its back-off

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace corvanta::harness {

// Closes each accepted connection `hold` after it came.
class FlappingListener {
 public:
  explicit FlappingListener(std::chrono::milliseconds hold) : hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("flapping listener not bound");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FlappingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FlappingListener(const FlappingListener&) = delete;
  FlappingListener& operator=(const FlappingListener&) = delete;

  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    std::vector<std::pair<int, Clock::time_point>> open;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& [fd, since] : open) fds.push_back({fd, POLLIN, 0});
      (void)::poll(fds.data(), fds.size(), 50);
      if (fds[0].revents & POLLIN) {
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
          open.emplace_back(peer, Clock::now());
          ++accepted_;
        }
      }
      char sink[4096];
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) (void)::read(fds[i].fd, sink, sizeof(sink));
      }
      std::erase_if(open, [&](const auto& entry) {
        if (Clock::now() - entry.second < hold_) return false;
        ::close(entry.first);
        return true;
      });
    }
    for (const auto& [fd, since] : open) ::close(fd);
  }

  std::chrono::milliseconds hold_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

}  // namespace corvanta::harness
