// The security-key flows against the simulated key behind the real PC/SC service, each beside
// the bare sequence of commands it sends, replayed on one connection (plus the one PBKDF2 of the
// flows that derive keys from a phrase). Compare BM_Flow/<n> with BM_Bare/<n> of one run, and
// likewise a signature through the worker (BM_SignThroughWorker, BM_SignBare) and the opening of
// a hardware identity (BM_OpenHardwareIdentity, BM_OpenBare).
// Needs private namespaces for pcscd (see tests/harness/piv_card_service.hpp).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-runtime/hardware/flows.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-tolkey/backend/piv_signer.hpp"
#include "rns-tolkey/backend/token_worker.hpp"
#include "rns-tolkey/hwid/hwid_record.hpp"
#include "rns-tolkey/transport/apdu.hpp"
#include "rns-tolkey/transport/pcsc_api.hpp"
#include "tests/harness/piv_card_service.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace {

namespace rt = corvanta::runtime;
namespace tk = rns::tolkey;
using json = nlohmann::json;

constexpr const char* kBenchPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

corvanta::harness::PivCardService& card() { return corvanta::harness::piv_card_service(); }

struct BenchFlow {
  const char* name;
  bool derives;  // one PBKDF2 of a phrase
  std::function<void(corvanta::harness::RuntimeFixture&)> arrange;
  std::function<bool(const rt::HardwareFlowEnv&)> run;
};

rns::identity::Identity& bench_identity() {
  static rns::identity::Identity identity = rns::identity::identity_generate();
  return identity;
}

void put_bench_identity() {
  auto seed = bench_identity().ed25519_seed();
  card().control({{"op", "put"}, {"slot", "9a"}, {"private", base::to_hex(*seed)}});
  card().control({{"op", "put"}, {"slot", "9d"}, {"private", base::to_hex(*bench_identity().x25519_private())}});
  base::secure_zero(*seed);
}

const std::vector<BenchFlow>& bench_flows() {
  static const std::vector<BenchFlow> flows = {
      {"hardware_only", false, [](auto&) {},
       [](const rt::HardwareFlowEnv& env) {
         return rt::hw_provision_hardware_only(env, {"", "8642", {}, true}).has_value();
       }},
      {"recoverable", true, [](auto&) {},
       [](const rt::HardwareFlowEnv& env) {
         return rt::hw_provision_recoverable(env, {"", "8642", {}, true}).has_value();
       }},
      {"restore", true, [](auto&) {},
       [](const rt::HardwareFlowEnv& env) {
         return rt::hw_restore(env, kBenchPhrase, {"", "8642", {}, true}).has_value();
       }},
      {"import_existing", false, [](auto&) { put_bench_identity(); },
       [](const rt::HardwareFlowEnv& env) { return rt::hw_import_existing(env, "bench").has_value(); }},
      {"change_pin", false,
       [](corvanta::harness::RuntimeFixture& fx) {
         put_bench_identity();
         (void)rt::hw_import_existing({fx.state().app_dir, fx.db()}, "bench");
       },
       [](const rt::HardwareFlowEnv& env) {
         return rt::hw_change_pin(env, base::to_hex(bench_identity().hash()), "123456", "8642").has_value();
       }},
      {"reset", false, [](auto&) { put_bench_identity(); },
       [](const rt::HardwareFlowEnv& env) { return rt::hw_reset_piv(env).has_value(); }},
  };
  return flows;
}

void fresh_card(corvanta::harness::RuntimeFixture& fx, const BenchFlow& flow) {
  card().control({{"op", "factory"}});
  std::filesystem::remove_all(fx.state().app_dir / "identities");
  flow.arrange(fx);
  card().control({{"op", "journal"}, {"clear", true}});
}

// The commands sent bare on one connection to the key, which ends with a reset (out of the
// timing unless `time_reset`).
bool replay_commands(benchmark::State& state, tk::PcscApi& pcsc, const std::vector<base::ByteVec>& commands,
                     bool time_reset) {
  auto context = pcsc.establish_context();
  if (!context) return false;
  auto readers = pcsc.list_readers(*context);
  auto connection = pcsc.connect(*context, "Yubico YubiKey 00 00");
  if (!readers || !connection) {
    pcsc.release_context(*context);
    return false;
  }
  for (const auto& command : commands) {
    auto answer = pcsc.transmit(connection->card, connection->protocol, command, 4096);
    benchmark::DoNotOptimize(answer);
  }
  if (!time_reset) state.PauseTiming();
  pcsc.disconnect(connection->card, tk::Disposition::Reset);
  pcsc.release_context(*context);
  if (!time_reset) state.ResumeTiming();
  return true;
}

bool card_ready(benchmark::State& state) {
  if (card().ready()) return true;
  state.SkipWithError(card().failure().c_str());
  return false;
}

void BM_Flow(benchmark::State& state) {
  if (!card_ready(state)) return;
  const BenchFlow& flow = bench_flows()[static_cast<size_t>(state.range(0))];
  state.SetLabel(flow.name);
  corvanta::harness::RuntimeFixture fx;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_card(fx, flow);
    state.ResumeTiming();
    if (!flow.run({fx.state().app_dir, fx.db()})) state.SkipWithError("flow failed");
  }
}

