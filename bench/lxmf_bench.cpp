// LXMF message costs against the Ed25519 operation each one contains: packing and signing
// beside a bare sign of the same bytes, unpacking and checking the signature beside a bare
// verify. The ratio is the overhead of the message format.
//
// Propagation store ingest (cost 0, in memory and on disk) beside the bare 1000-round workblock
// that every accepted message costs: the ratio shows what the store adds to the stamp check.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/temp_dir_testing.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/propagation/store.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"

namespace {

using base::ByteVec;

const rns::identity::Identity& bench_identity() {
  static const rns::identity::Identity identity = rns::identity::identity_generate();
  return identity;
}

// A typical chat message: short title, 200 bytes of text, one plain and one MessagePack field.
lxmf::LxmfMessage bench_message() {
  base::Hash16 destination;
  destination.fill(0xD1);
  lxmf::LxmfMessage m = lxmf::new_lxmf_message(destination, bench_identity().hash(), "title",
                                               std::string(200, 'c'), lxmf::DeliveryMethod::Direct);
  lxmf::set_message_field(m, 1, ByteVec(16, 0x01));
  (void)lxmf::set_msgpack_field(m, 2, ByteVec{0x82, 0xA1, 'a', 0x01, 0xA1, 'b', 0xC3});
  return m;
}

// The bytes a message signature covers, for the bare loops.
ByteVec bench_signed_data(const lxmf::LxmfMessage& m) {
  const ByteVec payload = *lxmf::pack_lxmf_payload(m);
  ByteVec data;
  base::append(data, m.destination_hash);
  base::append(data, m.source_hash);
  base::append(data, payload);
  base::append(data, rns::crypto::full_hash(data));
  return data;
}

void BM_BareEd25519Sign(benchmark::State& state) {
  const ByteVec data = bench_signed_data(bench_message());
  const auto& key = *bench_identity().signing_key();
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(data));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Sign);

void BM_MessageSignAndPack(benchmark::State& state) {
  const lxmf::LxmfMessage original = bench_message();
  const auto& key = *bench_identity().signing_key();
  for (auto _ : state) {
    lxmf::LxmfMessage m = original;
    (void)lxmf::sign_lxmf_message(m, key);
    benchmark::DoNotOptimize(lxmf::pack_lxmf_message(m));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageSignAndPack);

void BM_BareEd25519Verify(benchmark::State& state) {
  const ByteVec data = bench_signed_data(bench_message());
  const auto& key = *bench_identity().signing_key();
  const auto signature = key.sign(data);
  for (auto _ : state) benchmark::DoNotOptimize(rns::crypto::ed25519_verify(key.public_key(), data, signature));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEd25519Verify);

// Argument 1 adds a 32-byte stamp, whose id is taken over the stampless re-encoding.
void BM_MessageUnpackAndVerify(benchmark::State& state) {
  lxmf::LxmfMessage m = bench_message();
  const auto& key = *bench_identity().signing_key();
  (void)lxmf::sign_lxmf_message(m, key);
  if (state.range(0) == 1) m.stamp = ByteVec(32, 0x5A);
  const ByteVec packed = *lxmf::pack_lxmf_message(m);
  for (auto _ : state) {
    auto unpacked = lxmf::unpack_lxmf_message(packed);
    const auto stripped = lxmf::strip_stamp_from_payload(*unpacked->received_payload);
    const ByteVec& payload = stripped ? *stripped : *unpacked->received_payload;
    ByteVec data;
    data.reserve(64 + payload.size());
    base::append(data, unpacked->destination_hash);
    base::append(data, unpacked->source_hash);
    base::append(data, payload);
    base::append(data, *unpacked->message_id);
    benchmark::DoNotOptimize(rns::crypto::ed25519_verify(key.public_key(), data, *unpacked->signature));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageUnpackAndVerify)->Arg(0)->Arg(1);

// A normal message of about 1 KB as it arrives: 900 bytes of text, a title, a ticket, a reply
// target and preview, and a 32-byte stamp; decoding alone, no signature check.
void BM_Unpack1KbMessage(benchmark::State& state) {
  base::Hash16 destination;
  destination.fill(0xD1);
  lxmf::LxmfMessage m = lxmf::new_lxmf_message(destination, bench_identity().hash(), "a title",
                                               std::string(900, 'c'), lxmf::DeliveryMethod::Direct);
  (void)lxmf::set_msgpack_field(m, 0x0C, ByteVec{0x92, 0xCB, 0x41, 0xDA, 0, 0, 0, 0, 0, 0, 0xC4, 0x10,
                                                 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  lxmf::set_message_field(m, 0x30, ByteVec(32, 0x42));
  lxmf::set_message_field(m, 0x31, ByteVec(40, 'p'));
  (void)lxmf::sign_lxmf_message(m, *bench_identity().signing_key());
  m.stamp = ByteVec(32, 0x5A);
  const ByteVec packed = *lxmf::pack_lxmf_message(m);
  for (auto _ : state) benchmark::DoNotOptimize(lxmf::unpack_lxmf_message(packed));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
  state.counters["bytes"] = static_cast<double>(packed.size());
}
BENCHMARK(BM_Unpack1KbMessage);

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


BENCHMARK(BM_PropagationWorkblock1000Rounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagationStoreIngestMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagationStoreIngestDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropagationStoreDuplicate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
