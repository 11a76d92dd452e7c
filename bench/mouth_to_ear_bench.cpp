// Mouth to ear: two runtime node tool processes on paced 48 kHz sound devices, each a TCP client
// of one corvanta-node hub on loopback. A calls B on a profile and B answers; each microphone
// plays a 40 ms 1 kHz marker every 500 ms, and the delay runs from a marker entering one side's
// capture callback to its start leaving the other side's playback callback. Beside it, in the
// same run, the bare round trip of a small packet over two loopback TCP hops each way.
//
//   BM_BareRoundTrip           a 100-byte packet token-encrypted, through A -> relay -> B, and
//                              its answer back (bench/bare_link.hpp); median in the counters
//   BM_MouthToEar/<profile>    one call per profile, both ways: p50 and p95 in milliseconds,
//                              each against the bound a call is held to
//   BM_MouthToEarLossy/<loss %> the QualityHigh call with A's link through a relay that drops
//                              that share of its HDLC frames each way once the call is
//                              established: the same figures, the p95 of the first and the
//                              second half of the markers apart, the frames the relay dropped,
//                              and whether the call ended by itself ("call_ended")
//
//     bound = frame + 120 ms (the speaker's pre-roll, its steady depth) + two 20 ms ticks
//             + two 10 ms device blocks + the bare round trip
//
// and against the bare round trip itself. Every marker from the call's first 500 ms on counts
// (the audio of both sides up, nothing left out while a call settles). Each call is measured
// for 10 s by default;
// --mouth_to_ear_seconds=60 gives the minute a full measurement takes. The counters "heard" and
// "sent" count the markers played and captured, "adaptations" the profile changes the phones
// reported, "errors" their voice error events; the label names the profile each side's audio
// last started on, and "same_profile" whether the two agree: a call does not always stay on the
// profile it was asked for.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "bench/bare_link.hpp"
#include "bench/process_bench.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "lxst-core/profile.hpp"
#include "rns-crypto/crypto.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/lossy_relay.hpp"
#include "tests/harness/marker_phone.hpp"
#include "tests/harness/node_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvanta::bench::percentile;
using corvanta::harness::MarkerPhone;
using corvanta::harness::NodeProcess;

constexpr uint32_t kMarkerPeriodMs = 500;
constexpr double kPreRollMs = 120;
constexpr double kTickMs = 20;
constexpr double kDeviceBlockMs = 10;
constexpr int kBareTrips = 2000;

int g_seconds = 10;

// --- The bare round trip --------------------------------------------------------------------

std::optional<double> g_bare_ms;  // median of this run's bare round trips

// Milliseconds of each round trip; empty when one failed.
std::vector<double> bare_trips(int count) {
  bench::BareLink link;
  if (!link.ok()) return {};
  const base::ByteVec packet = rns::crypto::random_bytes(bench::BareLink::kAnswerSize);
  std::vector<double> spans;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!link.round_trip(packet)) return {};
    spans.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return spans;
}

void BM_BareRoundTrip(benchmark::State& state) {
  std::vector<double> spans;
  for (auto _ : state) {
    spans = bare_trips(kBareTrips);
    if (spans.empty()) {
      state.SkipWithError("loopback round trip failed");
      return;
    }
  }
  g_bare_ms = percentile(spans, 0.5);
  state.counters["p50_ms"] = *g_bare_ms;
  state.counters["p95_ms"] = percentile(spans, 0.95);
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1);

// --- Two phones through a hub ---------------------------------------------------------------

