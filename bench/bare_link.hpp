#pragma once
// The bare cost of a trip through a hub, for benchmarks to set their figures against: A and B
// joined over two loopback TCP hops by a relay thread that copies bytes both ways, as a hub
// forwards them, with each packet token-encrypted and decrypted at its ends.
//
//   bench::BareLink link;
//   if (link.ok()) link.round_trip(packet);  // there, decrypted, answered, back, decrypted

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"

namespace bench {

inline void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A connected loopback TCP pair: {connecting end, accepted end}; -1s when one step fails.
inline std::pair<int, int> tcp_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return {-1, -1};
  }
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (client >= 0) ::close(client);
    ::close(listener);
    return {-1, -1};
  }
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (accepted < 0) {
    ::close(client);
    return {-1, -1};
  }
  no_delay(client);
  no_delay(accepted);
  return {client, accepted};
}

inline bool write_all(int fd, const uint8_t* data, size_t size, int flags = 0) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool read_all(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A frame is its length (4 bytes, big-endian) and its bytes; the length held back (MSG_MORE)
// to leave in one segment with them.
inline bool write_frame(int fd, base::ByteSpan frame) {
  const uint32_t size = htonl(static_cast<uint32_t>(frame.size()));
  return write_all(fd, reinterpret_cast<const uint8_t*>(&size), sizeof(size), MSG_MORE) &&
         write_all(fd, frame.data(), frame.size());
}

inline std::optional<base::ByteVec> read_frame(int fd) {
  uint32_t size = 0;
  if (!read_all(fd, reinterpret_cast<uint8_t*>(&size), sizeof(size))) return std::nullopt;
  base::ByteVec frame(ntohl(size));
  if (!read_all(fd, frame.data(), frame.size())) return std::nullopt;
  return frame;
}

// A and B joined through a relay thread that copies bytes both ways, as a hub forwards them; B
// decrypts each frame and answers with its first bytes, encrypted.
class BareLink {
 public:
  // B answers with at most this many bytes of what it got.
  static constexpr size_t kAnswerSize = 100;

  BareLink() : key_(rns::crypto::random_bytes(64)) {
    auto [a, relay_a] = tcp_pair();
    auto [relay_b, b] = tcp_pair();
    a_ = a;
    relay_a_ = relay_a;
    relay_b_ = relay_b;
    b_ = b;
    if (ok()) {
      relay_ = std::thread([this] { relay(); });
      echo_ = std::thread([this] { echo(); });
    }
  }
  ~BareLink() {
    // A's end closing ends the relay, whose closing of B's side ends the echo.
    if (a_ >= 0) ::shutdown(a_, SHUT_RDWR);
    if (relay_.joinable()) relay_.join();
    if (echo_.joinable()) echo_.join();
    for (int fd : {a_, relay_a_, relay_b_, b_})
      if (fd >= 0) ::close(fd);
  }
  BareLink(const BareLink&) = delete;
  BareLink& operator=(const BareLink&) = delete;

  bool ok() const { return a_ >= 0 && relay_a_ >= 0 && relay_b_ >= 0 && b_ >= 0; }

  // One packet there and its answer back, both decrypted; false when a step failed.
  bool round_trip(base::ByteSpan plaintext) {
    auto token = rns::crypto::token_encrypt(plaintext, key_);
    if (!token || !write_frame(a_, *token)) return false;
    auto answer = read_frame(a_);
    if (!answer) return false;
    auto opened = rns::crypto::token_decrypt(*answer, key_);
    return opened && opened->size() == std::min(plaintext.size(), kAnswerSize);
  }

 private:
  void relay() {
    std::vector<uint8_t> buffer(1 << 16);
    pollfd fds[2] = {{relay_a_, POLLIN, 0}, {relay_b_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t n = ::recv(fds[side].fd, buffer.data(), buffer.size(), 0);
        open = n > 0 && write_all(fds[1 - side].fd, buffer.data(), static_cast<size_t>(n));
      }
      if (!open) break;
    }
    ::shutdown(relay_b_, SHUT_RDWR);
  }

  void echo() {
    while (auto frame = read_frame(b_)) {
      auto opened = rns::crypto::token_decrypt(*frame, key_);
      if (!opened) break;
      const size_t keep = std::min(opened->size(), kAnswerSize);
      auto answer = rns::crypto::token_encrypt(base::ByteSpan(*opened).first(keep), key_);
      if (!answer || !write_frame(b_, *answer)) break;
    }
  }

  base::ByteVec key_;
  int a_ = -1, relay_a_ = -1, relay_b_ = -1, b_ = -1;
  std::thread relay_;
  std::thread echo_;
};

}  // namespace bench
