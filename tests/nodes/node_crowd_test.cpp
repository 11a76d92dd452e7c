// A public hub's slots under a crowd: a corvanta-node with transport on and one TCP server at
// its defaults, one hostile host (one loopback address) holding hundreds of connections that
// never read or never send, and then hundreds of real clients from ten loopback addresses of
// their own, each with an identity of its own announcing once. Every real client gets in, its
// announce reaches another client through the hub, and a path request for it is answered.
// The hostile host keeps only its share of the slots.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/open_file_limit.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/listener_slots.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/flood_sessions.hpp"
#include "tests/harness/loopback_address.hpp"
#include "tests/harness/node_process.hpp"

namespace node_crowd_test {

using corvanta::harness::announce_now;
using corvanta::harness::free_port;
using corvanta::harness::kStandaloneTransportNode;
using corvanta::harness::NodeProcess;
using corvanta::harness::path_request_packet;
using corvanta::harness::tcp_server;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The crowd of the test: real clients, the hostile host's connections, and the hub's
// max_peers (absent: its default). By default the hostile host alone could take every one of
// 160 slots but for its share; the full size, 300 and 300 beside the default 4,096 slots, runs
// with CORVANTA_CROWD_FULL=1.
struct CrowdSize {
  size_t clients;
  size_t hostile;
  std::optional<size_t> max_peers;
};
CrowdSize crowd_size() {
  const char* full = std::getenv("CORVANTA_CROWD_FULL");
  if (full && std::string(full) == "1") return {300, 300, std::nullopt};
  return {60, 200, 160};
}

constexpr size_t kClientHosts = 10;  // each holds fewer connections than the least host share
constexpr const char* kHostileHost = "127.0.0.200";
constexpr auto kAnnounceSpacing = 40ms;
constexpr auto kRequestSpacing = 5ms;
constexpr auto kHeardLimit = 60s;

// A TCP connection to the hub on `port` from the loopback address `local`; -1 when refused.
// A small receive buffer makes a connection that never reads stop the hub's writes soon.
int connect_from(const std::string& local, uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, local.c_str(), &from.sin_addr);
  const sockaddr_in hub = rns::harness::loopback_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&hub), sizeof(hub)) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Many connections read by one thread: each frame goes to `on_frame` with the connection's
// index, and a connection whose stream ends is counted. Owns the descriptors.
class Connections {
 public:
  using FrameHandler = std::function<void(size_t connection, base::ByteSpan frame)>;