// A hub and two phones, new for each call, so that every line they print is of that call: B
// knows A, so that A's calls ring.
struct Phones {
  // `relayed`: A's link to the hub runs through a lossy relay, carrying all until told otherwise.
  explicit Phones(bool relayed) : hub_port(corvanta::harness::free_port()) {
    hub.emplace("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", hub_port));
    if (!hub->wait_for_line({"Reticulum instance started"})) {
      error = "hub:\n" + hub->log();
      return;
    }
    if (relayed) {
      try {
        relay.emplace(rns::harness::LossyRelayOptions{.upstream_port = hub_port});
      } catch (const std::exception& e) {
        error = e.what();
        return;
      }
    }
    a.emplace("A", relay ? relay->port() : hub_port);
    b.emplace("B", hub_port);
    error = a->error + b->error;
    if (!error.empty()) return;
    if (auto known = b->know(*a, "Ann"); !known) {
      error = known.error();
      return;
    }
    for (auto* side : {&*b, &*a}) {
      if (auto started = side->start_ready(TOOL_RUNTIME_NODE_PATH, kMarkerPeriodMs); !started) {
        error = started.error();
        return;
      }
    }
  }
  // Reads what every child printed, so that none waits on a full pipe; markers are kept.
  void drain() {
    a->markers("");
    b->markers("");
    hub->count_lines_now({""});
  }

  uint16_t hub_port;
  std::optional<NodeProcess> hub;
  std::optional<rns::harness::LossyRelay> relay;
  std::optional<MarkerPhone> a;
  std::optional<MarkerPhone> b;
  std::string error;
};

struct Direction {
  std::string_view name;
  MarkerPhone* from;
  MarkerPhone* to;
};

// The children's log goes to standard error, apart from the table.
void skip_with_log(benchmark::State& state, const char* what, const std::string& log) {
  std::fprintf(stderr, "%s\n%s\n", what, log.c_str());
  state.SkipWithError(what);
}

