/*
 * Relays TCP connections on loopback to an upstream port, one client at a time, and can drop,
 * slow, delay or stall the HDLC frames it carries. The acceptor thread joins a client to a new
 * upstream connection and runs one pump per direction. A pump decodes frames, decides on loss,
 * waits in pace() and then writes through carry(), directly or by way of a DelayLine. One mutex
 * guards the counts, the loss rate, the stall and the joined sockets, and its condition variable
 * wakes the waiters when these change.
 */
#include "tests/harness/lossy_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/bytes.hpp"
#include "rns-interface/hdlc.hpp"
#include "tests/harness/loopback_address.hpp"

namespace rns::harness {
namespace {

constexpr int kRelayPollMs = 50;
constexpr size_t kRelayReadSize = 65536;

// False when the peer is gone or the relay stops while the peer does not read.
bool relay_write_all(int fd, base::ByteSpan bytes, const std::atomic<bool>& stop) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (stop.load()) return false;
    // The send does not block, so a peer that stops reading cannot hide a stop request: the poll
    // below ends after at most 50 ms and the flag is read again. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kRelayPollMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A draw in [0, 1) that is the same on every platform for one seed.
double relay_draw(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

}  // namespace

LossyRelay::LossyRelay(LossyRelayOptions options) : options_(options), loss_(options.loss) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("lossy relay: cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, when the socket is listening and the port is known.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LossyRelay::~LossyRelay() {
  stop_ = true;
  {
    // Taking the mutex closes the gap in which pace() has read the stop flag but is not yet
    // waiting, where the wake-up would be lost.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  acceptor_.join();
  ::close(listen_fd_);
}

RelayCounts LossyRelay::counts(RelayDirection direction) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<size_t>(direction)];
}

// Replaces a stall already under way, even with a shorter one. With drop set, frames read during
// the stall are discarded; without it they wait in pace() until it ends.
void LossyRelay::stall(std::chrono::milliseconds duration, bool drop) {
  std::lock_guard lock(mutex_);
  stall_until_ = Clock::now() + duration;
  stall_drops_ = drop;
  changed_.notify_all();
}

void LossyRelay::cut() {
  std::lock_guard lock(mutex_);
  // The sockets are shut down but not closed, since accept_loop() owns them and closes them once
  // both pumps have ended. The relay then goes on to accept the next client.
  for (const int fd : joined_) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
}

void LossyRelay::set_loss(double loss) {
  std::lock_guard lock(mutex_);
  loss_ = loss;
}

void LossyRelay::resume() {
  std::lock_guard lock(mutex_);
  stall_until_ = Clock::now();
  stall_drops_ = false;
  changed_.notify_all();
}

bool LossyRelay::wait_until(const std::function<bool(const RelayCounts&, const RelayCounts&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is called with the mutex held, so it must use the counts it is given; calling
  // counts() from it would deadlock.
  return changed_.wait_for(lock, limit, [&] { return done(counts_[0], counts_[1]); });
}

// Holds frames for the configured latency and writes them from its own thread, so the pump can go
// on reading. With a latency of 100 ms, frames pushed at 0 and 10 ms become due at 100 and 110 ms.
// The latency is the same for each frame, so the front of the queue is the earliest due.
class LossyRelay::DelayLine {
 public:
  DelayLine(LossyRelay& relay, int to, RelayDirection direction)
      : relay_(relay), to_(to), direction_(direction), writer_([this] { run(); }) {}
  // The pump shuts both sockets down before its delay line is destroyed. A write stuck on a peer
  // that does not read then fails, and the join can finish.
  ~DelayLine() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    writer_.join();
  }
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  // False once a write has failed.
  bool push(base::ByteVec frame, base::ByteVec framed) {
    std::lock_guard lock(mutex_);
    if (broken_) return false;
    line_.push_back({Clock::now() + relay_.options_.latency, std::move(frame), std::move(framed)});
    ready_.notify_all();
    return true;
  }

 private:
  struct Frame {
    Clock::time_point due;
    base::ByteVec frame;
    base::ByteVec framed;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (!broken_) {
      ready_.wait(lock, [&] { return closing_ || !line_.empty(); });
      // An empty line here means the wait ended because of closing.
      if (line_.empty()) return;
      const Clock::time_point due = line_.front().due;
      // Frames still on the line when the relay closes are lost with it.
      if (ready_.wait_until(lock, due, [&] { return closing_; })) return;
      Frame next = std::move(line_.front());
      line_.pop_front();
      // The lock is released for the write, which may take long, so that push() is not held up
      // meanwhile.
      lock.unlock();
      const bool carried = relay_.carry(to_, direction_, next.frame, next.framed);
      lock.lock();
      // After a failed write the next push() returns false, and that ends the pump.
      broken_ = !carried;
    }
  }

  LossyRelay& relay_;
  const int to_;
  const RelayDirection direction_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Frame> line_;  // guarded by mutex_
  bool closing_ = false;    // guarded by mutex_
  bool broken_ = false;     // guarded by mutex_
  // Declared last, so the members its thread uses are constructed before it starts.
  std::thread writer_;
};

bool LossyRelay::carry(int to, RelayDirection direction, base::ByteSpan frame, const base::ByteVec& framed) {
  if (!relay_write_all(to, framed, stop_)) return false;
  // Called without the mutex and from the threads of both directions, so the callback must cope
  // with overlapping calls.
  if (options_.watch) options_.watch(direction, frame, framed.size(), true);
  std::lock_guard lock(mutex_);
  auto& counts = counts_[static_cast<size_t>(direction)];
  counts.bytes += framed.size();
  counts.frames += 1;
  changed_.notify_all();
  return true;
}

// One client at a time: its connection is joined to a fresh upstream connection until either
// side closes.
void LossyRelay::accept_loop() {
  while (!stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kRelayPollMs) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Further clients wait in the listen queue while this one is served. If the upstream cannot be
    // reached, this client is closed and the loop carries on.
    const int server = connect_loopback(options_.upstream_port);
    if (server < 0) {
      ::close(client);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      joined_[0] = client;
      joined_[1] = server;
    }
    std::thread up([&] { pump(client, server, RelayDirection::Up); });
    pump(server, client, RelayDirection::Down);
    up.join();
    {
      // Cleared before the sockets are closed, so cut() cannot shut down a descriptor number that
      // has since been reused.
      std::lock_guard lock(mutex_);
      joined_[0] = joined_[1] = -1;
    }
    ::close(client);
    ::close(server);
  }
}

