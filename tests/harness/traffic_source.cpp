/*
 * Drives packets through a node over loopback TCP and measures how many come out.
 * learn_transport_id() has the sink announce its destination until the source hears it back with a
 * transport id; flood() then sends packets addressed to that id and waits for the sink's count.
 * Each connection reads on its own thread, which calls the owner's on_frame(). Sink and source
 * pass results from there to the calling thread through a mutex and condition variable, the sink's
 * counters being atomics so that most arrivals need no lock.
 */
#include "tests/harness/traffic_source.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/loopback_address.hpp"

namespace corvanta::harness {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Frames written with one send while the source catches up with its rate.
constexpr uint64_t kFramesPerWrite = 64;
constexpr auto kConnectRetry = 50ms;
constexpr auto kAnnounceRetry = 1s;

// A plain integer, so that the reader thread can store it in an atomic; last_arrival() turns it
// back into a time point.
int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A frame that does not parse gives nullopt, which both on_frame() handlers ignore.
std::optional<rns::wire::PacketHeader> header_of(base::ByteSpan frame) {
  auto parsed = rns::wire::parse_packet_header(frame);
  if (!parsed) return std::nullopt;
  return parsed->header;
}

}  // namespace

// The order matters: shutdown() wakes a reader blocked in recv(), join() waits for it, and only
// then is the descriptor closed, so its number cannot be reused while the reader still holds it.
// Owners declare their connection as the last member, so it is destroyed first and the handler
// never touches a dead mutex or counter.
FramedConnection::~FramedConnection() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Takes over the descriptor, which the destructor closes. Call it once per object: assigning to a
// thread that is still joinable terminates the process.
void FramedConnection::start(int fd, FrameHandler on_frame) {
  fd_ = fd;
  // Without this, small writes such as a single announce could be held back to be merged with
  // later ones.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  reader_ = std::thread([fd, on_frame = std::move(on_frame)] {
    // The decoder lives as long as the connection, so a frame split between two reads is completed
    // by the second.
    rns::iface::HdlcDecoder decoder;
    std::vector<uint8_t> chunk(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the peer closed or the destructor shut the socket down; both end the
      // thread.
      if (n <= 0) return;
      for (const auto& frame : rns::iface::hdlc_deframe(decoder, base::ByteSpan(chunk.data(), static_cast<size_t>(n))))
        on_frame(frame);
    }
  });
}

// send() may take only part of the data: if it takes 600 of 1000 bytes, the next call starts at
// offset 600 with 400 left.
bool FramedConnection::write_all(base::ByteSpan bytes) const {
  if (fd_ < 0) return false;
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool FramedConnection::send_packet(base::ByteSpan packet) const {
  return write_all(rns::iface::hdlc_frame(packet));
}

TrafficSink::TrafficSink()
    : identity_(rns::identity::identity_generate()),
      destination_(rns::identity::Destination::create(identity_, "corvanta.traffic.sink")) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose a free port; getsockname() then reads the choice back into the
  // same structure.
  sockaddr_in address = rns::harness::loopback_address(0);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error(std::string("traffic sink cannot listen: ") + std::strerror(errno));
  port_ = ntohs(address.sin_port);
}

TrafficSink::~TrafficSink() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool TrafficSink::accept(std::chrono::milliseconds limit) {
  pollfd ready{listen_fd_, POLLIN, 0};
  // Bounds the wait, which accept4() alone would not do.
  if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  connection_.start(fd, [this](base::ByteSpan frame) { on_frame(frame); });
  return true;
}

bool TrafficSink::announce() {
  auto packet = rns::identity::destination_announce(destination_, identity_, false, std::nullopt, base::now_timestamp());
  return packet && connection_.send_packet(*packet);
}

void TrafficSink::on_frame(base::ByteSpan frame) {
  const auto header = header_of(frame);
  if (!header || header->packet_type != rns::wire::PacketType::DATA || header->dest_hash != destination_.hash) return;
  last_arrival_.store(steady_nanoseconds(), std::memory_order_relaxed);
  // fetch_add returns the count before this packet, hence the + 1: with 1000 wanted, the arrival
  // that finds 999 is the first to notify. While nobody waits, the wanted count is UINT64_MAX and
  // the lock is not taken.
  if (received_.fetch_add(1) + 1 < wanted_.load()) return;
  std::lock_guard lock(mutex_);
  arrived_.notify_all();
}

std::chrono::steady_clock::time_point TrafficSink::last_arrival() const {
  return Clock::time_point(std::chrono::nanoseconds(last_arrival_.load(std::memory_order_relaxed)));
}

uint64_t TrafficSink::wait_for(uint64_t count, std::chrono::milliseconds quiet) const {
  // Blocks until the count is reached; wakes only then or once `quiet` has passed since the
  // last arrival seen, so that the wait costs the process nothing while packets flow.
  std::unique_lock lock(mutex_);
  wanted_.store(count);
  // Starts at the call, not at the last arrival, so an old arrival cannot end the wait early.
  auto last_change = Clock::now();
  // A timeout ends the wait only if nothing arrived since last_change. With `quiet` at 2000 ms and
  // a last packet at 1500 ms, the first timeout at 2000 ms moves the deadline to 3500 ms.
  while (!arrived_.wait_until(lock, last_change + quiet, [&] { return received() >= count; })) {
    if (last_arrival() <= last_change) break;  // nothing came for `quiet`
    last_change = last_arrival();
  }
  wanted_.store(UINT64_MAX);
  return received();
}

