// Two messenger runtimes, each the runtime node tool in a process of its own, TCP clients of a
// corvanta-node hub through a relay on each leg; one of the two connections is cut every 5-15 s
// for a minute while both send two Direct messages a second, every fourth a resource. A cut link
// gives its queue to the next link or a live backchannel as soon as there is one, so almost
// every message arrives, none fails while the way to its recipient was open (both connections
// up and announced again) for a third of its window, and each is stored once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/harness/build_paths.hpp"
#include "tests/harness/lossy_relay.hpp"
#include "tests/harness/restart_hub.hpp"
#include "tests/harness/two_way_traffic.hpp"

namespace flapping_link_process_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::monotonic_us;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;

// A runtime announces within 8 s of each reconnect: until then its peer may have no path to it.
constexpr int64_t kAnnounceAfterReconnectUs = 8'000'000;

// When the way over a runtime's connection was closed: from each cut until its next "connected"
// line and the announce after it.
struct Outages {
  std::vector<std::pair<int64_t, int64_t>> spans;

  void close(const std::vector<int64_t>& cuts, const std::vector<int64_t>& connected) {
    for (const int64_t cut : cuts) {
      const auto back = std::upper_bound(connected.begin(), connected.end(), cut);
      spans.emplace_back(cut, back == connected.end() ? INT64_MAX : *back + kAnnounceAfterReconnectUs);
    }
  }
};

// Microseconds of [from, to) during which neither leg was down.
int64_t open_time(int64_t from, int64_t to, const Outages& a, const Outages& b) {
  std::vector<std::pair<int64_t, int64_t>> down;
  for (const Outages* o : {&a, &b}) {
    for (const auto& [s, e] : o->spans) {
      if (e > from && s < to) down.emplace_back(std::max(s, from), std::min(e, to));
    }
  }
  std::sort(down.begin(), down.end());
  int64_t covered = 0;
  int64_t reach = from;
  for (const auto& [s, e] : down) {
    if (e <= reach) continue;
    covered += e - std::max(s, reach);
    reach = e;
  }
  return (to - from) - covered;
}

// The sender's failed messages whose way was open for 15 s or more between queueing and failure,
// each described in `report`.
size_t failed_with_way_open(const ToolRuntime& sender, const Outages& a, const Outages& b, int64_t start,
                            std::string& report) {
  size_t n = 0;
  for (const auto& [id, at] : sender.failed) {
    const auto queued = sender.queued_at.find(id);
    if (queued == sender.queued_at.end()) continue;
    const int64_t open = open_time(queued->second, at, a, b);
    report += sender.name + " " + id.substr(0, 12) + ": queued at " + std::to_string((queued->second - start) / 1000) +
              " ms, failed at " + std::to_string((at - start) / 1000) + " ms, open " + std::to_string(open / 1000) +
              " ms\n";
    if (open >= 15'000'000) ++n;
  }
  return n;
}

std::string describe(const std::string& name, const Outages& outages, int64_t start) {
  std::string out;
  for (const auto& [s, e] : outages.spans) {
    out += name + " down " + std::to_string((s - start) / 1000) + "-" +
           (e == INT64_MAX ? std::string("end") : std::to_string((e - start) / 1000)) + " ms\n";
  }
  return out;
}

TEST(FlappingLinkProcesses, ACutConnectionsQueueGoesOnTheNextWayAndAlmostEveryMessageArrives) {
  RestartableHub hub;
  rns::harness::LossyRelay to_a({.upstream_port = hub.port});
  rns::harness::LossyRelay to_b({.upstream_port = hub.port});
  ToolRuntime a(TOOL_RUNTIME_NODE_PATH, "a", to_a.port());
  ToolRuntime b(TOOL_RUNTIME_NODE_PATH, "b", to_b.port());
  std::mt19937_64 random(160);
  std::uniform_real_distribution<double> gap(5.0, 15.0);
  std::bernoulli_distribution on_a(0.5);
  double next_cut = gap(random);
  std::vector<int64_t> cuts_a;
  std::vector<int64_t> cuts_b;
  int64_t start = 0;  // the first message's, on the monotonic clock
  const auto cut = [&](double since_first) {
    if (start == 0) start = monotonic_us() - static_cast<int64_t>(since_first * 1e6);
    if (since_first < next_cut) return;
    next_cut = since_first + gap(random);
    if (on_a(random)) {
      cuts_a.push_back(monotonic_us());
      to_a.cut();
    } else {
      cuts_b.push_back(monotonic_us());
      to_b.cut();
    }
  };
  const auto run = corvanta::harness::run_two_way_traffic(
      hub, a, b, {.sending = 60s, .per_second = 2, .resource_every = 4, .seed = 160, .settle = 150s, .sample = cut});
  ASSERT_TRUE(run.error.empty()) << run.error << "\n" << a.log_tail() << b.log_tail();
  Outages down_a;
  Outages down_b;
  down_a.close(cuts_a, a.connected_at);
  down_b.close(cuts_b, b.connected_at);
  std::string report = describe("a", down_a, start) + describe("b", down_b, start);
  const size_t failed_open =
      failed_with_way_open(a, down_a, down_b, start, report) + failed_with_way_open(b, down_a, down_b, start, report);
  const double share = static_cast<double>(run.delivered) / static_cast<double>(run.queued);
  std::cout << "[ flapping ] " << cuts_a.size() << " + " << cuts_b.size() << " cuts; " << run.delivered << " of "
            << run.queued << " delivered (" << share * 100 << " %), " << run.failed << " failed, " << failed_open
            << " of them with the way open for 15 s, " << run.unsettled << " unsettled\n";
  EXPECT_GE(cuts_a.size() + cuts_b.size(), 4u);
  EXPECT_GE(share, 0.95) << report;
  EXPECT_EQ(failed_open, 0u) << report;
  EXPECT_EQ(run.unsettled, 0u);
  EXPECT_EQ(run.rejected, 0u);
  EXPECT_EQ(run.stored_twice, 0u);
  EXPECT_EQ(run.delivered_not_stored, 0u);
}

}  // namespace
}  // namespace flapping_link_process_test
