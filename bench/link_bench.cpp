// The cost of establishing a link, both ends from request to Active, against the bare
// public-key operations it cannot avoid: two X25519 key pairs and shared secrets, two Ed25519
// key pairs, one signature and one verification.

#include <benchmark/benchmark.h>

#include <chrono>

#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link/link.hpp"

namespace {

using rns::crypto::Key32;

const rns::link::Hash16 kBenchDestination{0xd0, 0xd1, 0xd2};

// Draws a new random seed on each call. Both benchmarks call it once before their loop, so making
// this key is not timed and one key serves all iterations.
rns::identity::SigningKey bench_destination_key() {
  Key32 seed{};
  rns::crypto::random_fill(seed);
  return rns::identity::SigningKey(seed);
}

void BM_LinkEstablishment(benchmark::State& state) {
  const rns::identity::SigningKey destination = bench_destination_key();
  // Every step of the handshake gets this one fixed instant, so no clock is read in the loop and
  // no time passes between request and proof.
  const base::MonoInstant now{std::chrono::seconds(100)};
  for (auto _ : state) {
    rns::link::Link initiator = rns::link::build_link_request(kBenchDestination, 1, now);
    auto responder = rns::link::build_link_proof(initiator.handshake_payload, destination, kBenchDestination, 1, now);
    // The initiator checks the proof against the destination's public key, and the result is what
    // the responder needs in the next step to become active; the order of the four calls cannot
    // change.
    auto rtt = rns::link::validate_link_proof(initiator, responder->handshake_payload, destination.public_key(), now);
    const bool active = rns::link::handle_link_rtt(*responder, *rtt, now);
    if (!active) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(initiator.derived_key);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LinkEstablishment)->Unit(benchmark::kMicrosecond);

void BM_BarePublicKeyOperations(benchmark::State& state) {
  const rns::identity::SigningKey destination = bench_destination_key();
  const std::array<uint8_t, 83> message{};
  for (auto _ : state) {
    // New secrets in each iteration, so drawing the random bytes is timed along with the curve
    // operations.
    Key32 secret_a{}, secret_b{}, seed_a{}, seed_b{};
    rns::crypto::random_fill(secret_a);
    rns::crypto::random_fill(secret_b);
    rns::crypto::random_fill(seed_a);
    rns::crypto::random_fill(seed_b);
    const Key32 public_a = rns::crypto::x25519_public_from_private(secret_a);
    const Key32 public_b = rns::crypto::x25519_public_from_private(secret_b);
    // Each side combines its own secret with the other's public key. Both arrive at the same
    // value, but both are computed because each end of a link pays for its own.
    benchmark::DoNotOptimize(rns::crypto::x25519_shared_secret(secret_a, public_b));
    benchmark::DoNotOptimize(rns::crypto::x25519_shared_secret(secret_b, public_a));
    benchmark::DoNotOptimize(rns::crypto::ed25519_public_from_seed(seed_a));
    benchmark::DoNotOptimize(rns::crypto::ed25519_public_from_seed(seed_b));
    const auto signature = destination.sign(message);
    benchmark::DoNotOptimize(rns::crypto::ed25519_verify(destination.public_key(), message, signature));
  }
  // One item is one full set of operations, so the items per second compare directly with links
  // per second above.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BarePublicKeyOperations)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
