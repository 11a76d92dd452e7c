// Costs on the per-packet and per-announce paths: packet hash, token, announce validation
// and decryption with a ratchet list.

#include <benchmark/benchmark.h>

#include <vector>

#include "rns-crypto/crypto.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"

namespace {

using base::ByteVec;
using rns::crypto::Key32;

// Deterministic filler, so each run measures the same bytes. The cast keeps the low eight bits:
// index 0 gives 7, index 1 gives 38, and index 9 gives 286, stored as 30.
ByteVec pattern(size_t n) {
  ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

void BM_PacketHash500(benchmark::State& state) {
  const ByteVec packet = pattern(500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rns::wire::packet_hash(packet, rns::wire::HeaderType::Header1));
  }
  // The factor must stay equal to the packet size passed to pattern above, or the reported bytes
  // per second will be wrong.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 500);
}
BENCHMARK(BM_PacketHash500);

void BM_TokenEncrypt400(benchmark::State& state) {
  const ByteVec key = pattern(64);
  const ByteVec plaintext = pattern(400);
  for (auto _ : state) benchmark::DoNotOptimize(rns::crypto::token_encrypt(plaintext, key));
}
BENCHMARK(BM_TokenEncrypt400);

void BM_TokenDecrypt400(benchmark::State& state) {
  const ByteVec key = pattern(64);
  // Encrypted once before the loop, so only decryption is timed. The key must be the one the loop
  // uses, and the dereference relies on encryption having succeeded.
  const ByteVec token = *rns::crypto::token_encrypt(pattern(400), key);
  for (auto _ : state) benchmark::DoNotOptimize(rns::crypto::token_decrypt(token, key));
}
BENCHMARK(BM_TokenDecrypt400);

// What a receiver does with an announce payload: unpack, verify, check the destination.
void BM_AnnounceValidation(benchmark::State& state) {
  const auto identity = rns::identity::identity_generate();
  const auto destination = rns::identity::destination_hash("lxmf.delivery", identity.hash());
  const Key32 ratchet = rns::crypto::x25519_public_from_private(Key32{1});
  const ByteVec app_data = pattern(40);
  const auto announce = *rns::identity::build_announce(identity, "lxmf.delivery", app_data, ratchet);
  const ByteVec payload = rns::identity::pack_announce_data(announce);
  for (auto _ : state) {
    // Each step feeds the next: the unpacked data is validated, and the announcer from that is
    // checked against the destination. The results are dereferenced without a test, so the payload
    // has to be valid; it is, as long as the name and identity behind the destination match those
    // given to build_announce.
    auto data = rns::identity::unpack_announce(payload, true);
    auto announcer = rns::identity::validate_announce(*data, destination);
    benchmark::DoNotOptimize(
        rns::identity::check_announce_destination(*data, destination, *announcer, announce.public_key));
  }
}
BENCHMARK(BM_AnnounceValidation);

// identity_decrypt of a 400-byte message with N ratchets. Arg 1 (mode): 0 = encrypted to the
// last ratchet in the list (every ratchet is tried), 1 = encrypted to the identity key (every
// ratchet is tried and fails, then the identity key succeeds).
void BM_IdentityDecrypt(benchmark::State& state) {
  const size_t ratchet_count = static_cast<size_t>(state.range(0));
  const bool to_identity_key = state.range(1) == 1;
  const auto identity = rns::identity::identity_generate();
  std::vector<Key32> ratchets(ratchet_count);
  for (Key32& r : ratchets) rns::crypto::random_fill(r);

  std::optional<Key32> target;
  // back() needs a non-empty list, hence the count check. Choosing the last ratchet gives the
  // longest successful search, and an empty target makes identity_encrypt use the identity key.
  if (!to_identity_key && ratchet_count > 0) target = rns::crypto::x25519_public_from_private(ratchets.back());
  const ByteVec ciphertext = *rns::identity::identity_encrypt(identity, pattern(400), target);
  for (auto _ : state) {
    auto plaintext = rns::identity::identity_decrypt(identity, ciphertext, ratchets);
    if (!plaintext) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plaintext);
  }
}
// The case with 0 ratchets is the floor, the identity key alone. Subtracting it from the 16 and
// 512 cases shows how the cost grows with the list.
BENCHMARK(BM_IdentityDecrypt)
    ->ArgNames({"ratchets", "to_identity_key"})
    ->Args({0, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({512, 0})
    ->Args({512, 1});

// The inbound scan as the runtime runs it: keys built once, a packet no key opens tries them all.
void BM_RatchetScanUndecryptable(benchmark::State& state) {
  const size_t ratchet_count = static_cast<size_t>(state.range(0));
  const auto identity = rns::identity::identity_generate();
  std::vector<rns::crypto::X25519PrivateKey> built;
  for (size_t i = 0; i < ratchet_count; ++i) {
    Key32 raw;
    rns::crypto::random_fill(raw);
    // Each key object is constructed before timing starts, so the loop pays for the scan and not
    // for key setup, unlike BM_IdentityDecrypt, which passes raw keys.
    built.emplace_back(raw);
  }
  const auto stranger = rns::identity::identity_generate();
  const ByteVec ciphertext = *rns::identity::identity_encrypt(stranger, pattern(300), std::nullopt);
  for (auto _ : state) {
    // The last argument leaves room for every ratchet plus the identity key: 513 for 512 ratchets.
    auto scan = rns::identity::identity_decrypt_scan(identity, ciphertext, built, built.size() + 1);
    // An opened packet would mean the scan stopped early, and the time would no longer stand for a
    // full pass.
    if (scan.plaintext) state.SkipWithError("a stranger's packet opened");
    benchmark::DoNotOptimize(scan);
  }
  // One item is one key tried, so 512 ratchets count as 513 items per iteration and the inverse of
  // the item rate is the cost of a single try.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ratchet_count + 1));
}
BENCHMARK(BM_RatchetScanUndecryptable)->ArgName("ratchets")->Arg(512);

// The parts of one key's try.
void BM_X25519SharedSecret(benchmark::State& state) {
  Key32 raw;
  rns::crypto::random_fill(raw);
  const rns::crypto::X25519PrivateKey key(raw);
  Key32 other;
  rns::crypto::random_fill(other);
  // The peer key is derived from a random private key, so it is a real public key and not
  // arbitrary bytes.
  const Key32 peer = rns::crypto::x25519_public_from_private(other);
  for (auto _ : state) benchmark::DoNotOptimize(key.shared_secret(peer));
}
BENCHMARK(BM_X25519SharedSecret);

void BM_Hkdf64(benchmark::State& state) {
  const ByteVec ikm = pattern(32);
  const ByteVec salt = pattern(16);
  // The 64 bytes of output are as long as the key the token benchmarks above use.
  for (auto _ : state) benchmark::DoNotOptimize(rns::crypto::hkdf(64, ikm, base::ByteSpan(salt), std::nullopt));
}
BENCHMARK(BM_Hkdf64);

void BM_HmacSha256Of300(benchmark::State& state) {
  const ByteVec key = pattern(32);
  // The same length as the plaintext in BM_RatchetScanUndecryptable, so this time can be set
  // against one try there.
  const ByteVec message = pattern(300);
  for (auto _ : state) benchmark::DoNotOptimize(rns::crypto::hmac_sha256(key, message));
}
BENCHMARK(BM_HmacSha256Of300);

}  // namespace

BENCHMARK_MAIN();
