// A hub that one hostile client floods: a corvanta-node with transport on and its default
// destination budget (20,000), twenty real endpoints each on a TCP session of its own, and this
// process opening 140 more sessions that announce validly signed destinations of one key pair,
// 30,000 at 250 a second (1.8 a second per session), then 40,000 at 400 a second (2.9), each
// session below the ingress burst rate. A further session asks for the real endpoints' paths,
// one every 0.4 s, during the flood and for 60 s after it.
//
//   real_paths_kept          endpoints whose path requests after the flood were all answered
//   p99_during_s, p99_after_s   the 99th percentile of the answer time (an unanswered request
//                            counts as the 30 s waited); *_bound_ratio: against 2 s
//   cpu_after_s50_60         the hub's share of a core 50-60 s after the flood; ratio: against 5 %
//   rss_mb, idle_rss_mb      the hub's resident memory at the end, and that of a node holding
//                            as many paths (the budget) and as many open sessions, with transport
//                            off and so nothing queued;
//                            rss_bound_ratio: their ratio against 1.5
// The iteration's time is the flood's.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "bench/hub_clients.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/flood_sessions.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/traffic_source.hpp"

namespace {

using corvanta::harness::announce_now;
using corvanta::harness::connect_session;
using corvanta::harness::FramedConnection;
using corvanta::harness::NodeProcess;
using corvanta::harness::PathAnswers;
using Clock = std::chrono::steady_clock;
using corvanta::bench::cpu_seconds;
using corvanta::bench::rss_mb;
using namespace std::chrono_literals;

constexpr size_t kEndpoints = 20;
constexpr size_t kSessions = 140;
constexpr size_t kBudget = 20'000;
constexpr auto kRequestSpacing = 400ms;
constexpr auto kAfter = 60s;
constexpr auto kAnswerLimit = 30s;
constexpr double kAnswerBound = 2.0;
constexpr double kCpuBound = 0.05;
constexpr double kRssBound = 1.5;

struct Phase {
  size_t destinations;
  double per_second;
};
constexpr Phase kPhases[] = {{30'000, 250.0}, {40'000, 400.0}};

struct Request {
  size_t endpoint = 0;
  Clock::time_point asked;
  bool after = false;
};

double p99(const std::vector<double>& values) { return corvanta::bench::percentile(values, 0.99); }

// A node with transport off fed `count` destinations of one key pair over one session, with
// `sessions` open beside it: the same paths and connections with no queue behind them. Its
// resident memory once it has gone quiet.
double idle_rss_mb(size_t count, size_t sessions) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess node(std::string(corvanta::harness::kStandaloneNode),
                   corvanta::harness::tcp_server("Idle", port) + "    ingress_control = No\n");
  auto session = connect_session(port, [](base::ByteSpan) {});
  if (!session) return 0.0;
  std::vector<std::unique_ptr<FramedConnection>> open;
  while (open.size() + 1 < sessions) {
    auto other = connect_session(port, [](base::ByteSpan) {});
    if (!other) return 0.0;
    open.push_back(std::move(other));
  }
  const auto identity = rns::identity::identity_generate();
  for (size_t i = 0; i < count; ++i) {
    auto destination = rns::identity::Destination::create(identity, "corvanta.idle.n" + std::to_string(i));
    session->send_packet(announce_now(destination, identity));
    if (i % 500 == 0) node.count_lines_now({});
  }
  for (int quiet = 0, waited = 0; quiet < 3 && waited < 120; ++waited) {
    const double before = cpu_seconds(node.pid());
    std::this_thread::sleep_for(1s);  // a second's CPU, to see it has gone quiet
    node.count_lines_now({});
    quiet = cpu_seconds(node.pid()) - before < 0.02 ? quiet + 1 : 0;
  }
  return rss_mb(node.pid());
}

