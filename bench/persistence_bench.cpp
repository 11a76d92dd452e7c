// Saving and loading a path table of 100,000 paths with 32 random blobs each, against plain
// write_private_file and read_file of the same bytes: what the record layer costs on top of
// the disk. Throughput is the file's size per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-transport/actor/persistence_paths.hpp"
#include "rns-transport/actor/persistence_save.hpp"

namespace {

using namespace rns;

constexpr size_t kPaths = 100'000;
constexpr size_t kBlobs = 32;

// One snapshot and its encoded path table, shared by every benchmark.
struct PathTableFixture {
  PathTableFixture() {
    std::mt19937_64 rng(7);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    snapshot.interface_names.emplace(1, "bench1");
    for (size_t i = 0; i < kPaths; ++i) {
      transport::Hash16 destination;
      for (auto& b : destination) b = byte();
      transport::PathEntry path;
      path.timestamp = 1.7e9;
      path.expires = 1.7e9 + 604800;
      path.interface_id = 1;
      path.hops = 3;
      path.next_hop = destination;
      path.packet_hash = transport::Hash32{};
      for (size_t j = 0; j < kBlobs; ++j) {
        transport::RandomBlob blob;
        for (auto& b : blob) b = byte();
        path.random_blobs.push_back(blob);
      }
      snapshot.paths.emplace(destination, std::move(path));
    }
    bytes = *transport::encode_path_table(transport::build_path_table(snapshot));
  }

  transport::RoutingSnapshot snapshot;
  base::ByteVec bytes;
  base::TempDir dir{"persistence_bench"};
};

PathTableFixture& fixture() {
  static PathTableFixture f;
  return f;
}

void BM_SavePathTable(benchmark::State& state) {
  auto& f = fixture();
  const auto path = f.dir / transport::kPathTableFileName;
  for (auto _ : state) {
    auto written = transport::write_path_table_file(path, transport::build_path_table(f.snapshot));
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

void BM_LoadPathTable(benchmark::State& state) {
  auto& f = fixture();
  const auto path = f.dir / "load.msgpack";
  (void)base::write_private_file(path, f.bytes);
  for (auto _ : state) {
    auto table = transport::read_path_table_file(path);
    if (!table || !*table) state.SkipWithError("path table not read");
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

void BM_WritePrivateFile(benchmark::State& state) {
  auto& f = fixture();
  const auto path = f.dir / "raw_write";
  for (auto _ : state) {
    if (!base::write_private_file(path, f.bytes)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

void BM_ReadFile(benchmark::State& state) {
  auto& f = fixture();
  const auto path = f.dir / "raw_read";
  (void)base::write_private_file(path, f.bytes);
  for (auto _ : state) {
    auto data = base::read_file(path);
    if (!data) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}

BENCHMARK(BM_SavePathTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPathTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePrivateFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
