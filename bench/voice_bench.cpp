// The voice service's costs next to what they are built of, each pair in the same run:
// - the incoming-call gate's decision for a stranger (the contact and block lookup on the
//   blocking pool, the blackhole and recent-announce questions to a running transport actor, the
//   hop lookup and the refusal count) against the same database task and transport queries
//   issued bare;
// - a minute of a whole runtime's idle time (on manual time moved in 100 ms steps) with its voice
//   service running and no call, against the same minute with the service stopped.
// Ratios: BM_GateDecision / BM_GateBare (bound 3), and the "ratio" counter of BM_IdleVoiceService
// (bound 1.1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/cpu_time_testing.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/sync/channel.hpp"
#include "base/sync/task.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-db/peers/blocking.hpp"
#include "corvanta-db/peers/contacts.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/voice/call_gate.hpp"
#include "corvanta-runtime/voice/call_thread.hpp"
#include "corvanta-runtime/voice/events.hpp"
#include "corvanta-runtime/voice/service.hpp"
#include "corvanta-runtime/state_task/stats.hpp"
#include "rns-transport/transport_client.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace {

namespace rt = rns::transport;
namespace voice = corvanta::runtime::voice;
using namespace std::chrono_literals;

constexpr std::string_view kBenchIdentity = "11111111111111111111111111111111";

// A runtime whose instance is a transport actor on the fixture's own loop.
struct GateBench {
  GateBench() {
    base::log::set_level("rns_transport::actor", base::log::Level::warn);
    base::log::set_level("corvanta_runtime::voice", base::log::Level::warn);
    fx.activate_identity(kBenchIdentity, "22222222222222222222222222222222");
    rt::TransportOptions options;
    options.clock = fx.timers().clock();
    options.timers = fx.timers();
    running.emplace(rt::start_transport(fx.context().get_executor(), std::move(options)));
    corvanta::commands::testing::put_instance(fx.state(), running->client.inbox());
    fx.run_ready();
  }
  ~GateBench() {
    (void)running->client.try_shutdown();
    fx.run_ready();
  }

  corvanta::harness::RuntimeFixture fx;
  std::optional<rt::RunningTransport> running;
  base::Hash16 caller{};
};

void BM_GateDecision(benchmark::State& bench) {
  GateBench b;
  b.caller.fill(0x42);
  for (auto _ : bench) {
    auto decision = b.fx.run(voice::decide_incoming_call(b.fx.state_ptr(), b.caller));
    if (decision.reason != "contacts_only") bench.SkipWithError("not refused");
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_GateDecision)->Unit(benchmark::kMicrosecond);

asio::awaitable<bool> bare_gate_work(std::shared_ptr<corvanta::runtime::RuntimeState> state, base::Hash16 caller) {
  const std::string lxmf_hex = base::to_hex(voice::lxmf_hash_of(caller));
  auto work = [pool = state->db, lxmf_hex] {
    return corvanta::db::contact_exists(*pool, lxmf_hex, kBenchIdentity) ||
           corvanta::db::is_blocked(*pool, lxmf_hex, kBenchIdentity);
  };
  auto looked_up = co_await corvanta::db::run_db_task(state->blocking, std::move(work));
  auto instance = corvanta::runtime::running_instance(*state);
  auto first = corvanta::runtime::ask_transport(state, instance, rt::request::IsBlackholed{caller});
  auto blackholed = co_await std::move(first);
  auto second = corvanta::runtime::ask_transport(state, instance, rt::request::GetRecentAnnounces{});
  auto announces = co_await std::move(second);
  co_return looked_up && blackholed && announces;
}

void BM_GateBare(benchmark::State& bench) {
  GateBench b;
  b.caller.fill(0x42);
  for (auto _ : bench) {
    if (!b.fx.run(bare_gate_work(b.fx.state_ptr(), b.caller))) bench.SkipWithError("no answer");
  }
}
BENCHMARK(BM_GateBare)->Unit(benchmark::kMicrosecond);

// A whole runtime (its Reticulum instance with one loopback TCP server, LXMF, the announce and
// state tasks, the voice service) started on manual time, with no call.
struct IdleRuntime {
  IdleRuntime() {
    base::log::set_level("", base::log::Level::warn);
    const auto app = fx.data_dir() / ".corvanta";
    std::filesystem::create_directories(app / "reticulum");
    const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" +
                               corvanta::harness::tcp_server("Idle", corvanta::harness::free_port());
    if (!base::write_private_file(app / "reticulum" / "config", base::as_span(config)))
      throw std::runtime_error("config not written");
    const auto identity = rns::identity::identity_generate();
    const std::string hash = base::to_hex(identity.hash());
    std::filesystem::create_directories(app / "identities" / hash);
    if (!rns::identity::save_identity_file(identity, app / "identities" / hash / "identity"))
      throw std::runtime_error("identity not written");
    fx.activate_identity(hash, base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash())));
    fx.start_runtime();
    minute();  // the start-up work (first announces, first statistics) is not idle time
  }
  ~IdleRuntime() { fx.shutdown_runtime(); }

  // The process's CPU time over one minute of the runtime's time moved in 100 ms steps.
  std::chrono::nanoseconds minute() {
    const auto start = base::testing::process_cpu_time();
    for (int step = 0; step < 600; ++step) fx.advance(100ms);
    return base::testing::process_cpu_time() - start;
  }

  corvanta::harness::RuntimeFixture fx;
};

// The runtime's idle minute with its voice service (no call) against the same minute with the
// service stopped, alternated on one runtime so that both see the same state; a minute after each
// change is left out.
void BM_IdleVoiceService(benchmark::State& bench) {
  IdleRuntime r;
  double with = 0, without = 0;
  for (auto _ : bench) {
    with += std::chrono::duration<double>(r.minute()).count();
    r.fx.drive(voice::stop_voice_service(r.fx.state_ptr()));
    (void)r.minute();
    without += std::chrono::duration<double>(r.minute()).count();
    if (!r.fx.run(voice::start_voice_service(r.fx.state_ptr()))) bench.SkipWithError("voice service did not start");
    (void)r.minute();  // the start's burst of announces is not idle time
  }
  bench.counters["ratio"] = without > 0 ? with / without : 0;
  bench.counters["with_ms"] = with * 1000 / static_cast<double>(bench.iterations());
  bench.counters["without_ms"] = without * 1000 / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_IdleVoiceService)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
