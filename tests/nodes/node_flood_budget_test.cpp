// A hub under a flood from one hostile client: a corvanta-node with transport on and a small
// destination budget, twenty real endpoints each on a connection of its own, and this process
// opening a hundred more connections, each announcing validly signed destinations of one key
// pair below the ingress burst rate. The real endpoints' paths stay and the hub answers path
// requests for them all along.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/flood_sessions.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/traffic_source.hpp"

namespace node_flood_budget_test {

using corvanta::harness::connect_session;
using corvanta::harness::announce_now;
using corvanta::harness::free_port;
using corvanta::harness::FramedConnection;
using corvanta::harness::kStandaloneTransportNode;
using corvanta::harness::NodeProcess;
using corvanta::harness::path_request_packet;
using corvanta::harness::PathAnswers;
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

  const auto endpoints = corvanta::harness::announce_endpoints(port, kEndpoints);
  ASSERT_EQ(endpoints.sessions.size(), kEndpoints) << hub.log();
  const std::vector<base::Hash16>& real = endpoints.destinations;
  const auto ignore = [](base::ByteSpan) {};
  PathAnswers answers;
  auto asker = connect_session(port, [&](base::ByteSpan frame) { answers.on_frame(frame); });
  ASSERT_TRUE(asker) << hub.log();
  std::vector<std::unique_ptr<FramedConnection>> flood;
  for (size_t i = 0; i < kFloodSessions; ++i) {
    flood.push_back(connect_session(port, ignore));
    ASSERT_TRUE(flood.back()) << hub.log();
  }

  // One key pair, a new name for every announce, sessions in turn; path requests in between,
  // each endpoint in turn.
  const auto flooder = rns::identity::identity_generate();
  std::vector<Request> requests;
  uint32_t serial = 0;
  const auto ask = [&](Clock::time_point now) {
    const base::Hash16& destination = real[requests.size() % kEndpoints];
    ASSERT_TRUE(asker->send_packet(path_request_packet(destination, serial++)));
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
      ASSERT_TRUE(flood[flooded % kFloodSessions]->send_packet(announce_now(destination, flooder)));
      ++flooded;
      next_announce = now + kFloodSpacing;
    }
    hub.count_lines_now({});  // keeps the hub's output flowing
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
