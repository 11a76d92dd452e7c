// A link manager whose owner is slow (its channel takes one resource, and the owner takes one a
// second), with a peer sending 10,000 small resources one after another as fast as the link
// allows, each refused one tried again after the next tick. The manager's CPU time per part it
// received over the first and the last thousand resources of the same run, the most finished
// transfers the link held, and the resident memory the run added.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "rns-link-service/link_manager/resources.hpp"
#include "rns-link-service/link_manager/resources_testing.hpp"
#include "rns-link-service/link_manager/stored_proofs.hpp"
#include "rns-link-service/link_manager/testing.hpp"
#include "rns-link-service/link_manager/tick.hpp"
#include "rns-wire/packet.hpp"

namespace {

namespace ls = rns::link_service;
using base::ByteVec;

constexpr size_t kResources = 10'000;
constexpr size_t kWindow = 1'000;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double resident_mb() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096.0 / (1 << 20);
}

void BM_SmallResourcesToASlowOwner(benchmark::State& state) {
  for (auto _ : state) {
    ls::lm_testing::ManagerRig rig(1024);
    const rns::link::Link link = ls::lm_testing::establish_link(rig);
    rig.sent();
    auto [owner_tx, owner_rx] = base::channel<ls::ReceivedResource>(1);
    rig.manager.resource_tx = owner_tx;
    const double rss_before = resident_mb();
    size_t most_finished = 0;
    size_t parts = 0;
    double manager_cpu = 0;
    struct Window {
      double cpu = 0;
      size_t parts = 0;
    } first, last;

    // One packet to the manager, its CPU time counted.
    auto to_manager = [&](const ByteVec& raw) {
      if (rns::wire::parse_packet_header(raw)->header.context == rns::wire::PacketContext::Resource) ++parts;
      const double start = thread_cpu_seconds();
      rig.receive(raw);
      manager_cpu += thread_cpu_seconds() - start;
    };
    // Carries packets both ways until the manager sends nothing more; whether it answered at all.
    auto exchange = [&](ls::testing::ResourcePeer& peer, ByteVec first_packet) {
      std::vector<ByteVec> pending = {std::move(first_packet)};
      bool answered = false;
      while (!pending.empty()) {
        for (auto& raw : pending) to_manager(raw);
        pending.clear();
        for (auto& raw : rig.sent_packets()) {
          answered = true;
          for (auto& reply : peer.handle(raw.span(), rig.clock->now_mono())) pending.push_back(std::move(reply));
        }
      }
      return answered;
    };
    // A second passes: the owner keeps what it was handed, the tick hands it the next one.
    auto second_passes = [&] {
      while (auto kept = owner_rx.try_recv()) kept->proof.fire();
      rig.clock->advance(std::chrono::seconds(1));
      const double start = thread_cpu_seconds();
      ls::link_manager_tick(rig.manager);
      ls::send_stored_proofs(rig.manager);
      manager_cpu += thread_cpu_seconds() - start;
      (void)rig.sent_packets();
    };

    for (size_t i = 0; i < kResources; ++i) {
      const double cpu_before = manager_cpu;
      const size_t parts_before = parts;
      ls::testing::ResourcePeer peer(link);
      ByteVec data(700);
      for (size_t b = 0; b < data.size(); ++b) data[b] = static_cast<uint8_t>(i * 131 + b * 7);
      bool answered = exchange(peer, peer.send(data, std::nullopt, rig.clock->now_mono()));
      while (!answered) {
        second_passes();
        answered = exchange(peer, peer.advertise_again());
      }
      const auto& entry = rig.manager.links.begin()->second;
      most_finished = std::max(most_finished, entry.finished_resources.size());
      Window* window = i < kWindow ? &first : (i >= kResources - kWindow ? &last : nullptr);
      if (window) {
        window->cpu += manager_cpu - cpu_before;
        window->parts += parts - parts_before;
      }
    }
    const double start_us = 1e6 * first.cpu / static_cast<double>(std::max<size_t>(first.parts, 1));
    const double end_us = 1e6 * last.cpu / static_cast<double>(std::max<size_t>(last.parts, 1));
    state.counters["cpu_per_part_start_us"] = start_us;
    state.counters["cpu_per_part_end_us"] = end_us;
    state.counters["end_to_start"] = end_us / start_us;
    state.counters["most_finished_held"] = static_cast<double>(most_finished);
    state.counters["finished_cap"] = static_cast<double>(ls::kMaxFinishedResourcesPerLink);
    state.counters["rss_growth_mb"] = resident_mb() - rss_before;
    state.counters["parts"] = static_cast<double>(parts);
  }
}
BENCHMARK(BM_SmallResourcesToASlowOwner)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