bool TrafficSource::connect(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const sockaddr_in address = rns::harness::loopback_address(port);
  for (;;) {
    // A new socket for each attempt, because the state of one whose connect() failed is
    // unspecified.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      connection_.start(fd, [this](base::ByteSpan frame) { on_frame(frame); });
      return true;
    }
    ::close(fd);
    // Gives up when the next pause would run past the deadline, rather than sleeping for nothing.
    if (Clock::now() + kConnectRetry > deadline) return false;
    std::this_thread::sleep_for(kConnectRetry);  // the node is still starting
  }
}

void TrafficSource::on_frame(base::ByteSpan frame) {
  const auto header = header_of(frame);
  // An announce without a transport id does not tell which node passed it on, so it is skipped.
  if (!header || header->packet_type != rns::wire::PacketType::ANNOUNCE || !header->transport_id) return;
  std::lock_guard lock(mutex_);
  last_announce_ = std::pair{header->dest_hash, *header->transport_id};
  heard_.notify_all();
}

std::optional<base::Hash16> TrafficSource::wait_for_announce(const base::Hash16& destination,
                                                             std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns at once if the announce stored last is already for this destination.
  const bool heard = heard_.wait_for(lock, limit, [&] { return last_announce_ && last_announce_->first == destination; });
  if (!heard) return std::nullopt;
  return last_announce_->second;
}

base::ByteVec transit_packet(const base::Hash16& transport_id, const base::Hash16& destination, size_t size) {
  rns::wire::PacketHeader header;
  header.header_type = rns::wire::HeaderType::Header2;
  header.transport_type = rns::wire::TransportType::TRANSPORT;
  header.transport_id = transport_id;
  header.dest_hash = destination;
  base::ByteVec packet = rns::wire::pack_packet_header(header);
  // A size too small for the header and counter is raised to fit both, so the last 8 bytes are
  // free for send() to overwrite.
  packet.resize(std::max(size, packet.size() + sizeof(uint64_t)), 0x5A);
  return packet;
}

uint64_t TrafficSource::send(const base::Hash16& transport_id, const base::Hash16& destination, uint64_t packets,
                             double rate, size_t packet_size, std::chrono::nanoseconds duration) {
  base::ByteVec packet = transit_packet(transport_id, destination, packet_size);
  // Stays valid because the packet is not resized again.
  uint8_t* const counter_at = packet.data() + packet.size() - sizeof(uint64_t);

  base::ByteVec batch;
  const auto start = Clock::now();
  uint64_t sent = 0;
  const auto end = duration.count() > 0 ? start + duration : Clock::time_point::max();
  while (sent < packets && Clock::now() < end) {
    uint64_t due = packets;
    if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // The + 1 lets the first packet go at once. At 20000 a second, 1 ms after the start 21
      // packets are due; with 21 sent, the next is due at 1.05 ms.
      due = std::min(packets, static_cast<uint64_t>(elapsed * rate) + 1);
      if (due <= sent) {
        const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(sent) / rate));
        std::this_thread::sleep_until(next);  // pacing a real-time flood
        continue;
      }
    }
    batch.clear();
    // `due` exceeds `sent` here, so the difference cannot wrap. A backlog of 200 goes out in
    // several writes of at most 64 frames, with the time limit checked between them.
    for (uint64_t n = std::min(due - sent, kFramesPerWrite); n > 0; --n) {
      // Kept in the object, so a later flood from the same source goes on counting instead of
      // repeating packets.
      const uint64_t counter = ++next_counter_;
      std::memcpy(counter_at, &counter, sizeof(counter));  // every packet new to the duplicate filter
      rns::iface::hdlc_frame_into(packet, batch);
      ++sent;
    }
    if (!connection_.write_all(batch)) break;
  }
  return sent;
}

std::optional<base::Hash16> learn_transport_id(TrafficSource& source, TrafficSink& sink,
                                               std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!sink.announce()) return std::nullopt;
    // The last round waits only for the time left: a limit of 2.5 s gives waits of about 1, 1 and
    // 0.5 s.
    const auto wait = std::min<Clock::duration>(kAnnounceRetry, deadline - Clock::now());
    if (auto id = source.wait_for_announce(sink.destination(), std::chrono::duration_cast<std::chrono::milliseconds>(wait)))
      return id;
  }
  return std::nullopt;
}

double FloodResult::packets_per_second() const {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(received) / seconds : 0;
}

FloodResult flood(TrafficSource& source, TrafficSink& sink, const base::Hash16& transport_id,
                  const FloodOptions& options) {
  // The sink's count runs on between floods. With 1000 before and 500 sent, the wait is for 1500
  // and the result is 500.
  const uint64_t before = sink.received();
  const auto start = Clock::now();
  FloodResult result;
  result.sent = source.send(transport_id, sink.destination(), options.packets, options.rate, options.packet_size,
                            options.duration);
  result.received = sink.wait_for(before + result.sent, options.quiet) - before;
  // Ends at the last arrival, so the quiet wait does not lower the rate. If nothing arrived in
  // this flood, the older arrival time is raised to `start` and the elapsed time is zero, for
  // which packets_per_second() gives 0.
  result.elapsed = std::max(sink.last_arrival(), start) - start;
  return result;
}

}  // namespace corvanta::harness