void LossyRelay::pump(int from, int to, RelayDirection direction) {
  const auto index = static_cast<uint64_t>(direction);
  // Gives each direction its own sequence: seed 7 yields 14 for index 0 and 15 for index 1. A new
  // connection starts the same sequence again.
  std::mt19937_64 rng(options_.seed * 2 + index);
  // Lives as long as the connection, so a frame split over several reads is put together here.
  rns::iface::HdlcDecoder decoder;
  std::vector<base::ByteVec> frames;
  std::vector<uint8_t> chunk(kRelayReadSize);
  std::optional<DelayLine> delayed;
  if (options_.latency.count() > 0) delayed.emplace(*this, to, direction);
  while (!stopping()) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, kRelayPollMs) <= 0) continue;
    const ssize_t n = ::recv(from, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    frames.clear();
    rns::iface::hdlc_deframe_into(decoder, base::ByteSpan(chunk.data(), static_cast<size_t>(n)), frames);
    bool carrying = true;
    for (const auto& frame : frames) {
      // Drawn for each frame even when a stall drops it, so the loss pattern follows the frame's
      // position and not the timing. With a loss of 0.25, a draw of 0.2 loses the frame and 0.25
      // lets it through.
      const double draw = relay_draw(rng);
      bool lost = false;
      bool stalled_drop = false;
      {
        std::lock_guard lock(mutex_);
        lost = draw < loss_;
        stalled_drop = stall_drops_ && Clock::now() < stall_until_;
      }
      const base::ByteVec framed = rns::iface::hdlc_frame(frame);
      if (lost || stalled_drop) {
        // Watched before counted: whoever waits for the count finds the frame watched.
        if (options_.watch) options_.watch(direction, frame, framed.size(), false);
        std::lock_guard lock(mutex_);
        ++counts_[index].dropped;
        changed_.notify_all();
        continue;
      }
      // Pacing comes before the delay, and while it waits nothing more is read from the sender.
      carrying = pace(direction, framed.size()) &&
                 (delayed ? delayed->push(frame, framed) : carry(to, direction, frame, framed));
      if (!carrying) break;
    }
    if (!carrying) break;
  }
  // The other direction ends with this one.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

bool LossyRelay::pace(RelayDirection direction, size_t size) {
  const auto index = static_cast<size_t>(direction);
  const double rate = direction == RelayDirection::Up ? options_.up_rate : options_.down_rate;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping()) return false;
    const Clock::time_point now = Clock::now();
    // Checked before the rate, so a stall also holds a direction that has no rate limit.
    if (now < stall_until_) {
      changed_.wait_until(lock, stall_until_);
      continue;
    }
    if (rate <= 0) return true;
    const auto airtime = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(size) / rate));
    // At 1000 bytes per second a 100-byte frame takes 0.1 s. If the line is busy until 0.05 s, a
    // frame arriving at 0 leaves at 0.15 s.
    const Clock::time_point leaves = std::max(now, line_free_[index]) + airtime;
    // A stall that begins while this frame is on the line holds it as well.
    if (changed_.wait_until(lock, leaves, [&] { return stopping() || Clock::now() < stall_until_; })) {
      if (stopping()) return false;
      continue;
    }
    // Stored only once the airtime has passed in full. A frame interrupted by a stall starts its
    // airtime again afterwards.
    line_free_[index] = leaves;
    return true;
  }
}

}  // namespace rns::harness