// One call on `profile_id`; with `loss`, A's link drops that share of its frames once the call is
// established.
void run_call(benchmark::State& state, int64_t profile_id, std::optional<double> loss) {
  const auto profile = lxst::profile_from_id(static_cast<uint32_t>(profile_id));
  if (!profile) {
    state.SkipWithError("no such profile");
    return;
  }
  if (!g_bare_ms) {
    const auto spans = bare_trips(kBareTrips);
    if (spans.empty()) {
      state.SkipWithError("loopback round trip failed");
      return;
    }
    g_bare_ms = percentile(spans, 0.5);
  }
  Phones phones(loss.has_value());
  if (!phones.error.empty()) {
    skip_with_log(state, "the phones did not start", phones.error);
    return;
  }
  MarkerPhone& a = *phones.a;
  MarkerPhone& b = *phones.b;
  const std::vector<Direction> directions{{"AtoB", &a, &b}, {"BtoA", &b, &a}};
  std::vector<std::vector<double>> delays(directions.size());
  std::vector<size_t> sent(directions.size());
  size_t adaptations = 0;
  std::string ran_on;
  bool same_profile = false;
  size_t errors = 0;
  bool ended = false;

  for (auto _ : state) {
    const auto called = corvanta::harness::call_and_answer(a, b, static_cast<uint32_t>(*profile));
    if (!called) {
      skip_with_log(state, "the call was not established", called.error());
      return;
    }
    // Both sides' audio runs from here: every marker from the call's first 500 ms on counts.
    const int64_t counted_from_us =
        std::chrono::duration_cast<std::chrono::microseconds>((Clock::now() + 500ms).time_since_epoch()).count();
    const std::string on_profile =
        R"("profile":)" + corvanta::runtime::voice::profile_key(static_cast<uint32_t>(*profile)).dump();
    if (!b.process->wait_for_line({R"("type":"audio")", R"("state":"started")", on_profile}, 1s)) {
      state.SkipWithError("the callee's audio started on another profile");
      return;
    }
    if (loss) phones.relay->set_loss(*loss);

    const auto until = Clock::now() + std::chrono::seconds(g_seconds);
    while (Clock::now() < until) {
      phones.drain();
      // Reading is all this loop does: a pause keeps it off the cores the phones run on.
      std::this_thread::sleep_for(20ms);
    }
    phones.drain();
    for (auto* side : {&a, &b}) {
      std::erase_if(side->captured, [&](int64_t at) { return at < counted_from_us; });
      std::erase_if(side->played, [&](int64_t at) { return at < counted_from_us; });
    }
    for (size_t i = 0; i < directions.size(); ++i) {
      const auto& d = directions[i];
      for (int64_t us : corvanta::harness::marker_delays(d.from->captured, d.to->played))
        delays[i].push_back(static_cast<double>(us) / 1000.0);
      sent[i] += d.from->captured.size();
    }
    adaptations += a.process->count_lines_now({R"("type":"profile_adaptation")"}) +
                   b.process->count_lines_now({R"("type":"profile_adaptation")"});
    ran_on = "A " + a.audio_profile + ", B " + b.audio_profile;
    same_profile = a.audio_profile == b.audio_profile;
    errors = a.errors + b.errors;
    ended = a.process->count_lines_now({R"("type":"terminated")"}) > 0;

    // A hang-up lost on the line would leave B waiting for its link to time out.
    if (loss) phones.relay->set_loss(0);
    if (!a.command("hangup", R"({"command":"hangup",)") ||
        !b.process->wait_for_line({R"("type":"terminated")"}, 30s)) {
      state.SkipWithError("the call did not end");
      return;
    }
  }

  const double bound = lxst::profile_frame_ms(*profile) + kPreRollMs + 2 * kTickMs + 2 * kDeviceBlockMs + *g_bare_ms;
  state.counters["bound_ms"] = bound;
  state.counters["bare_ms"] = *g_bare_ms;
  state.counters["adaptations"] = static_cast<double>(adaptations);
  state.counters["same_profile"] = same_profile ? 1 : 0;
  state.counters["errors"] = static_cast<double>(errors);
  for (size_t i = 0; i < directions.size(); ++i) {
    const std::string name(directions[i].name);
    const double p50 = percentile(delays[i], 0.5);
    const double p95 = percentile(delays[i], 0.95);
    state.counters[name + "_p50_ms"] = p50;
    state.counters[name + "_p95_ms"] = p95;
    state.counters[name + "_p50_to_bound"] = p50 / bound;
    state.counters[name + "_p95_to_bound"] = p95 / bound;
    state.counters[name + "_p50_to_bare"] = p50 / *g_bare_ms;
    state.counters[name + "_heard"] = static_cast<double>(delays[i].size());
    state.counters[name + "_sent"] = static_cast<double>(sent[i]);
    if (!loss) continue;
    // Whether the delay grows as the call goes on: the two halves of its markers apart.
    const auto half = delays[i].begin() + static_cast<std::ptrdiff_t>(delays[i].size() / 2);
    state.counters[name + "_p95_first_half_ms"] = percentile({delays[i].begin(), half}, 0.95);
    state.counters[name + "_p95_second_half_ms"] = percentile({half, delays[i].end()}, 0.95);
  }
  if (loss) {
    for (auto [name, direction] : {std::pair{"up", rns::harness::RelayDirection::Up},
                                   std::pair{"down", rns::harness::RelayDirection::Down}}) {
      const auto counts = phones.relay->counts(direction);
      state.counters[std::string("frames_") + name] = static_cast<double>(counts.frames + counts.dropped);
      state.counters[std::string("dropped_") + name] = static_cast<double>(counts.dropped);
    }
    state.counters["call_ended"] = ended ? 1 : 0;
  }
  state.SetLabel(std::string(lxst::profile_name(*profile)) + " asked; ended on " + ran_on);
}
void BM_MouthToEar(benchmark::State& state) { run_call(state, state.range(0), std::nullopt); }
BENCHMARK(BM_MouthToEar)
    ->Arg(static_cast<int64_t>(lxst::LxstProfile::QualityHigh))
    ->Arg(static_cast<int64_t>(lxst::LxstProfile::QualityMedium))
    ->Arg(static_cast<int64_t>(lxst::LxstProfile::LatencyLow))
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// QualityHigh with A's link dropping the given percentage of its frames, both ways.
void BM_MouthToEarLossy(benchmark::State& state) {
  run_call(state, static_cast<int64_t>(lxst::LxstProfile::QualityHigh), static_cast<double>(state.range(0)) / 100.0);
}
BENCHMARK(BM_MouthToEarLossy)->Arg(5)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return corvanta::bench::run_process_benchmarks(argc, argv, "--mouth_to_ear_seconds=", &g_seconds);
}