void BM_SessionFlood(benchmark::State& state) {
  base::log::set_level("", base::log::Level::warn);
  for (auto _ : state) {
    const uint16_t port = corvanta::harness::free_port();
    NodeProcess hub(std::string(corvanta::harness::kStandaloneTransportNode),
                    corvanta::harness::tcp_server("Hub", port));
    const auto endpoints = corvanta::harness::announce_endpoints(port, kEndpoints);
    if (endpoints.sessions.size() < kEndpoints) return state.SkipWithError("no session to the hub");
    const std::vector<base::Hash16>& real = endpoints.destinations;
    const auto ignore = [](base::ByteSpan) {};
    PathAnswers answers;
    auto asker = connect_session(port, [&](base::ByteSpan frame) { answers.on_frame(frame); });
    std::vector<std::unique_ptr<FramedConnection>> flood;
    for (size_t i = 0; i < kSessions && asker; ++i) flood.push_back(connect_session(port, ignore));
    if (!asker || !flood.back()) return state.SkipWithError("no session to the hub");
    std::this_thread::sleep_for(2s);  // the endpoints' announces are learnt

    std::vector<Request> requests;
    uint32_t serial = 0;
    auto next_request = Clock::now();
    const auto ask_if_due = [&](Clock::time_point now, bool after) {
      if (now < next_request) return;
      const size_t endpoint = requests.size() % kEndpoints;
      asker->send_packet(corvanta::harness::path_request_packet(real[endpoint], serial++));
      requests.push_back({endpoint, now, after});
      next_request = now + kRequestSpacing;
    };

    const auto flooder = rns::identity::identity_generate();
    size_t flooded = 0;
    const auto flood_start = Clock::now();
    for (const Phase& phase : kPhases) {
      const auto spacing = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / phase.per_second));
      auto next_announce = Clock::now();
      for (size_t i = 0; i < phase.destinations;) {
        const auto now = Clock::now();
        ask_if_due(now, false);
        if (now >= next_announce) {
          auto destination = rns::identity::Destination::create(flooder, "corvanta.flood.n" + std::to_string(flooded));
          flood[flooded % kSessions]->send_packet(announce_now(destination, flooder));
          ++flooded;
          ++i;
          next_announce += spacing;
          if (next_announce < now) next_announce = now;
        }
        hub.count_lines_now({});
        std::this_thread::sleep_until(std::min(next_announce, next_request));  // paces the senders
      }
    }
    const auto flood_end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(flood_end - flood_start).count());

    double cpu_at_50 = 0;
    bool sampled = false;
    while (Clock::now() < flood_end + kAfter) {
      const auto now = Clock::now();
      ask_if_due(now, true);
      if (!sampled && now >= flood_end + 50s) {
        cpu_at_50 = cpu_seconds(hub.pid());
        sampled = true;
      }
      hub.count_lines_now({});
      std::this_thread::sleep_until(std::min(next_request, sampled ? flood_end + kAfter : flood_end + 50s));
    }
    const double cpu_after = (cpu_seconds(hub.pid()) - cpu_at_50) / 10.0;
    const double hub_rss = rss_mb(hub.pid());

    std::vector<double> during;
    std::vector<double> after;
    std::vector<bool> kept(kEndpoints, true);
    for (const Request& request : requests) {
      const auto answered = answers.answer_after(real[request.endpoint], request.asked, request.asked + kAnswerLimit);
      const double seconds =
          answered ? std::chrono::duration<double>(*answered - request.asked).count()
                   : std::chrono::duration<double>(kAnswerLimit).count();
      (request.after ? after : during).push_back(seconds);
      if (request.after && !answered) kept[request.endpoint] = false;
    }
    const double idle_rss = idle_rss_mb(kBudget, kSessions + kEndpoints + 1);

    state.counters["flooded"] = static_cast<double>(flooded);
    state.counters["real_paths_kept"] = static_cast<double>(std::count(kept.begin(), kept.end(), true));
    state.counters["p99_during_s"] = p99(during);
    state.counters["p99_after_s"] = p99(after);
    state.counters["p99_during_bound_ratio"] = p99(during) / kAnswerBound;
    state.counters["p99_after_bound_ratio"] = p99(after) / kAnswerBound;
    state.counters["cpu_after_s50_60"] = cpu_after;
    state.counters["cpu_bound_ratio"] = cpu_after / kCpuBound;
    state.counters["rss_mb"] = hub_rss;
    state.counters["idle_rss_mb"] = idle_rss;
    state.counters["rss_bound_ratio"] = idle_rss > 0 ? hub_rss / idle_rss / kRssBound : 0.0;
  }
}
BENCHMARK(BM_SessionFlood)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
