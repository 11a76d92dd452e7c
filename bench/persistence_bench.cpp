// Saving and loading the routing files at scale: a path table of 100,000 paths with 32 random
// blobs each, and an announce cache of 100,000 entries. Each is set against plain
// write_private_file and read_file of the same bytes (what the record layer costs on top of the
// disk) and against msgpack-c alone packing the same structure into memory and unpacking the
// same bytes into its objects. Throughput is the file's size per second. Then the peak memory of
// a load above the memory in use before it, and the actor's snapshot of the tables alone.

#include <benchmark/benchmark.h>

#include <msgpack.hpp>

#include <malloc.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-transport/actor/persistence/announces.hpp"
#include "rns-transport/actor/persistence/paths.hpp"
#include "rns-transport/actor/persistence/save.hpp"
#include "rns-transport/actor/state.hpp"

namespace {

using namespace rns;

constexpr size_t kEntries = 100'000;
constexpr size_t kBlobs = 32;
constexpr uint64_t kInterfaceId = 1;

template <typename Array>
void fill_random(Array& out, std::mt19937_64& rng) {
  for (auto& b : out) b = static_cast<uint8_t>(rng());
}

transport::PathEntry random_path(std::mt19937_64& rng) {
  transport::PathEntry path;
  path.timestamp = 1.7e9;
  path.expires = 1.7e9 + 604800;
  path.interface_id = kInterfaceId;
  path.hops = 3;
  path.next_hop.emplace();
  fill_random(*path.next_hop, rng);
  path.packet_hash.emplace();
  fill_random(*path.packet_hash, rng);
  path.random_blobs.resize(kBlobs);
  for (auto& blob : path.random_blobs) fill_random(blob, rng);
  return path;
}

transport::KnownDestination random_announce(std::mt19937_64& rng) {
  transport::KnownDestination known;
  fill_random(known.destination_hash, rng);
  known.hops = 2;
  known.app_data = base::ByteVec(24, 0x61);
  known.timestamp = 1.7e9;
  known.public_key.emplace();
  fill_random(*known.public_key, rng);
  known.packet_hash.emplace();
  fill_random(*known.packet_hash, rng);
  fill_random(known.name_hash, rng);
  known.last_used = 1.7e9;
  return known;
}

// The tables, their snapshot, and the encoded files, shared by every benchmark.
struct Fixture {
  Fixture() {
    std::mt19937_64 rng(7);
    snapshot.interface_names.emplace(kInterfaceId, "bench1");
    snapshot.paths.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) {
      transport::Hash16 destination;
      fill_random(destination, rng);
      snapshot.paths.emplace(destination, random_path(rng));
      snapshot.known_destinations.push_back(random_announce(rng));
    }
    path_table = transport::build_path_table(snapshot);
    announce_cache = transport::build_announce_cache(snapshot);
    path_bytes = *transport::encode_path_table(path_table);
    announce_bytes = *transport::encode_announce_cache(announce_cache);
    (void)base::write_private_file(dir.path() / transport::kPathTableFileName, path_bytes);
    (void)base::write_private_file(dir.path() / transport::kAnnounceCacheFileName, announce_bytes);
  }

  const base::ByteVec& bytes(int64_t which) const { return which == 0 ? path_bytes : announce_bytes; }
  std::filesystem::path file(int64_t which) const {
    return dir.path() / (which == 0 ? transport::kPathTableFileName : transport::kAnnounceCacheFileName);
  }

  transport::RoutingSnapshot snapshot;
  transport::PersistedPathTable path_table;
  transport::PersistedAnnounceCache announce_cache;
  base::ByteVec path_bytes;
  base::ByteVec announce_bytes;
  base::TempDir dir{"persistence_bench"};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Argument 0: the path table; 1: the announce cache.
void file_args(benchmark::internal::Benchmark* b) {
  b->ArgName("announces")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}

void set_bytes(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Decodes the file at `path` as the load does: read, decode, check the version.
bool load_file(int64_t which, const std::filesystem::path& path) {
  if (which == 0) {
    auto table = transport::read_path_table_file(path);
    return table && *table;
  }
  auto data = base::read_file(path);
  if (!data) return false;
  auto cache = transport::decode_announce_cache(*data);
  return cache && cache->version == transport::kAnnounceCacheVersion;
}

void BM_Save(benchmark::State& state) {
  auto& f = fixture();
  const auto path = f.dir.path() / "save.msgpack";
  for (auto _ : state) {
    auto written = state.range(0) == 0
                       ? transport::write_path_table_file_from(path, f.snapshot)
                       : transport::write_announce_cache_file_from(path, f.snapshot);
    if (!written) state.SkipWithError(written.error().message().c_str());
  }
  set_bytes(state, f.bytes(state.range(0)).size());
}

void BM_Load(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!load_file(state.range(0), f.file(state.range(0)))) state.SkipWithError("file not loaded");
  }
  set_bytes(state, f.bytes(state.range(0)).size());
}

void BM_WritePrivateFile(benchmark::State& state) {
  auto& f = fixture();
  const auto path = f.dir.path() / "raw_write";
  for (auto _ : state) {
    if (!base::write_private_file(path, f.bytes(state.range(0)))) state.SkipWithError("write failed");
  }
  set_bytes(state, f.bytes(state.range(0)).size());
}

