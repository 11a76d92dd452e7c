// Direct delivery both ways while the connections to the hub flap: two messenger runtimes, each
// the runtime node tool in a process of its own, TCP clients of one corvanta-node hub on
// loopback through a relay each; for five minutes (--flapping_seconds=N to shorten) one of the
// two connections is cut every 5-15 s (seeded) while each runtime queues the other a Direct
// message every 0.5 s, every fourth a resource of 1-6 KB, the others packets. The sends then
// stop and the run waits for every message to end, both runtimes stop, and their databases are
// read. The iteration's time is the whole run.
//
//   BM_FlappingDelivery/<seed>            the cuts alone
//   BM_FlappingDeliveryWithKills/<seed>   also one of the two runtimes killed (SIGKILL) every
//                                         10-25 s and started again 1-5 s later
//
// "A path is live" from one runtime to the other while both are up and connected and the hub
// has learnt the receiver's path from an announce since its connection came.
//
// Counters:
//   delivered_ratio, bound_ratio   the share of the queued messages delivered, and it against
//                                  the 0.95 required (0.9 with kills; at least 1 passes)
//   failed_live_path               failures whose 45 s window held a live path for 15 s on end
//                                  (bound 0); each failure is printed, with its reason
//   longest_gap_s                  the longest span of either direction without a "delivered",
//                                  from the first send to its last "delivered"
//   stored_twice, delivered_not_stored   from the receivers' databases (bound 0)
//   live_share_a_to_b, live_share_b_to_a  the share of the run each direction had a live path
// With kills, for the messages under way when their receiver came back ("towards", after the
// path to it was back) and those whose sender came back ("from"): the seconds of live path from
// the path's return to the "delivered", "towards_restarted_p50_s", "_p90_s" and "_max_s", the
// same "from_restarted_", and "towards_restarted_bound_ratio", the p90 against the 5 s allowed
// (at most 1 passes).
//
// Run it from the release build: build/release/bench/flapping_delivery_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/process_bench.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/lossy_relay.hpp"
#include "tests/harness/restart_hub.hpp"

namespace {

using namespace std::chrono_literals;
using corvanta::bench::percentile;
using corvanta::harness::monotonic_us;
using corvanta::harness::RestartableHub;
using corvanta::harness::ToolRuntime;
using rns::harness::LossyRelay;

constexpr double kDeliveredBound = 0.95;
constexpr double kDeliveredWithKillsBound = 0.9;
constexpr double kBackBoundSeconds = 5.0;
// The runtime's Direct retry window, from the message's queueing.
constexpr int64_t kWindowUs = 45'000'000;
// A failure with this much live path on end inside its window had a fair chance.
constexpr int64_t kFairChanceUs = 15'000'000;
constexpr auto kSettleLimit = 200s;
// The runtime's log lines a failure's reason is read from.
constexpr std::array<const char*, 2> kFailureLines = {"fail", "exceeded"};

int g_seconds = 300;

// One runtime with the relay of its leg and what the run saw of it.
struct Side {
  Side(const char* name, uint16_t hub_port)
      : relay({.upstream_port = hub_port}), runtime(TOOL_RUNTIME_NODE_PATH, name, relay.port()) {
    for (const char* key : kFailureLines) runtime.kept[key];
  }
  LossyRelay relay;
  ToolRuntime runtime;
  bool alive = true;
  int64_t down_us = 0;             // its last cut or kill
  std::vector<int64_t> learnt_us;  // when the hub was seen to learn its path again
  size_t learnt_lines = 0;
  std::optional<int64_t> restart_due;
  std::vector<int64_t> started_us;  // each start after a kill
  size_t sent = 0;
  size_t not_sent = 0;  // sends due while it was down or starting
  size_t cuts = 0;
  size_t kills = 0;

