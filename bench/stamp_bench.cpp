// Stamp search speed: candidates per second per thread, beside a bare SHA-256 of the same
// input size (one 64-byte block) measured in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"

namespace {

using base::ByteVec;

ByteVec material() {
  auto h = rns::crypto::full_hash(base::as_span("bench material"));
  return ByteVec(h.begin(), h.end());
}

// SHA-256 of 32 bytes: the same single block compression a candidate's finish costs.
void BM_BareSha256Of32Bytes(benchmark::State& state) {
  ByteVec data = rns::crypto::random_bytes(32);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rns::crypto::full_hash(data));
    data[0]++;
  }
  state.SetItemsProcessed(state.iterations());
}

// One candidate's value against a pre-fed 20-round workblock (no random draw).
void BM_StampCandidateValue(benchmark::State& state) {
  lxmf::StampHasher hasher(lxmf::stamp_workblock(material(), lxmf::kNetworkStampRounds));
  ByteVec candidate = rns::crypto::random_bytes(32);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hasher.value(candidate));
    candidate[0]++;
  }
  state.SetItemsProcessed(state.iterations());
}

// The whole search loop (random draws, batching, stop checks) over an unreachable cost,
// bounded by the attempt budget; reported per thread.
void BM_StampSearch(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const uint64_t attempts = 200'000 * threads;
  lxmf::StampHasher hasher(lxmf::stamp_workblock(material(), lxmf::kNetworkStampRounds));
  for (auto _ : state) {
    benchmark::DoNotOptimize(lxmf::search_stamp(hasher, 255, attempts, threads));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * attempts));
  state.counters["per_thread"] = benchmark::Counter(static_cast<double>(state.iterations() * attempts) / threads,
                                                    benchmark::Counter::kIsRate);
}

void BM_Workblock20Rounds(benchmark::State& state) {
  ByteVec m = material();
  for (auto _ : state) benchmark::DoNotOptimize(lxmf::stamp_workblock(m, lxmf::kNetworkStampRounds));
}

// A cost above the searchable ones is refused before any workblock or search.
void BM_GenerateStampRefusedCost(benchmark::State& state) {
  const ByteVec m = material();
  for (auto _ : state) benchmark::DoNotOptimize(lxmf::generate_stamp(m, lxmf::kMaxSearchableCost + 1, 3000));
}

// From cancel() on a running search that could not finish to its end: at most one batch per
// worker.
void BM_BackgroundSearchCancel(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const ByteVec m = material();
  for (auto _ : state) {
    lxmf::BackgroundStampSearch search(m, lxmf::kNetworkStampRounds, lxmf::kMaxSearchableCost, threads);
    while (!search.searching()) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    search.cancel();
    benchmark::DoNotOptimize(search.wait());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

BENCHMARK(BM_BareSha256Of32Bytes);
BENCHMARK(BM_StampCandidateValue);
BENCHMARK(BM_StampSearch)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Workblock20Rounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateStampRefusedCost);
BENCHMARK(BM_BackgroundSearchCancel)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
