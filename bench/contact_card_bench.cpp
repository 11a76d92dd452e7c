// The contact-card parser against the key check it cannot avoid: building the public identity
// from the 64-byte key plus two SHA-256 of that key (the identity hash and the LXMF address).
// Their ratio is the parser's own overhead (splitting, base64url, hex, the name).

#include <benchmark/benchmark.h>

#include <string>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/contacts/card_format.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"

namespace {

const rns::identity::Identity& card_identity() {
  static const auto identity = rns::identity::identity_generate();
  return identity;
}

std::string valid_card() {
  const auto& identity = card_identity();
  return corvanta::commands::build_contact_card_payload(
      "A display name of some length", std::nullopt,
      base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash())), base::to_hex(identity.hash()),
      identity.public_key());
}

void BM_ParseContactCard(benchmark::State& state) {
  const std::string card = valid_card();
  for (auto _ : state) {
    auto parsed = corvanta::commands::parse_contact_card_payload(card);
    if (!parsed) state.SkipWithError("card refused");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseContactCard);

void BM_BareKeyCheck(benchmark::State& state) {
  const auto key = card_identity().public_key();
  for (auto _ : state) {
    auto identity = rns::identity::identity_from_public_key(key);
    benchmark::DoNotOptimize(identity);
    benchmark::DoNotOptimize(rns::crypto::full_hash(key));
    benchmark::DoNotOptimize(rns::crypto::full_hash(key));
  }
}
BENCHMARK(BM_BareKeyCheck);

}  // namespace

BENCHMARK_MAIN();