  bool connected() const {
    const auto& c = runtime.connected_at;
    return alive && !c.empty() && c.back() > down_us;
  }
  bool learnt_since_connect() const {
    return connected() && !learnt_us.empty() && learnt_us.back() > runtime.connected_at.back();
  }
};

// When the path from one side to the other was live: its changes, in order.
class LiveTimeline {
 public:
  void note(int64_t now_us, bool live) {
    if (changes_.empty() ? live : changes_.back().second != live) changes_.emplace_back(now_us, live);
  }
  // The longest live span on end inside [from, to].
  int64_t longest_live(int64_t from, int64_t to) const {
    int64_t longest = 0;
    for_live(from, to, [&](int64_t begin, int64_t end) { longest = std::max(longest, end - begin); });
    return longest;
  }
  int64_t live_total(int64_t from, int64_t to) const {
    int64_t total = 0;
    for_live(from, to, [&](int64_t begin, int64_t end) { total += end - begin; });
    return total;
  }
  bool live_at(int64_t at) const { return live_total(at, at + 1) > 0; }
  // The first instant at or after `from` the path was live.
  std::optional<int64_t> live_from(int64_t from) const {
    std::optional<int64_t> first;
    for_live(from, INT64_MAX, [&](int64_t begin, int64_t) {
      if (!first) first = begin;
    });
    return first;
  }
  void close(int64_t end_us) { end_us_ = end_us; }

