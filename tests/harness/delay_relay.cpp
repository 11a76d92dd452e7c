#include "tests/harness/delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

#include "tests/harness/loopback_address.hpp"

namespace corvanta::harness {
namespace {

using rns::harness::connect_loopback;
using rns::harness::loopback_address;

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

DelayRelay::DelayRelay(DelayRelayOptions options) : options_(options), spell_rng_(options.seed ^ 0x5eed) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("delay relay: no listening socket");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  acceptor_.join();
  for (auto& pump : pumps_) pump.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

void DelayRelay::accept_loop() {
  uint64_t connection = 0;
  while (!stop_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int upstream = connect_loopback(options_.upstream_port);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    const int one = 1;
    (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(mutex_);
    if (stop_) {
      ::close(client);
      ::close(upstream);
      return;
    }
    fds_.push_back(client);
    fds_.push_back(upstream);
    const uint64_t seed = options_.seed * 1'000'003 + 2 * connection++;
    pumps_.emplace_back([this, client, upstream, seed] { pump(client, upstream, seed); });
    pumps_.emplace_back([this, client, upstream, seed] { pump(upstream, client, seed + 1); });
  }
}

bool DelayRelay::hold(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, delay, [this] { return stop_.load(); });
}

bool DelayRelay::slow_now() {
  if (!options_.slow_for) return true;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  while (now >= spell_end_) {
    if (spell_end_ == std::chrono::steady_clock::time_point{}) {
      spell_end_ = now;
      spell_slow_ = false;  // the first spell is a slow one
    }
    spell_slow_ = !spell_slow_;
    const auto [low, high] = spell_slow_ ? *options_.slow_for : options_.clear_for;
    std::uniform_int_distribution<int64_t> length(std::chrono::milliseconds(low).count(),
                                                  std::chrono::milliseconds(high).count());
    spell_end_ += std::chrono::milliseconds(length(spell_rng_));
  }
  return spell_slow_;
}

void DelayRelay::pump(int from, int to, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> delay(options_.min_delay.count(), options_.max_delay.count());
  std::vector<uint8_t> chunk(64 * 1024);
  while (!stop_) {
    pollfd waiting{from, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 50);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ready < 0 ? -1 : ::recv(from, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto held = std::chrono::milliseconds(delay(rng));
    if (slow_now() && !hold(held)) break;
    if (!write_all(to, chunk.data(), static_cast<size_t>(n))) break;
    ++chunks_;
  }
  // Either side gone: the other learns it as it would from the link.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace corvanta::harness