// The flow's commands, as the card received them, sent again on one connection.
void BM_Bare(benchmark::State& state) {
  if (!card_ready(state)) return;
  const BenchFlow& flow = bench_flows()[static_cast<size_t>(state.range(0))];
  state.SetLabel(flow.name);
  corvanta::harness::RuntimeFixture fx;
  fresh_card(fx, flow);
  if (!flow.run({fx.state().app_dir, fx.db()})) return state.SkipWithError("flow failed");
  std::vector<base::ByteVec> commands;
  const json journal = card().control({{"op", "journal"}, {"clear", true}});
  for (const auto& hex : journal["commands"]) commands.push_back(*base::from_hex(hex.get<std::string>()));
  tk::PcscApi& pcsc = tk::system_pcsc();
  for (auto _ : state) {
    state.PauseTiming();
    fresh_card(fx, flow);
    state.ResumeTiming();
    if (!replay_commands(state, pcsc, commands, true)) return state.SkipWithError("no reader");
    if (flow.derives) {
      auto seed = rns::crypto::pbkdf2_hmac_sha512(base::as_span(kBenchPhrase), base::as_span("mnemonic"), 2048, 64);
      benchmark::DoNotOptimize(seed);
    }
  }
  state.counters["commands"] = static_cast<double>(commands.size());
}

BENCHMARK(BM_Flow)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Bare)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The record of the key's identity, as provisioning wrote it.
tk::HwidConfig bench_record() {
  tk::HwidConfig config;
  config.keys.ed25519_pub = base::to_hex(bench_identity().ed25519_public());
  config.keys.x25519_pub = base::to_hex(bench_identity().x25519_public());
  return config;
}

// The card's journal since the last look, as command bytes.
std::vector<base::ByteVec> journal_commands() {
  std::vector<base::ByteVec> commands;
  const json journal = card().control({{"op", "journal"}, {"clear", true}});
  for (const auto& hex : journal["commands"]) commands.push_back(*base::from_hex(hex.get<std::string>()));
  return commands;
}

int card_resets() { return card().control({{"op", "wait_reset"}, {"after", -1}})["resets"].get<int>(); }

// Waits until the identity's worker has ended with its reset of the key.
void drop_and_wait(std::optional<rns::identity::Identity>& identity) {
  const int resets = card_resets();
  identity.reset();
  card().control({{"op", "wait_reset"}, {"after", resets}});
}

const base::ByteVec kSignedMessage(32, 0x5A);

// One signature through the identity: signer, request queue, worker thread, key.
void BM_SignThroughWorker(benchmark::State& state) {
  if (!card_ready(state)) return;
  card().control({{"op", "factory"}});
  put_bench_identity();
  std::optional<rns::identity::Identity> identity;
  if (auto opened = tk::open_hardware_identity(bench_record(), "123456"); opened) identity = std::move(*opened);
  if (!identity) return state.SkipWithError("open failed");
  for (auto _ : state) {
    auto signature = rns::identity::identity_sign(*identity, kSignedMessage);
    if (!signature) return state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(signature);
  }
  drop_and_wait(identity);
}

// The same GENERAL AUTHENTICATE sent bare on a connection whose PIN was verified once.
void BM_SignBare(benchmark::State& state) {
  if (!card_ready(state)) return;
  card().control({{"op", "factory"}});
  put_bench_identity();
  tk::PcscApi& pcsc = tk::system_pcsc();
  auto context = pcsc.establish_context();
  if (!context) return state.SkipWithError("no PC/SC");
  auto connection = pcsc.connect(*context, "Yubico YubiKey 00 00");
  if (!connection) return state.SkipWithError("no reader");
  const base::ByteVec pin = {'1', '2', '3', '4', '5', '6', 0xFF, 0xFF};
  const base::ByteVec sign = tk::piv_sign(kSignedMessage);
  for (const auto& command : {tk::select_piv_command(), tk::build_apdu(tk::kInsVerify, 0x00, 0x80, pin)})
    (void)pcsc.transmit(connection->card, connection->protocol, command, 4096);
  for (auto _ : state) {
    auto answer = pcsc.transmit(connection->card, connection->protocol, sign, 4096);
    if (!answer || answer->size() < 2 || (*answer)[answer->size() - 2] != 0x90)
      return state.SkipWithError("sign refused");
    benchmark::DoNotOptimize(answer);
  }
  pcsc.disconnect(connection->card, tk::Disposition::Reset);
  pcsc.release_context(*context);
}

// Opening the identity: detection, the worker's session, both slots checked, the PIN verified.
void BM_OpenHardwareIdentity(benchmark::State& state) {
  if (!card_ready(state)) return;
  card().control({{"op", "factory"}});
  put_bench_identity();
  const tk::HwidConfig record = bench_record();
  for (auto _ : state) {
    std::optional<rns::identity::Identity> identity;
    if (auto opened = tk::open_hardware_identity(record, "123456"); opened) identity = std::move(*opened);
    if (!identity) return state.SkipWithError("open failed");
    state.PauseTiming();
    drop_and_wait(identity);
    state.ResumeTiming();
  }
}

// The commands one open sends, replayed on one connection.
void BM_OpenBare(benchmark::State& state) {
  if (!card_ready(state)) return;
  card().control({{"op", "factory"}});
  put_bench_identity();
  card().control({{"op", "journal"}, {"clear", true}});
  {
    std::optional<rns::identity::Identity> identity;
    if (auto opened = tk::open_hardware_identity(bench_record(), "123456"); opened) identity = std::move(*opened);
    if (!identity) return state.SkipWithError("open failed");
    drop_and_wait(identity);
  }
  std::vector<base::ByteVec> commands = journal_commands();
  // Up to the PIN's VERIFY: what the worker sends at its end is not part of the open.
  for (size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].size() > 1 && commands[i][1] == 0x20) {
      commands.resize(i + 1);
      break;
    }
  }
  tk::PcscApi& pcsc = tk::system_pcsc();
  for (auto _ : state) {
    if (!replay_commands(state, pcsc, commands, false)) return state.SkipWithError("no reader");
  }
  state.counters["commands"] = static_cast<double>(commands.size());
}

BENCHMARK(BM_SignThroughWorker)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_SignBare)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_OpenHardwareIdentity)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_OpenBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