 private:
  template <typename F>
  void for_live(int64_t from, int64_t to, F each) const {
    for (size_t i = 0; i < changes_.size(); ++i) {
      if (!changes_[i].second) continue;
      const int64_t begin = std::max(from, changes_[i].first);
      const int64_t end = std::min(to, i + 1 < changes_.size() ? changes_[i + 1].first : end_us_);
      if (begin < end) each(begin, end);
    }
  }
  std::vector<std::pair<int64_t, bool>> changes_;
  int64_t end_us_ = INT64_MAX;
};

struct Direction {
  Side* from;
  Side* to;
  const char* name;
  LiveTimeline live;
};

std::string message_text(const std::string& word, size_t size, std::mt19937_64& random) {
  std::string text = word + " ";
  std::uniform_int_distribution<int> letter('a', 'z');
  while (text.size() < size) text.push_back(static_cast<char>(letter(random)));
  return text;
}

// The longest span without a "delivered" from `start`, up to the last one.
double longest_gap_s(const ToolRuntime& sender, int64_t start) {
  std::vector<int64_t> at;
  for (const auto& [id, stamp] : sender.delivered) at.push_back(stamp);
  std::sort(at.begin(), at.end());
  int64_t longest = 0;
  int64_t before = start;
  for (const int64_t stamp : at) {
    longest = std::max(longest, stamp - before);
    before = std::max(before, stamp);
  }
  return static_cast<double>(longest) / 1e6;
}

// The sender's log lines about a failure: those that name the message, else the last one about
// its destination read by the time its "failed" step was.
std::vector<std::string> failure_lines(const ToolRuntime& sender, const std::string& id, const std::string& dest,
                                       int64_t failed_us) {
  std::vector<std::string> naming;
  std::optional<std::pair<int64_t, std::string>> last;
  for (const auto& [key, lines] : sender.kept) {
    for (const auto& [at, line] : lines) {
      if (line.find(id) != std::string::npos) naming.push_back(line);
      if (line.find(dest) != std::string::npos && at <= failed_us + 200'000 && (!last || at > last->first)) {
        last.emplace(at, line);
      }
    }
  }
  std::sort(naming.begin(), naming.end());
  naming.erase(std::unique(naming.begin(), naming.end()), naming.end());
  if (naming.empty() && last) naming.push_back(last->second);
  return naming;
}

struct Figures {
  size_t queued = 0;
  size_t delivered = 0;
  size_t failed = 0;
  size_t rejected = 0;
  size_t failed_in_window = 0;
  size_t failed_live_path = 0;
  double longest_gap_s = 0;
  std::vector<double> towards_restarted;  // live seconds from the path's return to "delivered"
  std::vector<double> from_restarted;
  size_t towards_restarted_undelivered = 0;
};

// The restarts of `side` whose path back (on `direction`) came after a message was queued and
// before it ended: the live seconds from the latest such return to its "delivered", or a failure.
void restart_spans(const Direction& direction, const Side& side, const std::string& id, int64_t queued_us,
                   std::optional<int64_t> delivered_us, std::vector<double>& spans, size_t* failed) {
  std::optional<int64_t> back;
  for (const int64_t started : side.started_us) {
    const auto live = direction.live.live_from(started);
    if (!live || *live <= queued_us) continue;
    if (delivered_us && *live >= *delivered_us) continue;
    if (!delivered_us && direction.from->runtime.failed.contains(id) && *live >= direction.from->runtime.failed.at(id))
      continue;
    back = std::max(back.value_or(*live), *live);
  }
  if (!back) return;
  if (delivered_us) {
    spans.push_back(static_cast<double>(direction.live.live_total(*back, *delivered_us)) / 1e6);
  } else if (failed) {
    ++*failed;
  }
}

void tally(const Direction& direction, int64_t start_us, Figures& figures) {
  const ToolRuntime& sender = direction.from->runtime;
  const std::string dest = direction.to->runtime.delivery_hex();
  figures.queued += sender.queued.size();
  figures.delivered += sender.delivered.size();
  figures.failed += sender.failed.size();
  figures.rejected += sender.rejected.size();
  figures.longest_gap_s = std::max(figures.longest_gap_s, longest_gap_s(sender, start_us));
  for (const auto& id : sender.queued) {
    const int64_t queued_us = sender.queued_at.at(id);
    std::optional<int64_t> delivered_us;
    if (auto it = sender.delivered.find(id); it != sender.delivered.end()) delivered_us = it->second;
    restart_spans(direction, *direction.to, id, queued_us, delivered_us, figures.towards_restarted,
                  &figures.towards_restarted_undelivered);
    restart_spans(direction, *direction.from, id, queued_us, delivered_us, figures.from_restarted, nullptr);
    auto failed = sender.failed.find(id);
    if (failed == sender.failed.end()) continue;
    const int64_t age = failed->second - queued_us;
    const int64_t live = direction.live.longest_live(queued_us, queued_us + kWindowUs);
    if (age < kWindowUs) ++figures.failed_in_window;
    if (live >= kFairChanceUs) ++figures.failed_live_path;
    auto reason = sender.failed_reason.find(id);
    std::cerr << "failed " << direction.name << " " << id << ": age " << static_cast<double>(age) / 1e6
              << " s, longest live path in its window " << static_cast<double>(live) / 1e6 << " s, path "
              << (direction.live.live_at(failed->second) ? "live" : "down") << " at the failure"
              << (reason == sender.failed_reason.end() ? "" : ", reason " + reason->second) << "\n";
    for (const auto& line : failure_lines(sender, id, dest, failed->second)) std::cerr << "    " << line << "\n";
  }
}

void flapping_delivery(benchmark::State& state, bool kills) {
  for (auto _ : state) {
    RestartableHub hub("info,rns_transport::actor::inbound=debug");
    Side a("a", hub.port);
    Side b("b", hub.port);
    std::array<Direction, 2> directions{Direction{&a, &b, "a->b", {}}, Direction{&b, &a, "b->a", {}}};
    const auto started = std::chrono::steady_clock::now();
    if (const auto failed = corvanta::harness::start_hub_and_runtimes(hub, a.runtime, b.runtime)) {
      return state.SkipWithError(failed->c_str());
    }

    std::mt19937_64 random(static_cast<uint64_t>(state.range(0)));
    std::uniform_int_distribution<int64_t> cut_gap(5'000, 15'000);
    std::uniform_int_distribution<int64_t> kill_gap(10'000, 25'000);
    std::uniform_int_distribution<int64_t> down_for(1'000, 5'000);
    std::uniform_int_distribution<size_t> packet_size(20, 200);
    std::uniform_int_distribution<size_t> resource_size(1'000, 6'000);
    std::bernoulli_distribution on_a(0.5);
    const auto ms = [](int64_t count) { return std::chrono::milliseconds(count); };

    using Clock = std::chrono::steady_clock;
    const int64_t start_us = monotonic_us();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(g_seconds);
    auto next_cut = start + ms(cut_gap(random));
    auto next_kill = start + ms(kill_gap(random));
    auto next_send = start;
    auto looked = Clock::now();
    bool sending = true;

    // One turn: read what came, follow the hub and the paths, and while sending, send, cut and kill.
    const auto turn = [&] {
      bool first = true;
      for (Side* side : {&a, &b}) {
        (void)side->runtime.pump(first && side->alive ? 2ms : 0ms);
        first = first && !side->alive;
      }
      const auto now = Clock::now();
      const int64_t now_us = monotonic_us();
      // Counting reads the hub's whole log (and drains its pipe): a look every 100 ms is precise
      // enough for spans of seconds.
      if (now - looked >= 100ms) {
        looked = now;
        for (Side* side : {&a, &b}) {
          const size_t lines = hub.count_lines({"path learned from announce", side->runtime.delivery_hex()});
          if (lines > side->learnt_lines) side->learnt_us.push_back(now_us);
          side->learnt_lines = lines;
        }
      }
      for (Side* side : {&a, &b}) {
        if (side->restart_due && now_us >= *side->restart_due) {
          side->restart_due.reset();
          side->runtime.start();
          side->alive = true;
          side->started_us.push_back(monotonic_us());
        }
      }
      for (auto& direction : directions) {
        direction.live.note(now_us, direction.from->connected() && direction.to->learnt_since_connect());
      }
      if (!sending) return;
      if (now >= next_send) {
        next_send += 500ms;
        for (auto& [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
          if (!from->alive || !from->runtime.ready) {
            ++from->not_sent;
            continue;
          }
          const size_t i = from->sent++;
          const bool resource = i % 4 == 3;
          const std::string word = from->runtime.name + std::to_string(i);
          from->runtime.send_text(to->runtime.delivery_hex(),
                                  message_text(word, resource ? resource_size(random) : packet_size(random), random));
        }
      }
      if (now >= next_cut) {
        next_cut = now + ms(cut_gap(random));
        Side& side = on_a(random) ? a : b;
        ++side.cuts;
        side.down_us = now_us;
        side.relay.cut();
      }
      if (kills && now >= next_kill) {
        next_kill = now + ms(kill_gap(random));
        Side& side = on_a(random) ? a : b;
        if (side.alive) {
          ++side.kills;
          side.down_us = now_us;
          side.alive = false;
          side.runtime.stop(SIGKILL);
          side.restart_due = monotonic_us() + down_for(random) * 1000;
        }
      }
      sending = now < end;
    };
    const auto ended = [](const Side& side) {
      const auto& r = side.runtime;
      return r.delivered.size() + r.failed.size() + r.rejected.size() >= r.queued.size();
    };
    const auto all_ended = [&] { return a.alive && b.alive && ended(a) && ended(b); };
    const auto run_until = [&](const auto& done, std::chrono::milliseconds limit) {
      const auto deadline = Clock::now() + limit;
      while (Clock::now() < deadline) {
        turn();
        if (done()) return true;
      }
      return false;
    };
    (void)run_until([&] { return !sending; }, std::chrono::seconds(g_seconds) + 5s);
    const bool settled = run_until(all_ended, kSettleLimit);
    const int64_t end_us = monotonic_us();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (!settled) std::cerr << a.runtime.log_tail() << b.runtime.log_tail();
    for (auto& direction : directions) direction.live.close(end_us);

    for (const auto& direction : directions) {
      for (const int64_t at : direction.to->started_us) {
        const auto back = direction.live.live_from(at);
        std::cerr << direction.name << ": " << direction.to->runtime.name << " started again at "
                  << static_cast<double>(at - start_us) / 1e6 << " s, path back "
                  << (back ? std::to_string(static_cast<double>(*back - at) / 1e6) + " s later" : "never") << "\n";
      }
    }
    Figures figures;
    for (const auto& direction : directions) tally(direction, start_us, figures);
    if (!b.runtime.quit() || !a.runtime.quit()) return state.SkipWithError("the runtimes did not stop");
    size_t stored_twice = 0;
    size_t delivered_not_stored = 0;
    for (const auto& direction : directions) {
      auto stored = corvanta::harness::stored_inbound_ids(direction.to->runtime.data_dir());
      if (!stored) return state.SkipWithError(("database not read: " + stored.error()).c_str());
      for (const auto& [id, times] : *stored) stored_twice += times > 1 ? 1 : 0;
      for (const auto& [id, at] : direction.from->runtime.delivered) delivered_not_stored += stored->contains(id) ? 0 : 1;
    }

    const double queued = static_cast<double>(std::max<size_t>(figures.queued, 1));
    const double share = static_cast<double>(figures.delivered) / queued;
    state.counters["seconds"] = g_seconds;
    state.counters["queued"] = static_cast<double>(figures.queued);
    state.counters["not_sent_while_down"] = static_cast<double>(a.not_sent + b.not_sent);
    state.counters["delivered"] = static_cast<double>(figures.delivered);
    state.counters["failed"] = static_cast<double>(figures.failed);
    state.counters["rejected"] = static_cast<double>(figures.rejected);
    state.counters["unsettled"] =
        static_cast<double>(figures.queued - figures.delivered - figures.failed - figures.rejected);
    state.counters["delivered_ratio"] = share;
    state.counters["bound_ratio"] = share / (kills ? kDeliveredWithKillsBound : kDeliveredBound);
    state.counters["failed_in_window"] = static_cast<double>(figures.failed_in_window);
    state.counters["failed_live_path"] = static_cast<double>(figures.failed_live_path);
    state.counters["longest_gap_s"] = figures.longest_gap_s;
    state.counters["stored_twice"] = static_cast<double>(stored_twice);
    state.counters["delivered_not_stored"] = static_cast<double>(delivered_not_stored);
    state.counters["cuts"] = static_cast<double>(a.cuts + b.cuts);
    // How much of the run a path was live, for each direction.
    for (const auto& direction : directions) {
      state.counters[std::string("live_share_") + direction.from->runtime.name + "_to_" + direction.to->runtime.name] =
          static_cast<double>(direction.live.live_total(start_us, end_us)) / static_cast<double>(end_us - start_us);
    }
    if (!kills) continue;
    state.counters["kills"] = static_cast<double>(a.kills + b.kills);
    const auto& towards = figures.towards_restarted;
    state.counters["towards_restarted"] = static_cast<double>(towards.size());
    state.counters["towards_restarted_undelivered"] = static_cast<double>(figures.towards_restarted_undelivered);
    state.counters["towards_restarted_p50_s"] = percentile(towards, 0.5);
    state.counters["towards_restarted_p90_s"] = percentile(towards, 0.9);
    state.counters["towards_restarted_max_s"] = percentile(towards, 1.0);
    state.counters["towards_restarted_late"] = static_cast<double>(
        std::count_if(towards.begin(), towards.end(), [](double s) { return s > kBackBoundSeconds; }));
    state.counters["towards_restarted_bound_ratio"] = percentile(towards, 0.9) / kBackBoundSeconds;
    const auto& from = figures.from_restarted;
    state.counters["from_restarted"] = static_cast<double>(from.size());
    state.counters["from_restarted_p50_s"] = percentile(from, 0.5);
    state.counters["from_restarted_p90_s"] = percentile(from, 0.9);
    state.counters["from_restarted_max_s"] = percentile(from, 1.0);
  }
}

void BM_FlappingDelivery(benchmark::State& state) { flapping_delivery(state, false); }
void BM_FlappingDeliveryWithKills(benchmark::State& state) { flapping_delivery(state, true); }
// The seed of the cuts, kills and sizes.
BENCHMARK(BM_FlappingDelivery)->Arg(7)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FlappingDeliveryWithKills)->Arg(7)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return corvanta::bench::run_process_benchmarks(argc, argv, "--flapping_seconds=", &g_seconds);
}
