// Restoring an identity from its phrase through the command, beside its floor: the phrase's
// PBKDF2-HMAC-SHA512 (2048 rounds) and one store of the key. Listing 20 identities (half of
// them in a passcode vault) through the command, beside the bare database listing. A first
// passcode protection through the command, beside the three Argon2id runs it cannot avoid
// (seal, then open key and phrase to verify). A switch between two software identities running
// on loopback TCP, beside a bare shutdown and start of the target. A backup export and the
// preview of a backup with its phrase, beside the one and two Argon2id runs they cannot avoid.
// Each pair's ratio is the command's overhead.

#include <benchmark/benchmark.h>

#include <argon2.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <string>
#include <utility>

#include "base/file.hpp"
#include "corvanta-commands/commands/identity/activation.hpp"
#include "corvanta-commands/commands/identity/creation.hpp"
#include "corvanta-commands/commands/identity/export.hpp"
#include "corvanta-commands/commands/identity/import.hpp"
#include "corvanta-commands/commands/identity/listing.hpp"
#include "corvanta-commands/commands/identity/passcode.hpp"
#include "corvanta-db/peers/identities.hpp"
#include "corvanta-runtime/lxmf/startup.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "corvanta-runtime/vault/encrypted_vault.hpp"
#include "rns-runtime/lifecycle.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace {

using namespace corvanta;
namespace fs = std::filesystem;

// The widely known BIP39 test phrase. Being fixed, it leads to the same identity on each restore,
// which is why the benchmarks that store it clear the identities between iterations.
constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr int kListed = 20;

// Built on first use and never deleted, so no destructor runs at exit. The restore, PBKDF2 and
// passcode benchmarks share its database and directory, so each of them has to clear the
// identities left by the one before.
harness::RuntimeFixture& fixture() {
  static auto* fx = new harness::RuntimeFixture;
  return *fx;
}

// Forgets every stored identity, so the same one can be stored again.
void forget_identities(harness::RuntimeFixture& fx) {
  // Rows and key directories have to go together; removing only one would leave the database and
  // the disk disagreeing about which identities exist.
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
    // The cleanup is kept off the clock but must happen within the iteration, because the next one
    // restores the same phrase again.
    st.PauseTiming();
    forget_identities(fx);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreSeedIdentityCommand)->Unit(benchmark::kMillisecond);

