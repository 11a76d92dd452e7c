// The passcode vault and the recovery phrase beside the one primitive each is built on: sealing
// and opening a vault against one bare Argon2id run at the vault's costs (48128 KiB, 3 passes,
// 1 lane), deriving a phrase's keys against one bare PBKDF2-HMAC-SHA512 of 2048 rounds, and
// validating a phrase against deriving its keys. Compare the times of each group in one run.

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "corvanta-runtime/vault/vault_key.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-tolkey/seed/seed_phrase.hpp"

namespace {

using namespace corvanta::runtime;

constexpr const char* kPasscode = "correct horse battery";
constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

std::array<uint8_t, 64> private_key() {
  std::array<uint8_t, 64> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

void BM_BareArgon2id(benchmark::State& state) {
  const std::string passcode = kPasscode;
  std::array<uint8_t, 16> salt{};
  salt.fill(7);
  std::array<uint8_t, 32> out{};
  for (auto _ : state) {
    const int code = argon2id_hash_raw(kVaultPasses, kVaultMemoryCost, kVaultLanes, passcode.data(), passcode.size(),
                                       salt.data(), salt.size(), out.data(), out.size());
    benchmark::DoNotOptimize(code);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateVault(benchmark::State& state) {
  const auto key = private_key();
  for (auto _ : state) {
    auto vault = create_vault(kPasscode, key, kPhrase);
    if (!vault) state.SkipWithError(vault.error().message().c_str());
    benchmark::DoNotOptimize(vault);
  }
}
BENCHMARK(BM_CreateVault)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptVaultKey(benchmark::State& state) {
  const auto vault = create_vault(kPasscode, private_key(), kPhrase);
  for (auto _ : state) {
    auto key = decrypt_vault_key(kPasscode, *vault);
    if (!key) state.SkipWithError(key.error().message().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DecryptVaultKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePbkdf2Sha512(benchmark::State& state) {
  const std::string phrase = kPhrase;
  for (auto _ : state) {
    auto seed = rns::crypto::pbkdf2_hmac_sha512(base::as_span(phrase), base::as_span("mnemonic"), 2048, 64);
    benchmark::DoNotOptimize(seed);
  }
}
BENCHMARK(BM_BarePbkdf2Sha512)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DeriveSeedKeys(benchmark::State& state) {
  for (auto _ : state) {
    auto keys = rns::tolkey::derive_seed_keys(kPhrase);
    if (!keys) state.SkipWithError("derive failed");
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_DeriveSeedKeys)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ValidateSeedPhrase(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rns::tolkey::validate_seed_phrase(kPhrase));
}
BENCHMARK(BM_ValidateSeedPhrase)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
