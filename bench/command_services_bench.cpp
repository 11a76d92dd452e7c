// The command layer's transport query against a real transport actor: round trips of
// query_transport (instance slot, limit, logging helper) beside a bare one-shot request and
// answer through the same actor inbox, both in one task on the program's runtime.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "base/sync/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/timers.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-commands/commands/shared/transport_query.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-transport/transport_client.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace {

using namespace corvanta;
constexpr int kRoundTrips = 1000;

struct Setup {
  base::Runtime runtime;
  base::ManualTimers timers;  // nothing waits on them: answers come long before any limit
  std::unique_ptr<harness::RuntimeFixture> fx;
  rns::transport::RunningTransport transport;

  Setup() : transport(rns::transport::start_transport(runtime.executor())) {
    runtime.start();
    fx = std::make_unique<harness::RuntimeFixture>(
        harness::RuntimeFixtureOptions{.executor = runtime.executor(), .timers = &timers});
    commands::testing::put_instance(fx->state(), transport.client.inbox());
  }

  // Runs `body` once as a task of the runtime and waits for it.
  template <typename F>
  void run(F body) {
    std::promise<void> done;
    runtime.spawn([&done, body]() -> asio::awaitable<void> {
      co_await body();
      done.set_value();
    });
    done.get_future().wait();
  }
};

Setup& setup() {
  static Setup* s = new Setup;  // lives to the end: the actor's task holds the runtime
  return *s;
}

void BM_QueryTransport(benchmark::State& st) {
  auto& s = setup();
  auto state = s.fx->state_ptr();
  for (auto _ : st) {
    s.run([state]() -> asio::awaitable<void> {
      for (int i = 0; i < kRoundTrips; ++i) {
        auto asked = commands::query_transport(state, rns::transport::request::GetLinkCount{});
        auto answer = co_await std::move(asked);
        if (!answer) std::abort();
      }
    });
  }
  st.SetItemsProcessed(st.iterations() * kRoundTrips);
}
BENCHMARK(BM_QueryTransport)->Unit(benchmark::kMillisecond);

void BM_BareOneshotThroughTheInbox(benchmark::State& st) {
  auto& s = setup();
  auto inbox = s.transport.client.inbox();
  for (auto _ : st) {
    s.run([inbox]() -> asio::awaitable<void> {
      for (int i = 0; i < kRoundTrips; ++i) {
        auto [tx, rx] = base::oneshot<rns::transport::RpcResponse>();
        rns::transport::TransportCommand command =
            rns::transport::cmd::Rpc{rns::transport::request::GetLinkCount{}, std::move(tx)};
        auto sending = inbox.send(std::move(command));
        if (!co_await std::move(sending)) std::abort();
        auto answer = co_await rx.recv();
        if (!answer) std::abort();
      }
    });
  }
  st.SetItemsProcessed(st.iterations() * kRoundTrips);
}
BENCHMARK(BM_BareOneshotThroughTheInbox)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
