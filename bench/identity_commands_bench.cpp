// Restoring an identity from its phrase through the command, beside its floor: the phrase's
// PBKDF2-HMAC-SHA512 (2048 rounds) and one store of the key. Listing 20 identities (half of
// them in a passcode vault) through the command, beside the bare database listing. Each pair's
// ratio is the command's overhead.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "corvanta-commands/commands/identity/creation.hpp"
#include "corvanta-commands/commands/identity/listing.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace {

using namespace corvanta;
namespace fs = std::filesystem;

constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr int kListed = 20;

harness::RuntimeFixture& fixture() {
  static auto* fx = new harness::RuntimeFixture;
  return *fx;
}

// Forgets every stored identity, so the same one can be stored again.
void forget_identities(harness::RuntimeFixture& fx) {
  fx.exec("DELETE FROM identities");
  fs::remove_all(fx.data_dir() / ".corvanta" / "identities");
}

void BM_RestoreSeedIdentityCommand(benchmark::State& st) {
  auto& fx = fixture();
  forget_identities(fx);
  for (auto _ : st) {
    commands::RestoreSeedArgs args{.phrase = kPhrase, .nickname = std::nullopt};
    auto result = fx.run(commands::restore_seed_identity(commands::CommandContext{fx.state_ptr()}, std::move(args)));
    if (!result) std::abort();
    st.PauseTiming();
    forget_identities(fx);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreSeedIdentityCommand)->Unit(benchmark::kMillisecond);

void BM_BarePbkdf2AndImport(benchmark::State& st) {
  auto& fx = fixture();
  forget_identities(fx);
  const std::string salt = "mnemonic";
  for (auto _ : st) {
    std::array<uint8_t, 64> seed{};
    if (PKCS5_PBKDF2_HMAC(kPhrase, static_cast<int>(std::string(kPhrase).size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                          EVP_sha512(), static_cast<int>(seed.size()), seed.data()) != 1) {
      std::abort();
    }
    auto imported = runtime::import_identity_key(fx.data_dir() / ".corvanta", seed, "", fx.db());
    if (!imported) std::abort();
    st.PauseTiming();
    forget_identities(fx);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_BarePbkdf2AndImport)->Unit(benchmark::kMillisecond);

harness::RuntimeFixture& listed_fixture() {
  static auto* fx = [] {
    auto* f = new harness::RuntimeFixture;
    for (int i = 0; i < kListed; ++i) {
      char hash[33];
      std::snprintf(hash, sizeof hash, "%032x", i);
      db::upsert_identity(f->db(), hash, hash, "nick", "Name");
      const fs::path dir = f->data_dir() / ".corvanta" / "identities" / hash;
      fs::create_directories(dir);
      if (i % 2 == 0) {
        std::ofstream(dir / "identity.enc")
            << R"({"version": 1, "kdf": "argon2id", "m_cost": 48128, "t_cost": 3, "p_cost": 1, "salt": ")"
            << std::string(32, 'a') << R"(", "token": ")" << std::string(288, 'b') << R"(", "mnemonic_token": ")"
            << std::string(320, 'c') << "\"}";
      } else {
        std::ofstream(dir / "identity") << std::string(64, 'k');
      }
    }
    return f;
  }();
  return *fx;
}

void BM_ListIdentitiesCommand(benchmark::State& st) {
  auto& fx = listed_fixture();
  for (auto _ : st) {
    auto result = fx.run(commands::api_list_identities(commands::CommandContext{fx.state_ptr()}));
    if (!result || result->size() != kListed) std::abort();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ListIdentitiesCommand)->Unit(benchmark::kMicrosecond);

void BM_BareListIdentities(benchmark::State& st) {
  auto& fx = listed_fixture();
  for (auto _ : st) {
    auto list = db::list_identities(fx.db());
    if (list.size() != kListed) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_BareListIdentities)->Unit(benchmark::kMicrosecond);

void BM_ListIdentitiesOnThisThread(benchmark::State& st) {
  auto& fx = listed_fixture();
  const fs::path app_dir = fx.data_dir() / ".corvanta";
  for (auto _ : st) {
    auto list = db::list_identities(fx.db());
    for (auto& record : list) commands::add_protection_flags(record, app_dir);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListIdentitiesOnThisThread)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