void BM_ReadFile(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto data = base::read_file(f.file(state.range(0)));
    if (!data) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
  }
  set_bytes(state, f.bytes(state.range(0)).size());
}

template <typename Packer>
void pack_bytes(Packer& out, const base::ByteVec& bytes) {
  out.pack_array(static_cast<uint32_t>(bytes.size()));
  for (uint8_t b : bytes) out.pack_uint8(b);
}

template <typename Packer>
void pack_optional_bytes(Packer& out, const std::optional<base::ByteVec>& bytes) {
  if (bytes) {
    pack_bytes(out, *bytes);
  } else {
    out.pack_nil();
  }
}

template <typename Packer>
void pack_path(Packer& out, const transport::PersistedPathEntry& e) {
  out.pack_array(10);
  pack_bytes(out, e.destination_hash);
  out.pack_double(e.timestamp);
  pack_optional_bytes(out, e.next_hop);
  out.pack_uint8(e.hops);
  out.pack_double(e.expires);
  out.pack_array(static_cast<uint32_t>(e.random_blobs.size()));
  for (const auto& blob : e.random_blobs) pack_bytes(out, blob);
  out.pack_uint64(e.interface_id);
  out.pack(*e.interface_name);
  pack_optional_bytes(out, e.interface_hash);
  pack_optional_bytes(out, e.packet_hash);
}

template <typename Packer>
void pack_announce(Packer& out, const transport::PersistedAnnounceEntry& e) {
  out.pack_array(11);
  pack_bytes(out, e.destination_hash);
  out.pack_uint8(e.hops);
  pack_optional_bytes(out, e.app_data);
  out.pack_double(e.timestamp);
  pack_optional_bytes(out, e.public_key);
  pack_optional_bytes(out, e.ratchet);
  pack_optional_bytes(out, e.packet_hash);
  out.pack(e.retained);
  pack_bytes(out, e.name_hash);
  out.pack(e.is_path_response);
  out.pack(e.last_used.value_or(0.0));
}

// The same structure through msgpack-c's own packer, in memory.
void BM_MsgpackPack(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> out(buffer);
    out.pack_array(2);
    if (state.range(0) == 0) {
      out.pack_array(static_cast<uint32_t>(f.path_table.entries.size()));
      for (const auto& entry : f.path_table.entries) pack_path(out, entry);
    } else {
      out.pack_array(static_cast<uint32_t>(f.announce_cache.entries.size()));
      for (const auto& entry : f.announce_cache.entries) pack_announce(out, entry);
    }
    out.pack_uint32(1);
    benchmark::DoNotOptimize(buffer.data());
  }
  set_bytes(state, f.bytes(state.range(0)).size());
}

// The same bytes into msgpack-c's objects, with nothing read out of them.
void BM_MsgpackUnpack(benchmark::State& state) {
  auto& f = fixture();
  const base::ByteVec& bytes = f.bytes(state.range(0));
  for (auto _ : state) {
    auto handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(handle.get());
  }
  set_bytes(state, bytes.size());
}

// A figure of /proc/self/status, in kB; 0 when it cannot be read.
int64_t proc_status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

// One load; "peak_MB" is the resident high-water mark during it above the memory in use before.
// Freed memory that the benchmarks before it left resident is given back first: the load
// would reuse it unseen, and the figure would depend on what ran before.
void BM_LoadPeakMemory(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current VmRSS
    const int64_t before = proc_status_kb("VmRSS");
    if (!load_file(state.range(0), f.file(state.range(0)))) state.SkipWithError("file not loaded");
    state.counters["peak_MB"] = static_cast<double>(proc_status_kb("VmHWM") - before) / 1024.0;
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes(state.range(0)).size()) / (1024.0 * 1024.0);
}

// The copy of the tables a save starts from, taken on the actor, without encoding or writing:
// the actor's whole share of a save, which a transport node makes every 30 s. The argument is
// the number of paths (and known destinations) held.
void BM_SnapshotOnly(benchmark::State& state) {
  auto& f = fixture();
  const size_t entries = static_cast<size_t>(state.range(0));
  auto [actor, inbox] = transport::new_transport_state(std::make_shared<base::ManualClock>());
  for (const auto& [destination, path] : f.snapshot.paths) {
    if (actor.path_table.size() == entries) break;
    actor.path_table.insert_or_assign(destination, path);
  }
  for (const auto& known : f.snapshot.known_destinations) {
    if (actor.known_destinations.size() == entries) break;
    actor.known_destinations.emplace(known.destination_hash, known);
  }
  for (auto _ : state) {
    auto snapshot = transport::collect_routing_snapshot(actor);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * entries));
}

BENCHMARK(BM_Save)->Apply(file_args);
BENCHMARK(BM_Load)->Apply(file_args);
BENCHMARK(BM_WritePrivateFile)->Apply(file_args);
BENCHMARK(BM_ReadFile)->Apply(file_args);
BENCHMARK(BM_MsgpackPack)->Apply(file_args);
BENCHMARK(BM_MsgpackUnpack)->Apply(file_args);
BENCHMARK(BM_LoadPeakMemory)->Apply(file_args)->Iterations(1);
BENCHMARK(BM_SnapshotOnly)->ArgName("paths")->Arg(1'000)->Arg(20'000)->Arg(kEntries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
