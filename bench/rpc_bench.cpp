// The local RPC: decoding a shared instance's path table answer of 10,000 rows with the
// dialect's own reader, against msgpack-c's unpack of the same bytes (which builds its object
// tree in a zone and copies no string). Throughput is the answer's size per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include <msgpack.hpp>

#include "rns-runtime/rpc_dialect.hpp"

namespace {

using namespace rns::runtime;

constexpr size_t kPathRows = 10'000;

const base::ByteVec& path_table_answer() {
  static const base::ByteVec bytes = [] {
    std::mt19937_64 rng(11);
    dict_answer::PathRows answer;
    for (size_t i = 0; i < kPathRows; ++i) {
      DictPathRow row;
      row.hash.resize(16);
      for (auto& b : row.hash) b = static_cast<uint8_t>(rng());
      if (i % 2 == 0) row.via = row.hash;
      row.interface = "TCPInterface[peer " + std::to_string(i % 8) + "]";
      row.timestamp = 1.7e9 + static_cast<double>(i);
      row.expires = row.timestamp + 604800.0;
      row.hops = static_cast<uint8_t>(i % 12);
      answer.rows.push_back(std::move(row));
    }
    return *encode_dict_answer(answer);
  }();
  return bytes;
}

void BM_DecodePathTableAnswer(benchmark::State& state) {
  const auto& bytes = path_table_answer();
  const RpcDictRequest sent = dict_request::GetPathTable{};
  for (auto _ : state) {
    auto answer = decode_dict_answer(sent, bytes);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePathTableAnswer)->Unit(benchmark::kMicrosecond);

void BM_MsgpackUnpackPathTableAnswer(benchmark::State& state) {
  const auto& bytes = path_table_answer();
  for (auto _ : state) {
    auto handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(handle.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MsgpackUnpackPathTableAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