void BM_BarePbkdf2AndImport(benchmark::State& st) {
  auto& fx = fixture();
  forget_identities(fx);
  // BIP39 salts with this word followed by the optional passphrase; none is appended here.
  const std::string salt = "mnemonic";
  for (auto _ : st) {
    std::array<uint8_t, 64> seed{};
    // OpenSSL returns 1 on success. Any other result aborts, since a failed derivation would make
    // the floor look cheaper than it is.
    if (PKCS5_PBKDF2_HMAC(kPhrase, static_cast<int>(std::string(kPhrase).size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                          EVP_sha512(), static_cast<int>(seed.size()), seed.data()) != 1) {
      std::abort();
    }
    // The whole 64-byte seed is handed over as the key, so this covers the derivation and one
    // store, without the command around them.
    auto imported = runtime::import_identity_key(fx.data_dir() / ".corvanta", seed, "", fx.db());
    if (!imported) std::abort();
    st.PauseTiming();
    forget_identities(fx);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_BarePbkdf2AndImport)->Unit(benchmark::kMillisecond);

// Kept apart from fixture() so that forget_identities in other benchmarks cannot remove these
// rows. The lambda fills it once, and the listing benchmarks only read it afterwards.
harness::RuntimeFixture& listed_fixture() {
  static auto* fx = [] {
    auto* f = new harness::RuntimeFixture;
    for (int i = 0; i < kListed; ++i) {
      // Room for 32 hex digits and the terminating zero. Index 10 becomes 31 zeros and an "a", so
      // each index gets its own hash and directory.
      char hash[33];
      std::snprintf(hash, sizeof hash, "%032x", i);
      db::upsert_identity(f->db(), hash, hash, "nick", "Name");
      const fs::path dir = f->data_dir() / ".corvanta" / "identities" / hash;
      fs::create_directories(dir);
      // Even indexes get a vault file and odd ones a plain key file, ten of each for kListed = 20.
      if (i % 2 == 0) {
        // The salt and tokens are runs of a single letter, not sealed data, so these entries serve
        // for listing and not for unlocking. The temporary stream closes at the end of the
        // statement, so the file is complete before any listing reads it.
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
    // The count is checked so that a listing that drops entries cannot pass as a fast one.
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

// The middle step between the two benchmarks above: the bare listing plus the protection flags,
// called directly. Its excess over the bare listing is the cost of the flags for 20 identities;
// what the command takes beyond it is the command's own handling.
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

// One stored plain identity with its phrase, made again before each protection.
struct PlainIdentity {
  // Also the name of the identity's directory, where the passcode benchmark puts the files back.
  std::string hash;
  std::string key;
};

// Restores the phrase into an emptied store and reads the key file back into memory, because the
// passcode benchmark needs the exact bytes to recreate the file after each protection.
PlainIdentity plain_identity(harness::RuntimeFixture& fx) {
  forget_identities(fx);
  commands::RestoreSeedArgs args{.phrase = kPhrase, .nickname = std::nullopt};
  auto made = fx.run(commands::restore_seed_identity(commands::CommandContext{fx.state_ptr()}, std::move(args)));
  if (!made) std::abort();
  PlainIdentity out{(*made)["hash"].get<std::string>(), {}};
  std::ifstream in(fx.data_dir() / ".corvanta" / "identities" / out.hash / "identity", std::ios::binary);
  out.key.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

void BM_FirstSetPasscodeCommand(benchmark::State& st) {
  auto& fx = fixture();
  const PlainIdentity plain = plain_identity(fx);
  const fs::path dir = fx.data_dir() / ".corvanta" / "identities" / plain.hash;
  for (auto _ : st) {
    commands::SetPasscodeArgs args{.hash = plain.hash, .passcode = "open sesame", .current = std::nullopt};
    auto result = fx.run(commands::set_identity_passcode(commands::CommandContext{fx.state_ptr()}, std::move(args)));
    if (!result) std::abort();
    st.PauseTiming();
    // Takes the protection back: the vault goes, and the plain key and phrase files return.
    // Without this the next iteration would meet an identity that already has a passcode, while
    // its arguments give no current one, and it would no longer be a first protection.
    fs::remove(dir / "identity.enc");
    if (!base::write_private_file(dir / "identity", base::as_span(plain.key))) std::abort();
    if (!base::write_private_file(dir / "identity.seed", base::as_span(std::string(kPhrase)))) std::abort();
    st.ResumeTiming();
  }
}
// Real time is used because the default, the CPU time of the benchmark's own thread, would leave
// out work done on other threads.
BENCHMARK(BM_FirstSetPasscodeCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// `runs` Argon2id derivations with the vault's costs, nothing else.
void bare_argon2id(benchmark::State& st, int runs) {
  const std::string passcode = "open sesame";
  std::array<uint8_t, 16> salt{};
  salt.fill(7);
  std::array<uint8_t, 32> out{};
  for (auto _ : st) {
    for (int run = 0; run < runs; ++run) {
      // The order is passes, memory in KiB, lanes. All three are plain integers, so swapping them
      // would still compile. Taking them from the vault's constants keeps this floor in step when
      // the vault's costs change.
      const int code = argon2id_hash_raw(runtime::kVaultPasses, runtime::kVaultMemoryCost, runtime::kVaultLanes,
                                         passcode.data(), passcode.size(), salt.data(), salt.size(), out.data(),
                                         out.size());
      if (code != ARGON2_OK) std::abort();
      benchmark::DoNotOptimize(out);
    }
  }
}

void BM_ThreeBareArgon2id(benchmark::State& st) { bare_argon2id(st, 3); }
BENCHMARK(BM_ThreeBareArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two software identities, the first running, each run listening on a loopback TCP port.
struct SwitchRig {
  harness::RuntimeFixture fx;
  std::string hashes[2];
  // The config has to be on disk and both identities stored before the runtime starts. Port 0 lets
  // the system pick a free port at each start, so repeated restarts do not compete for a fixed
  // one, and share_instance = No keeps the rig from using a Reticulum instance shared on the
  // machine.
  SwitchRig() {
    const fs::path config = fx.data_dir() / ".corvanta" / "reticulum";
    fs::create_directories(config);
    std::ofstream(config / "config") << "[reticulum]\nshare_instance = No\n\n[interfaces]\n[[Loopback]]\n"
                                        "type = TCPServerInterface\nlisten_ip = 127.0.0.1\nlisten_port = 0\n";
    for (auto& hash : hashes) {
      auto made = fx.run(commands::api_create_identity(commands::CommandContext{fx.state_ptr()}, {}));
      if (!made) std::abort();
      hash = (*made)["hash"].get<std::string>();
    }
    fx.start_runtime();
  }
  // Hash of the identity now running, or an empty string when none is loaded. The lock covers both
  // the test and the copy, so the value cannot be replaced between them by code that holds the
  // same mutex.
  std::string loaded() {
    std::lock_guard lock(fx.state().lxmf.mutex);
    return fx.state().lxmf.value ? fx.state().lxmf.value->identity_hash_hex : "";
  }
};

// One rig serves the switch, restart, export and preview benchmarks, so each starts with whichever
// identity the previous one left running.
SwitchRig& switch_rig() {
  static auto* rig = new SwitchRig;
  return *rig;
}

void BM_SwitchIdentityCommand(benchmark::State& st) {
  auto& rig = switch_rig();
  // The library may call this function several times while it settles the iteration count, and an
  // odd number of switches leaves the other identity running. With hashes[0] loaded the first
  // target is 1, otherwise 0, so the first switch is never to the identity already running.
  size_t next = rig.loaded() == rig.hashes[0] ? 1 : 0;
  for (auto _ : st) {
    auto result = rig.fx.drive(commands::switch_identity(commands::CommandContext{rig.fx.state_ptr()}, rig.hashes[next]));
    // Success alone is not enough: the loaded hash must be the target, or the iteration timed
    // something other than a switch.
    if (!result || rig.loaded() != rig.hashes[next]) std::abort();
    next ^= 1;
  }
}
BENCHMARK(BM_SwitchIdentityCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareShutdownAndStart(benchmark::State& st) {
  auto& rig = switch_rig();
  size_t next = rig.loaded() == rig.hashes[0] ? 1 : 0;
  for (auto _ : st) {
    st.PauseTiming();
    // start_runtime is given no hash, so the target is chosen through the active identity in the
    // database. This has to be set before the start and is left out of the timing.
    if (!db::set_active_identity(rig.fx.db(), rig.hashes[next])) std::abort();
    st.ResumeTiming();
    rig.fx.drive(runtime::shutdown_runtime(rig.fx.state_ptr()));
    {
      // A new shutdown signal goes in after the old runtime has stopped and before the next
      // starts, so the two do not share one. The braces release the lock before start_runtime
      // works on the same state.
      std::unique_lock lock(rig.fx.state().shutdown.mutex);
      rig.fx.state().shutdown.value = rns::runtime::new_shutdown_signal();
    }
    rig.fx.drive(runtime::start_runtime(rig.fx.data_dir(), rig.fx.state_ptr()));
    if (rig.loaded() != rig.hashes[next]) std::abort();
    next ^= 1;
  }
}
BENCHMARK(BM_BareShutdownAndStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// A backup of the running identity (with its phrase) through the command: the key and row
// reads, one Argon2id run and the sealing, beside one bare run. Its preview opens key and
// phrase, each with its own run: beside two bare runs.
void BM_ExportBackupCommand(benchmark::State& st) {
  auto& rig = switch_rig();
  // Read once, since exporting does not change the running identity; which of the two it is
  // depends on the benchmarks run before.
  const std::string hash = rig.loaded();
  for (auto _ : st) {
    auto result = rig.fx.drive(
        commands::api_export_identity_backup_base64(commands::CommandContext{rig.fx.state_ptr()}, hash, "123456"));
    if (!result) std::abort();
  }
}
BENCHMARK(BM_ExportBackupCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneBareArgon2id(benchmark::State& st) { bare_argon2id(st, 1); }
BENCHMARK(BM_OneBareArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewBackupWithPhraseCommand(benchmark::State& st) {
  auto& rig = switch_rig();
  // The backup is made once, outside the timing. Its passcode must match the one given to the
  // preview below, or opening it fails and the benchmark aborts.
  auto exported = rig.fx.drive(
      commands::api_export_identity_backup_base64(commands::CommandContext{rig.fx.state_ptr()}, rig.loaded(), "123456"));
  if (!exported) std::abort();
  const std::string backup = (*exported)["backup_base64"].get<std::string>();
  for (auto _ : st) {
    // Built anew each time because the command takes the arguments by move; backup itself is
    // copied and stays intact. Nothing is cleared between iterations, unlike in the restore
    // benchmarks.
    commands::ImportIdentityArgs args{.key = backup, .nickname = std::nullopt, .passcode = "123456"};
    auto result = rig.fx.drive(
        commands::api_preview_identity_import_base64(commands::CommandContext{rig.fx.state_ptr()}, std::move(args)));
    if (!result) std::abort();
  }
}
BENCHMARK(BM_PreviewBackupWithPhraseCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoBareArgon2id(benchmark::State& st) { bare_argon2id(st, 2); }
BENCHMARK(BM_TwoBareArgon2id)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
