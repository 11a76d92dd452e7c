// Propagation store ingest (cost 0, in memory and on disk) beside the bare 1000-round workblock
// that every accepted message costs: the ratio shows what the store adds to the stamp check.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/temp_dir_testing.hpp"
#include "lxmf-core/propagation_store.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"

namespace {

using base::ByteVec;

// A distinct 600-byte message with a 32-byte stamp per iteration.
ByteVec ingest_message(uint64_t n) {
  ByteVec m = rns::crypto::random_bytes(632);
  for (int i = 0; i < 8; ++i) m[16 + i] = static_cast<uint8_t>(n >> (8 * i));
  return m;
}

void BM_PropagationWorkblock1000Rounds(benchmark::State& state) {
  const base::Hash32 material = rns::crypto::full_hash(ingest_message(0));
  for (auto _ : state) benchmark::DoNotOptimize(lxmf::stamp_workblock(material, lxmf::kPropagationStampRounds));
  state.SetItemsProcessed(state.iterations());
}

void BM_PropagationStoreIngestMemory(benchmark::State& state) {
  lxmf::PropagationNode node = lxmf::new_in_memory_propagation_node({}, {});
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const ByteVec message = ingest_message(++n);
    state.ResumeTiming();
    benchmark::DoNotOptimize(lxmf::store_propagated_message(node, message));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PropagationStoreIngestDisk(benchmark::State& state) {
  base::TempDir dir("lxmf_bench");
  auto node = lxmf::load_propagation_store({}, {}, dir.path());
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const ByteVec message = ingest_message(++n);
    state.ResumeTiming();
    benchmark::DoNotOptimize(lxmf::store_propagated_message(*node, message));
  }
  state.SetItemsProcessed(state.iterations());
}

// A repeat costs no work: it is dropped before the workblock.
void BM_PropagationStoreDuplicate(benchmark::State& state) {
  lxmf::PropagationNode node = lxmf::new_in_memory_propagation_node({}, {});
  const ByteVec message = ingest_message(1);
  (void)lxmf::store_propagated_message(node, message);
  for (auto _ : state) benchmark::DoNotOptimize(lxmf::store_propagated_message(node, message));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PropagationWorkblock1000Rounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagationStoreIngestMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagationStoreIngestDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagationStoreDuplicate)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
