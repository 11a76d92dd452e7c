// A hub under a flood from one hostile client: a corvanta-node with transport on and a small
// destination budget, twenty real endpoints each on a connection of its own, and this process
// opening a hundred more connections, each announcing validly signed destinations of one key
// pair below the ingress burst rate. The real endpoints' paths stay and the hub answers path
// requests for them all along.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/loopback_address.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/traffic_source.hpp"

namespace node_flood_budget_test {

using corvanta::harness::free_port;
using corvanta::harness::FramedConnection;
using corvanta::harness::kStandaloneTransportNode;
using corvanta::harness::NodeProcess;
using corvanta::harness::tcp_server;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kBudget = 200;
constexpr size_t kEndpoints = 20;
constexpr size_t kFloodSessions = 100;
constexpr auto kFloodSpacing = 20ms;      // 50 announces a second in all
constexpr auto kFloodTime = 30s;          // about 1,500 destinations, seven budgets
constexpr auto kRequestSpacing = 500ms;   // path requests: 2 a second, below the burst rate
constexpr auto kAnswerLimit = 10s;

// A connection to the hub; frames it reads go to `on_frame`.
std::unique_ptr<FramedConnection> connect_to(uint16_t port, FramedConnection::FrameHandler on_frame) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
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

base::ByteVec announce_of(rns::identity::Destination& destination, const rns::identity::Identity& identity) {
  auto packet = rns::identity::destination_announce(destination, identity, false, std::nullopt, base::now_timestamp());
  return packet ? std::move(*packet) : base::ByteVec{};
}

// A path request for `destination` with a fresh tag, as an endpoint without transport asks.
base::ByteVec path_request(const base::Hash16& destination, uint32_t serial) {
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

// Path responses read by the asking connection, by destination.
class Answers {
 public:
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

struct Request {
  base::Hash16 destination{};
  Clock::time_point asked;
};

TEST(NodeFloodBudgetTest, OneClientsManySessionsTakeNoRealEndpointsPath) {
  const uint16_t port = free_port();
  // The hub reads its budget as it starts; nothing else in this process reads it.
  ::setenv("CORVANTA_DESTINATION_BUDGET", std::to_string(kBudget).c_str(), 1);
  NodeProcess hub(std::string(kStandaloneTransportNode), tcp_server("Hub", port));
  ::unsetenv("CORVANTA_DESTINATION_BUDGET");

  const auto ignore = [](base::ByteSpan) {};
  std::vector<std::unique_ptr<FramedConnection>> endpoints;
  std::vector<base::Hash16> real;
  for (size_t i = 0; i < kEndpoints; ++i) {
    const auto identity = rns::identity::identity_generate();
    auto destination = rns::identity::Destination::create(identity, "corvanta.endpoint");
    endpoints.push_back(connect_to(port, ignore));
    ASSERT_TRUE(endpoints.back()) << hub.log();
    ASSERT_TRUE(endpoints.back()->send_packet(announce_of(destination, identity)));
    real.push_back(destination.hash);
  }
  Answers answers;
  auto asker = connect_to(port, [&](base::ByteSpan frame) { answers.on_frame(frame); });
  ASSERT_TRUE(asker) << hub.log();
  std::vector<std::unique_ptr<FramedConnection>> flood;
  for (size_t i = 0; i < kFloodSessions; ++i) {
    flood.push_back(connect_to(port, ignore));
    ASSERT_TRUE(flood.back()) << hub.log();
  }

  // One key pair, a new name for every announce, sessions in turn; path requests in between,
  // each endpoint in turn.
  const auto flooder = rns::identity::identity_generate();
  std::vector<Request> requests;
  uint32_t serial = 0;
  const auto ask = [&](Clock::time_point now) {
    const base::Hash16& destination = real[requests.size() % kEndpoints];
    ASSERT_TRUE(asker->send_packet(path_request(destination, serial++)));
    requests.push_back({destination, now});
  };
  const auto flood_end = Clock::now() + kFloodTime;
  auto next_announce = Clock::now();
  auto next_request = Clock::now();
  size_t flooded = 0;
  while (Clock::now() < flood_end) {
    const auto now = Clock::now();
    if (now >= next_request) {
      ask(now);
      next_request = now + kRequestSpacing;  // late or not, never two close together
    }
    if (now >= next_announce) {
      auto destination = rns::identity::Destination::create(flooder, "corvanta.flood.n" + std::to_string(flooded));
      ASSERT_TRUE(flood[flooded % kFloodSessions]->send_packet(announce_of(destination, flooder)));
      ++flooded;
      next_announce = now + kFloodSpacing;
    }
    std::this_thread::sleep_until(std::min(next_announce, next_request));  // paces the senders
  }
  // Once more for every endpoint after the flood.
  for (size_t i = 0; i < kEndpoints; ++i) {
    ask(Clock::now());
    std::this_thread::sleep_for(kRequestSpacing);  // paces the asker
  }

  ASSERT_GT(flooded, 5 * kBudget);
  Clock::duration slowest{};
  size_t unanswered = 0;
  for (const Request& request : requests) {
    const auto answered = answers.answer_after(request.destination, request.asked, request.asked + kAnswerLimit);
    if (!answered) {
      ++unanswered;
      continue;
    }
    slowest = std::max(slowest, *answered - request.asked);
  }
  EXPECT_EQ(unanswered, 0u) << "of " << requests.size() << " path requests\n" << hub.log();
  std::cout << requests.size() << " path requests during and after " << flooded << " flood announces, slowest answer "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
}

}  // namespace node_flood_budget_test