  explicit Connections(FrameHandler on_frame) : on_frame_(std::move(on_frame)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{.events = EPOLLIN, .data = {.u64 = UINT64_MAX}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    reader_ = std::thread([this] { read_all(); });
  }
  ~Connections() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
    reader_.join();
    for (int fd : fds_) ::close(fd);
    ::close(wake_);
    ::close(epoll_);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Adds a connected socket; `read` false leaves it unread for ever. Only from the test's thread.
  size_t add(int fd, bool read = true) {
    size_t index = 0;
    {
      const std::lock_guard lock(mutex_);
      index = fds_.size();
      fds_.push_back(fd);
      decoders_.emplace_back();
    }
    if (read) {
      epoll_event event{.events = EPOLLIN, .data = {.u64 = index}};
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    return index;
  }

  // Frames `packet` and writes it whole; false once the connection is gone.
  bool send(size_t connection, base::ByteSpan packet) const {
    const base::ByteVec framed = rns::iface::hdlc_frame(packet);
    for (size_t sent = 0; sent < framed.size();) {
      const ssize_t n = ::send(fds_[connection], framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  size_t size() const { return fds_.size(); }
  size_t ended() const { return ended_.load(); }

 private:
  void read_all() {
    std::vector<epoll_event> events(64);
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
      const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      for (int i = 0; i < ready; ++i) {
        const uint64_t index = events[static_cast<size_t>(i)].data.u64;
        if (index == UINT64_MAX) return;
        read_one(index, chunk);
      }
    }
  }

  void read_one(size_t index, std::vector<uint8_t>& chunk) {
    const int fd = fds_at(index);
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      ++ended_;
      return;
    }
    std::vector<base::ByteVec> frames;
    {
      const std::lock_guard lock(mutex_);
      frames = rns::iface::hdlc_deframe(decoders_[index], base::ByteSpan(chunk.data(), static_cast<size_t>(n)));
    }
    for (const auto& frame : frames) on_frame_(index, frame);
  }

  int fds_at(size_t index) {
    const std::lock_guard lock(mutex_);
    return fds_[index];
  }

  FrameHandler on_frame_;
  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  // Grown by the test's thread (which alone reads them unlocked), read by the reader.
  std::vector<int> fds_;                           // guarded by mutex_ against the reader
  std::vector<rns::iface::HdlcDecoder> decoders_;  // guarded by mutex_
  std::atomic<size_t> ended_{0};
  std::thread reader_;
};

// The real clients: client i owns destinations[i]. What each has received through the hub.
class Crowd {
 public:
  explicit Crowd(const std::vector<base::Hash16>& destinations) {
    for (size_t i = 0; i < destinations.size(); ++i) owner_.emplace(destinations[i], i);
    heard_by_other_.assign(destinations.size(), false);
    answered_.resize(destinations.size());
  }

  void on_frame(size_t client, base::ByteSpan frame) {
    auto parsed = rns::wire::parse_packet_header(frame);
    if (!parsed || parsed->header.packet_type != rns::wire::PacketType::ANNOUNCE) return;
    auto owner = owner_.find(parsed->header.dest_hash);
    if (owner == owner_.end()) return;
    const std::lock_guard lock(mutex_);
    if (owner->second != client && !heard_by_other_[owner->second]) {
      heard_by_other_[owner->second] = true;
      ++heard_;
    }
    if (parsed->header.context == rns::wire::PacketContext::PathResponse) answered_[client].insert(owner->second);
    changed_.notify_all();
  }

  // Waits until every client's announce has reached another client; how many have.
  size_t wait_heard(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return heard_ == heard_by_other_.size(); });
    return heard_;
  }

  // Waits until each client i has an answer about the destination of `asked[i]`; the clients
  // still without.
  std::vector<size_t> wait_answered(const std::vector<size_t>& asked, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    std::vector<size_t> missing;
    changed_.wait_until(lock, deadline, [&] {
      missing.clear();
      for (size_t i = 0; i < asked.size(); ++i)
        if (!answered_[i].contains(asked[i])) missing.push_back(i);
      return missing.empty();
    });
    return missing;
  }

 private:
  std::unordered_map<base::Hash16, size_t, base::ArrayHash> owner_;  // written before any frame
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> heard_by_other_;                 // guarded by mutex_
  size_t heard_ = 0;                                 // guarded by mutex_
  std::vector<std::unordered_set<size_t>> answered_;  // guarded by mutex_: owners answered about
};

TEST(NodeCrowdTest, EveryRealClientGetsInIsHeardAndReachableBesideAHostileHostsIdleConnections) {
  const CrowdSize size = crowd_size();
  const size_t clients = size.clients;
  const size_t hostile = size.hostile;
  // This process holds both crowds' sockets, and the hub raises its own limit as it starts.
  base::raise_open_file_limit();
  const auto files = base::open_file_limit();
  if (!files || files->soft < 2 * (clients + hostile) + 512) GTEST_SKIP() << "open file limit too low";

  const uint16_t port = free_port();
  std::string server = tcp_server("Hub", port);
  if (size.max_peers) server += "    max_peers = " + std::to_string(*size.max_peers) + "\n";
  NodeProcess hub(std::string(kStandaloneTransportNode), server);
  ASSERT_TRUE(hub.wait_for_line({"TCP server listening"})) << hub.log();

  // The hostile host first: half its connections never read, half read and never send.
  Connections idle([](size_t, base::ByteSpan) {});
  for (size_t i = 0; i < hostile; ++i) {
    const bool never_reads = i % 2 == 0;
    const int fd = connect_from(kHostileHost, port, never_reads ? 4096 : 0);
    ASSERT_GE(fd, 0) << hub.log();
    idle.add(fd, !never_reads);
  }
  // Each of its connections is accepted or refused before the real clients come.
  size_t accepted_hostile = 0;
  size_t refused_hostile = 0;
  const auto settled = Clock::now() + 30s;
  while (accepted_hostile + refused_hostile < hostile && Clock::now() < settled) {
    accepted_hostile = hub.count_lines({"accepted TCP connection", std::string("peer=") + kHostileHost + ":"});
    refused_hostile = hub.count_lines({"refusing connection: too many peers from one host", kHostileHost});
  }
  ASSERT_EQ(accepted_hostile + refused_hostile, hostile) << hub.log();

  // The real clients, each with an identity and a destination of its own.
  std::vector<rns::identity::Identity> identities;
  std::vector<rns::identity::Destination> destinations;
  std::vector<base::Hash16> hashes;
  identities.reserve(clients);
  destinations.reserve(clients);
  for (size_t i = 0; i < clients; ++i) {
    identities.push_back(rns::identity::identity_generate());
    destinations.push_back(rns::identity::Destination::create(identities.back(), "corvanta.crowd"));
    hashes.push_back(destinations.back().hash);
  }
  Crowd crowd(hashes);
  Connections real([&](size_t client, base::ByteSpan frame) { crowd.on_frame(client, frame); });
  for (size_t i = 0; i < clients; ++i) {
    const int fd = connect_from("127.0.0." + std::to_string(10 + i % kClientHosts), port);
    ASSERT_GE(fd, 0) << hub.log();
    real.add(fd);
  }
  const auto announced_from = Clock::now();
  for (size_t i = 0; i < clients; ++i) {
    ASSERT_TRUE(real.send(i, announce_now(destinations[i], identities[i]))) << "client " << i << "\n" << hub.log();
    hub.count_lines_now({});  // keeps the hub's output flowing
    std::this_thread::sleep_for(kAnnounceSpacing);  // paces the announces as a crowd's arrive
  }
  const size_t heard = crowd.wait_heard(Clock::now() + kHeardLimit);
  const auto heard_after = Clock::now() - announced_from;
  EXPECT_EQ(heard, clients) << "announces heard by another client\n" << hub.log();

  // Each client asks for another's path, from another host.
  std::vector<size_t> asked(clients);
  for (size_t i = 0; i < clients; ++i) {
    asked[i] = (i + 1) % clients;
    ASSERT_TRUE(real.send(i, path_request_packet(hashes[asked[i]], static_cast<uint32_t>(i))));
    hub.count_lines_now({});
    std::this_thread::sleep_for(kRequestSpacing);  // paces the requests
  }
  const auto unanswered = crowd.wait_answered(asked, Clock::now() + kHeardLimit);
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " path requests unanswered, the first by client "
                                  << (unanswered.empty() ? 0 : unanswered.front()) << "\n"
                                  << hub.log();

  EXPECT_EQ(real.ended(), 0u) << "real clients refused or dropped\n" << hub.log();
  EXPECT_EQ(hub.count_lines({"refusing connection: too many peers name="}), 0u) << "the listener was full";
  EXPECT_EQ(hub.count_lines({"refusing connection: too many peers from one host", "host=127.0.0.1"}), 0u);
  // The hostile host holds exactly its share, the share the listener names when it refuses.
  const auto refusal = hub.wait_for_line({"refusing connection: too many peers from one host", kHostileHost});
  ASSERT_TRUE(refusal) << hub.log();
  EXPECT_EQ(std::to_string(accepted_hostile), corvanta::harness::field_of(*refusal, "limit"));
  if (size.max_peers) {
    EXPECT_EQ(accepted_hostile, rns::iface::host_share(*size.max_peers)) << "the section's max_peers was read";
  }
  std::cout << clients << " real clients, all heard within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(heard_after).count()
            << " ms of the first announce; the hostile host holds " << accepted_hostile << " of its " << hostile
            << " connections\n";
}

}  // namespace node_crowd_test
