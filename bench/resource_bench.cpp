// Resource throughput, both ends in memory, against token encryption of the same data.

#include <benchmark/benchmark.h>

#include "rns-crypto/crypto.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-protocol/resource.hpp"

namespace {

using namespace rns::protocol;

// 4,194,304 bytes. It is both the size every transfer must add up to and the basis of the
// throughput figures.
constexpr size_t kDataSize = 4 << 20;

// The bytes are drawn once, on the first call, and then shared, so the transfers and the bare
// token benchmark work on the same data.
const base::ByteVec& bench_data() {
  static const base::ByteVec data = rns::crypto::random_bytes(kDataSize);
  return data;
}

// One segment from advertisement to proof; gives the assembled data's size.
size_t run_segment(ResourceSegment segment, const ResourceDecryptFn& decrypt) {
  // Time is a local value moved on by hand, 1 ms for each request, so nothing sleeps and the
  // figure holds processing alone.
  base::MonoInstant now{};
  Resource sender(std::move(segment), std::chrono::milliseconds(10), now);
  const auto adv = unpack_resource_advertisement(
                       advertise_resource(sender, now).get<ResourceAction::SendAdvertisement>()->payload)
                       .value();
  RandomHash random;
  std::copy_n(adv.random_hash.begin(), 4, random.begin());
  const ResourceFlags flags{adv.encrypted,  adv.compressed,  adv.split,
                            adv.is_request, adv.is_response, adv.has_metadata};
  // The receiver is built from the advertisement's fields alone, as a remote end would have to do
  // it. Both ends get the same 10 ms duration and start from the same instant.
  auto receiver = new_inbound_resource(adv.part_count, adv.transfer_size, adv.data_size, random, adv.resource_hash,
                                       flags, rns::crypto::split_hashmap(adv.hashmap), std::chrono::milliseconds(10),
                                       now)
                      .value();
  ResourceAction next = request_next_parts(receiver, now);
  // Each turn passes one request to the sender and its answers back to the receiver. The loop ends
  // on the first action that is not another request.
  while (next.is<ResourceAction::SendRequest>()) {
    const auto request = std::get<ResourceAction::SendRequest>(std::move(next.value)).payload;
    now += std::chrono::milliseconds(1);
    // The payload has just been moved out, yet `next` would still count as a request. Without this
    // reset, a turn whose answers bring no new action would loop again on a spent request.
    next = ResourceAction::None{};
    for (const auto& a : serve_resource_request(sender, request, now)) {
      // Every part's result overwrites `next`, so the action left by the last answer decides
      // whether another request follows.
      if (const auto* part = a.get<ResourceAction::SendPart>()) next = receive_resource_part(receiver, part->part, now);
      if (const auto* hmu = a.get<ResourceAction::SendHmu>()) {
        auto update = unpack_hashmap_update(hmu->payload).value();
        next = apply_hashmap_update(receiver, update.segment, update.hashmap, now);
      }
    }
  }
  auto assembled = assemble_resource(receiver, decrypt).value();
  // The proof goes back to the sender as well, so the timing covers the exchange up to the point
  // where the sender accepts it.
  if (!apply_resource_proof(sender, assembled.proof_payload)) std::abort();
  return assembled.data.size();
}

// Segments are created inside the timed loop, so splitting and, where `encrypt` is set, encrypting
// count towards the figure along with the exchange.
void run_transfer(benchmark::State& state, const ResourceEncryptFn& encrypt, const ResourceDecryptFn& decrypt) {
  for (auto _ : state) {
    auto segments = create_resource(bench_data(), false, std::nullopt, std::nullopt, false, encrypt).value();
    size_t total = 0;
    for (auto& segment : segments) total += run_segment(std::move(segment), decrypt);
    if (total != kDataSize) std::abort();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataSize);
}

void BM_ResourceTransfer4MiB(benchmark::State& state) { run_transfer(state, nullptr, nullptr); }
BENCHMARK(BM_ResourceTransfer4MiB)->Unit(benchmark::kMillisecond);

void BM_ResourceTransfer4MiBLinkEncrypted(benchmark::State& state) {
  // Made once before the loop, so the cost of setting up the key stays out of the transfer time.
  const rns::link::DerivedLinkKey key(rns::crypto::random_bytes(32), rns::crypto::random_bytes(32));
  auto encrypt = [&](base::ByteSpan in) { return rns::link::link_encrypt(key, in).value(); };
  // Whatever `link_decrypt` reports is turned into the one error kind, because the resource
  // layer's callback has to return a `ResourceError`.
  auto decrypt = [&](base::ByteSpan in) -> std::expected<base::ByteVec, ResourceError> {
    auto out = rns::link::link_decrypt(key, in);
    if (!out) return std::unexpected(ResourceError{ResourceError::Kind::DecryptFailed});
    return std::move(*out);
  };
  run_transfer(state, encrypt, decrypt);
}
BENCHMARK(BM_ResourceTransfer4MiBLinkEncrypted)->Unit(benchmark::kMillisecond);

// The floor for the encrypted transfer: all 4 MiB sealed and opened as a single token, with no
// parts, hashes, requests or proof.
void BM_TokenEncryptDecrypt4MiB(benchmark::State& state) {
  auto key = rns::crypto::random_bytes(64);
  for (auto _ : state) {
    auto token = rns::crypto::token_encrypt(bench_data(), key).value();
    auto plain = rns::crypto::token_decrypt(token, key).value();
    benchmark::DoNotOptimize(plain.data());
  }
  base::secure_zero(key);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataSize);
}
BENCHMARK(BM_TokenEncryptDecrypt4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
