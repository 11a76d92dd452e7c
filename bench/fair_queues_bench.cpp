// A hub that one hostile host floods beside many honest clients: a corvanta-node with transport
// on, 200 real clients each connecting from a loopback address of its own, and fifty sessions
// of one other address announcing 100 fresh, validly signed names a second in all (two a
// session, with the clients' hop count) and asking for paths 200 times a second, seven in ten
// for the clients' destinations and two a second for one client's. The flood begins once the
// clients' first announces have spread (60 s: one queued announce a pass per interface); from
// 10 s into it each client in turn (0.5 s or 1 s apart, the second argument in milliseconds)
// announces afresh and asks for two other clients' paths. At 0.5 s the clients' own rebroadcasts
// (two of each announce) fill each interface's four sends a second.
//
//   heard_p50_s, heard_p90_s   when the other clients hear a fresh announce; unheard: not
//                              within 30 s; heard_bound_ratio: p90 against 5 s
//   answer_p99_s               when a client has its path answer; unanswered: not within 30 s;
//                              answer_bound_ratio: against 2 s
// A first argument 0 runs the same without the host's sessions sending anything: the clients'
// own figures. The iteration's time is the flood's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/log.hpp"
#include "tests/harness/fair_flood.hpp"
#include "tests/harness/node_process.hpp"

namespace {

// The bounds the figures are held against, in seconds.
constexpr double kHeardBound = 5.0;
constexpr double kAnswerBound = 2.0;

corvanta::harness::FairFloodSettings bench_settings(bool flood, int client_spacing_ms) {
  using std::chrono::milliseconds;
  corvanta::harness::FairFloodSettings settings;
  settings.clients = 200;
  settings.settle = milliseconds(60'000);
  settings.request_spacing = milliseconds(5);
  settings.clients_from = milliseconds(10'000);
  settings.client_spacing = milliseconds(client_spacing_ms);
  settings.limit = milliseconds(30'000);
  if (!flood) settings.announce_spacing = settings.request_spacing = settings.hidden_spacing = milliseconds(3'600'000);
  return settings;
}

void BM_FloodBesideClients(benchmark::State& state) {
  base::log::set_level("", base::log::Level::warn);
  const corvanta::harness::FairFloodSettings settings = bench_settings(state.range(0) != 0, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    const uint16_t port = corvanta::harness::free_port();
    corvanta::harness::NodeProcess hub(std::string(corvanta::harness::kStandaloneTransportNode),
                                       corvanta::harness::tcp_server("Hub", port));
    const auto started = std::chrono::steady_clock::now();
    const auto result = corvanta::harness::run_fair_flood(port, hub, settings);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!result.completed) return state.SkipWithError("a session to the hub failed");
    const double heard_p90 = corvanta::harness::percentile(result.heard_ms, 0.9) / 1000.0;
    const double answer_p99 = corvanta::harness::percentile(result.answer_ms, 0.99) / 1000.0;
    state.counters["flooded"] = static_cast<double>(result.flooded);
    state.counters["requested"] = static_cast<double>(result.requested);
    state.counters["heard_p50_s"] = corvanta::harness::percentile(result.heard_ms, 0.5) / 1000.0;
    state.counters["heard_p90_s"] = heard_p90;
    state.counters["unheard"] = static_cast<double>(result.unheard);
    state.counters["heard_bound_ratio"] = heard_p90 / kHeardBound;
    state.counters["answer_p99_s"] = answer_p99;
    state.counters["unanswered"] = static_cast<double>(result.unanswered);
    state.counters["answer_bound_ratio"] = answer_p99 / kAnswerBound;
  }
}
BENCHMARK(BM_FloodBesideClients)
    ->Args({0, 500})
    ->Args({1, 500})
    ->Args({1, 1000})
    ->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
