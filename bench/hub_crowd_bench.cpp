// A public hub: one corvanta-node with transport on and one TCP server with default settings,
// honest clients each on a session from a loopback address of its own (127.1.x.y), each with an
// identity and a destination that it announces with a real signed announce, and in two cases
// one hostile host (a single address) beside them.
//
//   BM_HubCrowd         --clients (1,000) connect at once, announce, and each asks for the paths
//     of two others, the asks spread over 10 s. connected: the clients the hub kept (those
//     refused or not let in are not); p99_answer_s: the 99th percentile of the answer time, an
//     unanswered request counting as the 10 s waited (bound 2 s); cpu_ms_per_client and
//     rss_kb_per_client: the hub's CPU from the first connect to the last answer, and its
//     resident memory then above its start, per client. Then every client leaves: rss_left_mb is
//     its resident memory --settle seconds (150) after the last left; rss_bound_ratio against
//     1.5 x rss_start_mb; rss_anon_*: the part that is not the program's own file.
//   BM_AnnounceFairness  --real (200) clients connect; one host's 50 sessions announce
//     --flood-announces (100) fresh names a second of one key pair (two a second each, below the
//     burst threshold) for --seconds (60; 200 in full); meanwhile the real clients announce one
//     after the other, spread over the flood. heard_p50_s, heard_p90_s: from a real announce to
//     its first arrival at another client (one never heard counts as 60 s), bound 5 s at p90;
//     heard_share: those heard within 30 s after the flood, bound 1.
//   BM_PathRequestFlood  --real (200) clients announce; one host's 50 sessions ask
//     --flood-requests (200) path requests a second for real clients' destinations, with fresh tags, for --seconds
//     (60); meanwhile each real client asks for another's path every 10 s. p99_answer_s: their
//     answer times (an unanswered request counting as the 12 s waited), bound 2 s; answered_share
//     bound 1.
//
// --flood=0 keeps the hostile host's sessions silent: the same clients without the flood.
// Run pinned, from the release build, one case at a time:
//   taskset -c 6-9 build/release/bench/hub_crowd_bench --benchmark_filter=BM_HubCrowd --settle=150

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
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

using namespace std::chrono_literals;
using corvanta::bench::Clock;
using corvanta::bench::Crowd;
using corvanta::bench::PathAsk;
using corvanta::harness::FramedConnection;
using corvanta::harness::NodeProcess;

constexpr double kAnswerBound = 2.0;
constexpr double kHeardBound = 5.0;
constexpr double kRssBound = 1.5;
constexpr size_t kHostileSessions = 50;
constexpr const char* kHostileHost = "127.66.0.1";

struct Flags {
  double clients = 1000;
  double settle = 150;
  double real = 200;
  double seconds = 60;
  double announce_rate = 100;
  double request_rate = 200;
  double flood = 1;  // 0: the hostile host connects but sends nothing, for a control
};
Flags flags;

// The hub, listening, and its resident memory once it has settled.
struct Hub {
  uint16_t port = corvanta::harness::free_port();
  NodeProcess process{std::string(corvanta::harness::kStandaloneTransportNode),
                      corvanta::harness::tcp_server("Hub", port)};
  double start_rss = 0;
  double start_anon = 0;

  bool start() {
    if (!process.wait_for_line({"TCP server listening"})) return false;
    corvanta::bench::pump_for(process, 3s);
    start_rss = corvanta::bench::rss_mb(process.pid());
    start_anon = corvanta::bench::rss_mb(process.pid(), "RssAnon:");
    return true;
  }
  pid_t pid() const { return process.pid(); }
};

// One hostile host's sessions, reading whatever comes.
std::vector<std::unique_ptr<FramedConnection>> hostile_sessions(uint16_t port) {
  std::vector<std::unique_ptr<FramedConnection>> out;
  for (size_t i = 0; i < kHostileSessions; ++i) {
    auto session = corvanta::bench::session_from(kHostileHost, port, [](base::ByteSpan) {});
    if (session) out.push_back(std::move(session));
  }
  return out;
}

// Calls `each(k)` for k = 0, 1, ... at `per_second`, while reading the hub's output, until
// `span` has passed.
template <typename Each>
void paced(NodeProcess& hub, double per_second, Clock::duration span, Each each) {
  const auto start = Clock::now();
  const auto end = start + span;
  const auto spacing = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
  auto next = start;
  for (size_t k = 0; Clock::now() < end;) {
    const auto now = Clock::now();
    while (next <= now) {
      each(k++);
      next += spacing;
    }
    hub.count_lines_now({});
    std::this_thread::sleep_until(std::min(next, end));
  }
}

