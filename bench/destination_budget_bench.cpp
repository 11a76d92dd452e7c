// Memory of a transport node whose clients come and go: it hears 100,000 distinct
// destinations, each announcing once over the node's one interface, ten a second, with a
// maintenance pass every quarter second. The heap in use after 1,000 and after 100,000 gives
// the growth that the destination budget bounds; counters give it in bytes and as a share of
// the size the budget declares.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/actor/destination_budget.hpp"
#include "rns-transport/actor/inbound.hpp"
#include "rns-transport/actor/maintenance.hpp"
#include "rns-transport/actor/state.hpp"

namespace {

using namespace rns;

constexpr size_t kFew = 1'000;
constexpr size_t kMany = 100'000;
constexpr double kArrivalSpacing = 0.1;  // seconds
constexpr int kArrivalsPerPass = 3;

size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

struct Node {
  Node() {
    auto [tx, rx] = base::channel<base::Bytes>(16);
    transport::InterfaceHandle handle(1, "towards the hub", std::move(tx));
    handle.ingress = transport::new_ingress_control(*clock);
    handle.ingress.ingress_control = false;
    handle.announce_rate_target = 3600.0;  // the transport default of a configured interface
    handle.announce_rate_grace = 5;
    state.interfaces.insert_or_assign(1, std::move(handle));
    queue = std::make_unique<base::Receiver<base::Bytes>>(std::move(rx));
    state.transport_enabled = true;
    state.transport_identity_hash = base::Hash16{0xEE, 0x01};
    state.first_interface_at = clock->now_timestamp();
  }

  // One more client announces once.
  void hear_client() {
    auto identity = identity::identity_generate();
    auto destination = identity::Destination::create(identity, "corvanta.bench.client");
    auto packet = identity::destination_announce(destination, identity, false, std::nullopt, clock->now_timestamp());
    transport::InboundFrame frame;
    frame.raw = base::Bytes(std::move(*packet));
    frame.interface_id = 1;
    transport::process_inbound_packet(state, std::move(frame));
    clock->advance_seconds(kArrivalSpacing);
    if (++heard % kArrivalsPerPass == 0) transport::run_maintenance_pass(state);
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(1'700'000'000.0);
  transport::TransportState state = transport::new_transport_state(clock).first;
  std::unique_ptr<base::Receiver<base::Bytes>> queue;
  size_t heard = 0;
};

void BM_NodeHearingDepartedClients(benchmark::State& bench) {
  for (auto _ : bench) {
    const size_t start = heap_in_use();
    Node node;
    while (node.heard < kFew) node.hear_client();
    const double few = static_cast<double>(heap_in_use()) - static_cast<double>(start);
    while (node.heard < kMany) node.hear_client();
    const double many = static_cast<double>(heap_in_use()) - static_cast<double>(start);
    const double declared =
        static_cast<double>(transport::kDestinationBudget * transport::kBytesPerBudgetedDestination);
    bench.counters["growth_after_1k_bytes"] = few;
    bench.counters["growth_after_100k_bytes"] = many;
    bench.counters["growth_100k_over_1k_bytes"] = many - few;
    bench.counters["budget_declared_bytes"] = declared;
    bench.counters["growth_over_budget_ratio"] = (many - few) / declared;
    bench.counters["bytes_per_destination_at_1k"] = few / static_cast<double>(kFew);
    bench.counters["paths"] = static_cast<double>(node.state.path_table.size());
    bench.counters["known_destinations"] = static_cast<double>(node.state.known_destinations.size());
    bench.counters["rate_entries"] = static_cast<double>(node.state.rate_table.size());
  }
}
BENCHMARK(BM_NodeHearingDepartedClients)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  base::log::set_level("", base::log::Level::warn);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
