#include "tests/harness/connection_drops.hpp"

#include <algorithm>
#include <optional>
#include <random>

namespace corvanta::harness {

namespace {

using Clock = std::chrono::steady_clock;

// The second runtime's connection after a cut: its return, then the hub learning its path.
struct ReturnWatch {
  size_t connects_before = 0;
  size_t learnt_before = 0;
  std::optional<int64_t> back_us;
};

}  // namespace

ConnectionDropRun run_connection_drops(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b,
                                       const std::function<void()>& cut_a, const std::function<void()>& cut_b,
                                       const ConnectionDropOptions& options) {
  ConnectionDropRun run;
  if (const auto failed = start_hub_and_runtimes(hub, a, b)) {
    run.error = *failed;
    return run;
  }
  const std::string b_hex = b.delivery_hex();
  const auto learnt = [&] { return hub.count_lines({"path learned from announce", b_hex}); };
  if (!pump_until({&a, &b}, hub, [&] { return learnt() > 0; }, std::chrono::seconds(60))) {
    run.error = "the hub never learnt the second runtime\n" + hub.log();
    return run;
  }

  std::mt19937_64 random(options.seed);
  std::uniform_int_distribution<int64_t> gap(options.least_gap.count(), options.most_gap.count());
  std::bernoulli_distribution on_a(0.5);
  const auto start = Clock::now();
  const auto end = start + options.drops_for;
  auto next_cut = start + std::chrono::milliseconds(gap(random));
  auto next_send = start;
  size_t sent = 0;
  std::optional<ReturnWatch> watch;
  // Counting reads the hub's whole log: a look every 50 ms is precise enough for spans of seconds.
  auto looked = Clock::now();
  const auto follow_return = [&] {
    if (!watch) return;
    if (!watch->back_us && b.connected_at.size() > watch->connects_before) watch->back_us = b.connected_at.back();
    if (!watch->back_us || Clock::now() - looked < std::chrono::milliseconds(50)) return;
    looked = Clock::now();
    if (learnt() > watch->learnt_before) {
      run.learnt_after_s.push_back(static_cast<double>(monotonic_us() - *watch->back_us) / 1e6);
      watch.reset();
    }
  };
  (void)pump_until({&a, &b}, hub, [&] {
    const auto now = Clock::now();
    if (now >= end) return true;
    if (now >= next_send) {
      // Every fourth is too long for a packet and goes as a resource.
      const bool resource = sent % 4 == 3;
      a.send_text(b_hex, "d" + std::to_string(sent++) + " message" + (resource ? " " + std::string(800, 'r') : ""));
      next_send += options.send_every;
    }
    follow_return();
    if (now >= next_cut) {
      next_cut = now + std::chrono::milliseconds(gap(random));
      if (on_a(random)) {
        ++run.cuts_a;
        cut_a();
      } else {
        if (watch) ++run.learnt_too_late;
        ++run.cuts_b;
        watch = ReturnWatch{b.connected_at.size(), learnt(), std::nullopt};
        cut_b();
      }
    }
    return false;
  }, options.drops_for + std::chrono::seconds(5));

  run.all_ended = pump_until({&a, &b}, hub, [&] {
    follow_return();
    return a.queued.size() + a.not_queued >= sent && a.delivered.size() + a.failed.size() >= a.queued.size();
  }, options.settle_limit);
  // A return whose learning the settling did not see counts as late.
  if (watch) ++run.learnt_too_late;
  for (const auto& [id, at] : a.failed) {
    if (!a.log_has(id)) run.failed_without_reason.push_back(id);
  }
  double total_s = 0;
  for (const auto& [id, at] : a.delivered) {
    const auto queued = a.queued_at.find(id);
    if (queued == a.queued_at.end()) continue;
    const double took = static_cast<double>(at - queued->second) / 1e6;
    run.latency_max_s = std::max(run.latency_max_s, took);
    total_s += took;
  }
  if (!a.delivered.empty()) run.latency_mean_s = total_s / static_cast<double>(a.delivered.size());
  return run;
}

}  // namespace corvanta::harness