void BM_HubCrowd(benchmark::State& state) {
  constexpr auto kAskSpan = 10s;
  constexpr auto kAnswerLimit = 10s;
  const auto count = static_cast<size_t>(flags.clients);
  for (auto _ : state) {
    Hub hub;
    if (!hub.start()) return state.SkipWithError("the hub did not start");
    const double cpu_start = corvanta::bench::cpu_seconds(hub.pid());
    const auto began = Clock::now();
    Crowd crowd = corvanta::bench::connect_crowd(hub.port, count);
    corvanta::bench::pump_for(hub.process, 1s);
    for (auto& client : crowd.clients) client->announce();
    corvanta::bench::pump_for(hub.process, 5s);

    std::vector<PathAsk> asks;
    std::mt19937 rng(159);
    std::uniform_int_distribution<size_t> other(1, count - 1);
    paced(hub.process, static_cast<double>(2 * count) / std::chrono::duration<double>(kAskSpan).count(), kAskSpan,
          [&](size_t k) {
            if (k >= 2 * count) return;
            const size_t asker = k / 2;
            const base::Hash16 wanted = crowd.clients[(asker + other(rng)) % count]->destination();
            crowd.clients[asker]->request_path(wanted);
            asks.push_back({asker, wanted, Clock::now()});
          });
    corvanta::bench::pump_for(hub.process, kAnswerLimit);
    const auto answers = corvanta::bench::answer_times(crowd, asks, kAnswerLimit);
    const double crowd_s = corvanta::bench::seconds(Clock::now() - began);
    const double cpu = corvanta::bench::cpu_seconds(hub.pid()) - cpu_start;
    const double full_rss = corvanta::bench::rss_mb(hub.pid());
    const size_t refused = hub.process.count_lines({"refusing connection"});

    crowd.clients.clear();
    const auto left = Clock::now();
    corvanta::bench::pump_for(hub.process, 10s);
    const double rss_10s = corvanta::bench::rss_mb(hub.pid());
    const auto settle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(flags.settle));
    corvanta::bench::pump_for(hub.process, left + settle - Clock::now());
    const double left_rss = corvanta::bench::rss_mb(hub.pid());
    const double left_anon = corvanta::bench::rss_mb(hub.pid(), "RssAnon:");

    const double p99 = corvanta::bench::percentile(answers.seconds, 0.99);
    state.SetIterationTime(crowd_s);
    state.counters["clients"] = static_cast<double>(count);
    state.counters["connected"] = static_cast<double>(count - crowd.connect_failures - std::min(refused, count));
    state.counters["connect_failures"] = static_cast<double>(crowd.connect_failures);
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["connected_bound_ratio"] = state.counters["connected"] / static_cast<double>(count);
    state.counters["requests"] = static_cast<double>(asks.size());
    state.counters["answered"] = static_cast<double>(answers.answered);
    state.counters["p50_answer_s"] = corvanta::bench::percentile(answers.seconds, 0.5);
    state.counters["p99_answer_s"] = p99;
    state.counters["p99_bound_ratio"] = p99 / kAnswerBound;
    state.counters["cpu_ms_per_client"] = cpu * 1000.0 / static_cast<double>(count);
    state.counters["rss_start_mb"] = hub.start_rss;
    state.counters["rss_full_mb"] = full_rss;
    state.counters["rss_kb_per_client"] = (full_rss - hub.start_rss) * 1024.0 / static_cast<double>(count);
    state.counters["rss_left_10s_mb"] = rss_10s;
    state.counters["rss_left_mb"] = left_rss;
    state.counters["rss_anon_start_mb"] = hub.start_anon;
    state.counters["rss_anon_left_mb"] = left_anon;
    state.counters["settle_s"] = flags.settle;
    state.counters["rss_bound_ratio"] = hub.start_rss > 0 ? left_rss / hub.start_rss / kRssBound : 0.0;
  }
}
BENCHMARK(BM_HubCrowd)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_AnnounceFairness(benchmark::State& state) {
  constexpr auto kTail = 30s;
  constexpr double kNeverHeard = 60.0;
  const auto real = static_cast<size_t>(flags.real);
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(flags.seconds));
  for (auto _ : state) {
    Hub hub;
    if (!hub.start()) return state.SkipWithError("the hub did not start");
    corvanta::bench::AnnounceHearing hearing;
    Crowd crowd = corvanta::bench::connect_crowd(hub.port, real, &hearing);
    auto hostile = hostile_sessions(hub.port);
    if (hostile.size() < kHostileSessions) return state.SkipWithError("the hostile host did not connect");
    corvanta::bench::pump_for(hub.process, 2s);

    const auto flooder = rns::identity::identity_generate();
    std::vector<Clock::time_point> emitted(real);
    const auto real_spacing = span / static_cast<long>(real);
    auto next_real = Clock::now() + real_spacing / 2;
    size_t announced = 0;
    size_t flooded = 0;
    paced(hub.process, flags.announce_rate, span, [&](size_t k) {
      auto destination = rns::identity::Destination::create(flooder, "corvanta.flood.n" + std::to_string(k));
      if (flags.flood != 0) {
        hostile[k % hostile.size()]->send_packet(corvanta::harness::announce_now(destination, flooder));
        ++flooded;
      }
      if (announced < real && Clock::now() >= next_real) {
        crowd.clients[announced]->announce();
        emitted[announced++] = Clock::now();
        next_real += real_spacing;
      }
    });
    const auto flood_end = Clock::now();
    corvanta::bench::pump_for(hub.process, kTail);

    std::vector<double> heard_s;
    size_t heard = 0;
    size_t reached = 0;
    for (size_t i = 0; i < announced; ++i) {
      const auto first = hearing.first(crowd.clients[i]->destination());
      const bool in_time = first && *first <= flood_end + kTail;
      heard += in_time;
      reached += hearing.clients(crowd.clients[i]->destination());
      heard_s.push_back(in_time ? corvanta::bench::seconds(*first - emitted[i]) : kNeverHeard);
    }
    const double p90 = corvanta::bench::percentile(heard_s, 0.9);
    const double share = announced ? static_cast<double>(heard) / static_cast<double>(announced) : 0.0;
    state.SetIterationTime(corvanta::bench::seconds(span));
    state.counters["real_clients"] = static_cast<double>(real);
    state.counters["real_announced"] = static_cast<double>(announced);
    state.counters["flooded"] = static_cast<double>(flooded);
    state.counters["heard"] = static_cast<double>(heard);
    state.counters["heard_share"] = share;
    state.counters["heard_share_bound_ratio"] = share;
    state.counters["heard_p50_s"] = corvanta::bench::percentile(heard_s, 0.5);
    state.counters["heard_p90_s"] = p90;
    state.counters["heard_p90_bound_ratio"] = p90 / kHeardBound;
    state.counters["clients_reached_mean"] =
        announced ? static_cast<double>(reached) / static_cast<double>(announced) : 0.0;
  }
}
BENCHMARK(BM_AnnounceFairness)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_PathRequestFlood(benchmark::State& state) {
  constexpr auto kAskEvery = 10s;
  constexpr auto kAnswerLimit = 12s;
  const auto real = static_cast<size_t>(flags.real);
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(flags.seconds));
  for (auto _ : state) {
    Hub hub;
    if (!hub.start()) return state.SkipWithError("the hub did not start");
    Crowd crowd = corvanta::bench::connect_crowd(hub.port, real);
    auto hostile = hostile_sessions(hub.port);
    if (hostile.size() < kHostileSessions) return state.SkipWithError("the hostile host did not connect");
    corvanta::bench::pump_for(hub.process, 1s);
    for (auto& client : crowd.clients) client->announce();
    corvanta::bench::pump_for(hub.process, 10s);

    std::mt19937 rng(159);
    std::uniform_int_distribution<size_t> pick(0, real - 1);
    std::uniform_int_distribution<size_t> other(1, real - 1);
    std::vector<PathAsk> asks;
    const double honest_rate = static_cast<double>(real) / std::chrono::duration<double>(kAskEvery).count();
    size_t flooded = 0;
    size_t honest_due = 0;
    const auto start = Clock::now();
    paced(hub.process, flags.request_rate, span, [&](size_t k) {
      const base::Hash16& target = crowd.clients[pick(rng)]->destination();
      if (flags.flood != 0) {
        hostile[k % hostile.size()]->send_packet(
            corvanta::harness::path_request_packet(target, corvanta::bench::next_serial()));
        ++flooded;
      }
      const auto due = static_cast<size_t>(corvanta::bench::seconds(Clock::now() - start) * honest_rate);
      for (; honest_due < due; ++honest_due) {
        const size_t asker = honest_due % real;
        const base::Hash16 wanted = crowd.clients[(asker + other(rng)) % real]->destination();
        crowd.clients[asker]->request_path(wanted);
        asks.push_back({asker, wanted, Clock::now()});
      }
    });
    corvanta::bench::pump_for(hub.process, kAnswerLimit);
    const auto answers = corvanta::bench::answer_times(crowd, asks, kAnswerLimit);

    const double p99 = corvanta::bench::percentile(answers.seconds, 0.99);
    const double share = asks.empty() ? 0.0 : static_cast<double>(answers.answered) / static_cast<double>(asks.size());
    state.SetIterationTime(corvanta::bench::seconds(span));
    state.counters["real_clients"] = static_cast<double>(real);
    state.counters["flood_requests"] = static_cast<double>(flooded);
    state.counters["requests"] = static_cast<double>(asks.size());
    state.counters["answered"] = static_cast<double>(answers.answered);
    state.counters["answered_share"] = share;
    state.counters["answered_bound_ratio"] = share;
    state.counters["p50_answer_s"] = corvanta::bench::percentile(answers.seconds, 0.5);
    state.counters["p99_answer_s"] = p99;
    state.counters["p99_bound_ratio"] = p99 / kAnswerBound;
  }
}
BENCHMARK(BM_PathRequestFlood)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  using corvanta::bench::take_flag;
  flags.clients = take_flag(argc, argv, "clients", flags.clients);
  flags.settle = take_flag(argc, argv, "settle", flags.settle);
  flags.real = take_flag(argc, argv, "real", flags.real);
  flags.seconds = take_flag(argc, argv, "seconds", flags.seconds);
  flags.announce_rate = take_flag(argc, argv, "flood-announces", flags.announce_rate);
  flags.request_rate = take_flag(argc, argv, "flood-requests", flags.request_rate);
  flags.flood = take_flag(argc, argv, "flood", flags.flood);
  // A thousand sessions and their readers' sockets.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  base::log::set_level("", base::log::Level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
