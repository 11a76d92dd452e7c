#pragma once
// Raw sessions of a hostile client of a hub over loopback TCP, for the flood test and
// benchmark: connections that announce, path requests with fresh tags, and the path
// responses that come back, timed.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/loopback_address.hpp"
#include "tests/harness/traffic_source.hpp"

namespace corvanta::harness {

// A connection to the hub on `port`, retried while the hub starts; null after 30 s.
inline std::unique_ptr<FramedConnection> connect_session(uint16_t port, FramedConnection::FrameHandler on_frame) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = rns::harness::connect_loopback(port);
    if (fd >= 0) {
      auto connection = std::make_unique<FramedConnection>();
      connection->start(fd, std::move(on_frame));
      return connection;
    }
    std::this_thread::sleep_for(50ms);  // the hub is still starting
  }
  return nullptr;
}

// A signed announce of `destination`, emitted now; empty when it cannot be built.
inline base::ByteVec announce_now(rns::identity::Destination& destination, const rns::identity::Identity& identity) {
  auto packet = rns::identity::destination_announce(destination, identity, false, std::nullopt, base::now_timestamp());
  return packet ? std::move(*packet) : base::ByteVec{};
}

// Real endpoints of a hub, each with an identity and a session of its own, each announced
// once; `sessions` stays short of `count` when a connection failed, and they stay open.
struct Endpoints {
  std::vector<std::unique_ptr<FramedConnection>> sessions;
  std::vector<base::Hash16> destinations;
};
inline Endpoints announce_endpoints(uint16_t port, size_t count) {
  Endpoints out;
  for (size_t i = 0; i < count; ++i) {
    const auto identity = rns::identity::identity_generate();
    auto destination = rns::identity::Destination::create(identity, "corvanta.endpoint");
    auto session = connect_session(port, [](base::ByteSpan) {});
    if (!session || !session->send_packet(announce_now(destination, identity))) break;
    out.sessions.push_back(std::move(session));
    out.destinations.push_back(destination.hash);
  }
  return out;
}

// A path request for `destination` whose tag `serial` makes new, as an endpoint without
// transport asks.
inline base::ByteVec path_request_packet(const base::Hash16& destination, uint32_t serial) {
  rns::wire::PacketHeader header;
  header.destination_type = rns::wire::DestinationType::PLAIN;
  header.packet_type = rns::wire::PacketType::DATA;
  header.dest_hash = rns::identity::destination_hash("rnstransport.path.request", std::nullopt);
  base::ByteVec packet = rns::wire::pack_packet_header(header);
  base::append(packet, destination);
  base::ByteVec tag(10, 0);
  for (size_t i = 0; i < 4; ++i) tag[i] = static_cast<uint8_t>(serial >> (8 * i));
  tag[9] = static_cast<uint8_t>(::getpid());
  base::append(packet, tag);
  return packet;
}

// Path responses read by the asking connection, by destination; `on_frame` is its handler.
class PathAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  void on_frame(base::ByteSpan frame) {
    auto parsed = rns::wire::parse_packet_header(frame);
    if (!parsed || parsed->header.packet_type != rns::wire::PacketType::ANNOUNCE ||
        parsed->header.context != rns::wire::PacketContext::PathResponse) {
      return;
    }
    std::lock_guard lock(mutex_);
    arrivals_[parsed->header.dest_hash].push_back(Clock::now());
    changed_.notify_all();
  }

  // The first answer for `destination` at or after `asked`, waiting for it until `deadline`.
  std::optional<Clock::time_point> answer_after(const base::Hash16& destination, Clock::time_point asked,
                                                Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    changed_.wait_until(lock, deadline, [&] {
      for (const auto& at : arrivals_[destination]) {
        if (at >= asked) {
          found = at;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<base::Hash16, std::vector<Clock::time_point>> arrivals_;  // guarded by mutex_
};

}  // namespace corvanta::harness
