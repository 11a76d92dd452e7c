/*
 * Drives the lossy relay over real loopback TCP and checks what reaches the far side against the
 * relay's own counters. Test frames carry their index, so a receiver can tell which ones arrived,
 * in which order and whether they are intact. The tests send on one end of a joined pair, wait for
 * the counters or read the other end, then compare. Relay work runs alongside the test, so a
 * counter is waited for before it decides what happens next, and waits have a generous limit.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.hpp"
#include "rns-interface/hdlc.hpp"
#include "tests/harness/loopback_address.hpp"
#include "tests/harness/lossy_relay.hpp"

namespace rns::harness {
namespace {

using namespace std::chrono_literals;

// A loopback server with one accepted client, and that client joined through a relay.
struct RelayedPair {
  // The listener takes port 0, so the kernel picks a free one, and the relay can be built only
  // after getsockname has told which. The client then connects to the relay's port, and accept
  // blocks until the relay's upstream connection comes in.
  explicit RelayedPair(LossyRelayOptions options) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_address(0);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    options.upstream_port = ntohs(a.sin_port);
    relay.emplace(options);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in r = loopback_address(relay->port());
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&r), sizeof(r)), 0);
    server = ::accept(listener, nullptr, nullptr);
  }
  // The two data sockets are closed before the relay is destroyed, so it sees both connections end
  // first.
  ~RelayedPair() {
    ::close(client);
    ::close(server);
    relay.reset();
    ::close(listener);
  }

  static void send_frame(int fd, base::ByteSpan payload) {
    const base::ByteVec framed = rns::iface::hdlc_frame(payload);
    // MSG_NOSIGNAL turns a write to a closed connection into an error that the assertion reports,
    // instead of a SIGPIPE that would kill the test program.
    ASSERT_EQ(::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL), static_cast<ssize_t>(framed.size()));
  }

  // The frames read from `fd` until `count` arrived or `limit` passed.
  static std::vector<base::ByteVec> read_frames(int fd, size_t count, std::chrono::milliseconds limit) {
    // One decoder serves the whole call because a frame can be split over two reads. Bytes it
    // still holds at return are lost to the next call, and one chunk may complete more frames than
    // `count`.
    rns::iface::HdlcDecoder decoder;
    std::vector<base::ByteVec> frames;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint8_t chunk[4096];
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Short waits of 50 ms let the loop look at the deadline again when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      rns::iface::hdlc_deframe_into(decoder, base::ByteSpan(chunk, static_cast<size_t>(n)), frames);
    }
    return frames;
  }

  std::optional<LossyRelay> relay;
  int listener = -1;
  int client = -1;
  int server = -1;
};

// Payload i: its index, then bytes that need escaping, padded to `size`.
base::ByteVec numbered(uint16_t i, size_t size = 64) {
  // Index 300 gives 0x01, 0x2C, then the HDLC flag 0x7E and escape 0x7D, then 0x2C up to `size`.
  // The low byte is also the fill, so index 126 or 125 makes a frame that is escaped nearly
  // throughout.
  base::ByteVec p{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0x7E, 0x7D};
  p.resize(size, static_cast<uint8_t>(i));
  return p;
}

uint16_t number_of(const base::ByteVec& frame) { return static_cast<uint16_t>(frame[0] << 8 | frame[1]); }

TEST(LossyRelayTest, CarriesFramesExactlyBothWaysAndCountsThem) {
  RelayedPair pair(LossyRelayOptions{});
  for (uint16_t i = 0; i < 20; ++i) RelayedPair::send_frame(pair.client, numbered(i));
  // Downward frames have other indices and another size, so frames crossing over between
  // directions would fail the comparisons.
  for (uint16_t i = 100; i < 105; ++i) RelayedPair::send_frame(pair.server, numbered(i, 500));

  const auto up = RelayedPair::read_frames(pair.server, 20, 20s);
  const auto down = RelayedPair::read_frames(pair.client, 5, 20s);
  ASSERT_EQ(up.size(), 20u);
  ASSERT_EQ(down.size(), 5u);
  for (uint16_t i = 0; i < 20; ++i) EXPECT_EQ(up[i], numbered(i));
  for (uint16_t i = 0; i < 5; ++i) EXPECT_EQ(down[i], numbered(100 + i, 500));
  ASSERT_TRUE(pair.relay->wait_until([](const RelayCounts& u, const RelayCounts& d) { return u.frames == 20 && d.frames == 5; },
                                     20s));
  const RelayCounts u = pair.relay->counts(RelayDirection::Up);
  const RelayCounts d = pair.relay->counts(RelayDirection::Down);
  // Framed bytes are counted, delimiters and escapes included. One frame can stand for all 20
  // because no index from 0 to 19 has a fill byte that needs escaping; the same holds for 100 to
  // 104.
  EXPECT_EQ(u.bytes, 20 * rns::iface::hdlc_frame(numbered(0)).size());
  EXPECT_EQ(d.bytes, 5 * rns::iface::hdlc_frame(numbered(100, 500)).size());
  EXPECT_EQ(u.dropped + d.dropped, 0u);
}

// The frames that get through are the same for one seed, and another seed picks others; the
// watch sees every frame once, with its fate.
TEST(LossyRelayTest, DropsWholeFramesAsItsSeedDecides) {
  constexpr uint16_t kFrames = 200;
  auto survivors = [&](uint64_t seed) {
    // The watch may be called from the relay's own thread, so what it records is shared with the
    // test under this lock.
    std::mutex mutex;
    std::set<uint16_t> watched_carried;
    size_t watched = 0;
    const RelayWatch watch = [&](RelayDirection direction, base::ByteSpan frame, size_t framed_size, bool carried) {
      const base::ByteVec bytes(frame.begin(), frame.end());
      EXPECT_EQ(direction, RelayDirection::Up);
      EXPECT_EQ(bytes, numbered(number_of(bytes)));
      EXPECT_EQ(framed_size, rns::iface::hdlc_frame(frame).size());
      std::lock_guard lock(mutex);
      ++watched;
      if (carried) watched_carried.insert(number_of(bytes));
    };
    // Declared after the mutex and the records that the watch refers to, so the relay is destroyed
    // before them.
    RelayedPair pair({.loss = 0.3, .seed = seed, .watch = watch});
    for (uint16_t i = 0; i < kFrames; ++i) RelayedPair::send_frame(pair.client, numbered(i));
    // Once carried and dropped frames add up to 200, no fate is open, and u.frames is the exact
    // number to read from the server.
    EXPECT_TRUE(pair.relay->wait_until(
        [&](const RelayCounts& u, const RelayCounts&) { return u.frames + u.dropped == kFrames; }, 20s));
    const RelayCounts u = pair.relay->counts(RelayDirection::Up);
    std::set<uint16_t> got;
    for (const auto& f : RelayedPair::read_frames(pair.server, u.frames, 20s)) {
      EXPECT_EQ(f, numbered(number_of(f)));
      got.insert(number_of(f));
    }
    // A set drops repeats, so equal sizes show that no frame arrived twice.
    EXPECT_EQ(got.size(), u.frames);
    std::lock_guard lock(mutex);
    EXPECT_EQ(watched, size_t{kFrames});
    EXPECT_EQ(watched_carried, got);
    return got;
  };
  const auto first = survivors(7);
  EXPECT_EQ(survivors(7), first);
  EXPECT_NE(survivors(8), first);
  // About 30 % lost: far from none and far from all.
  EXPECT_GT(first.size(), kFrames / 2u);
  // With 200 frames the bounds are 100 and 180, around an expected 140.
  EXPECT_LT(first.size(), kFrames * 9u / 10u);
}

// A paced direction takes at least its bytes over its rate; the other stays unpaced.
TEST(LossyRelayTest, PacesEachDirectionToItsRate) {
  constexpr double kRate = 20000;
  RelayedPair pair({.up_rate = kRate});
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t i = 0; i < 10; ++i) RelayedPair::send_frame(pair.client, numbered(i, 500));
  ASSERT_EQ(RelayedPair::read_frames(pair.server, 10, 20s).size(), 10u);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(pair.relay->counts(RelayDirection::Up).bytes);
  // Ten payloads of 500 bytes at 20000 bytes a second need at least 0.25 s, and framing adds a
  // little. With a lower bound alone, a slow machine can't fail the test; the 0.99 leaves room for
  // rounding.
  EXPECT_GE(took, 0.99 * bytes / kRate);
}

TEST(LossyRelayTest, StallHoldsOrDropsFramesUntilItEnds) {
  RelayedPair pair(LossyRelayOptions{});
  // Dropping: what comes during the stall is lost, what comes after it passes.
  pair.relay->stall(60s, true);
  for (uint16_t i = 0; i < 3; ++i) RelayedPair::send_frame(pair.client, numbered(i));
  // The three drops must be counted before resume(), or frames still on their way would pass after
  // the stall.
  ASSERT_TRUE(pair.relay->wait_until([](const RelayCounts& u, const RelayCounts&) { return u.dropped == 3; }, 20s));
  pair.relay->resume();
  RelayedPair::send_frame(pair.client, numbered(3));
  auto frames = RelayedPair::read_frames(pair.server, 1, 20s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(number_of(frames[0]), 3);

  // Holding: nothing passes before the stall ends, then everything does.
  const auto start = std::chrono::steady_clock::now();
  pair.relay->stall(300ms);
  // Sent from the server this time, so the stall is seen to cover the downward direction too. The
  // clock was started before stall(), so the measured time includes the whole 300 ms.
  RelayedPair::send_frame(pair.server, numbered(4));
  frames = RelayedPair::read_frames(pair.client, 1, 20s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(pair.relay->counts(RelayDirection::Down).dropped, 0u);
}

}  // namespace
}  // namespace rns::harness
