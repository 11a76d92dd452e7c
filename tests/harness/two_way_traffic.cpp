/*
 * Runs two messenger runtimes against each other through a hub and tallies what became of their
 * messages. After one warm-up text each way, both send at a fixed rate while pump_until() keeps
 * the runtimes and hub going; then the run waits for the messages to end, stops the runtimes and
 * compares each sender's acknowledgements with the recipient's database. A step that cannot be
 * completed returns a result with just `error` set.
 */
#include "tests/harness/two_way_traffic.hpp"

#include <algorithm>
#include <random>
#include <string_view>
#include <utility>

namespace corvanta::harness {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The runtime's Direct retry window, counted from the message's creation; a little less, since
// the send command's answer is printed a moment after.
constexpr int64_t kWindowUs = 44'500'000;

// "<first word> " and random letters up to `size` bytes: the first word tells the texts apart
// on the receiving side, the letters keep the size on the wire.
std::string traffic_text(const std::string& word, size_t size, std::mt19937_64& rng) {
  // The word is never cut: a size shorter than it gives a longer text.
  std::string text = word + " ";
  std::uniform_int_distribution<int> letter('a', 'z');
  while (text.size() < size) text.push_back(static_cast<char>(letter(rng)));
  return text;
}

size_t count_failed_in_window(const ToolRuntime& sender) {
  size_t early = 0;
  for (const auto& [id, at] : sender.failed) {
    // With a message queued at 10 s, a failure at 50 s counts as early, one at 55 s does not. Ids
    // without a queue time are left out.
    auto queued = sender.queued_at.find(id);
    if (queued != sender.queued_at.end() && at - queued->second < kWindowUs) ++early;
  }
  return early;
}

size_t count_ended(const ToolRuntime& sender) {
  return sender.delivered.size() + sender.failed.size() + sender.rejected.size();
}

// Each id of the recipient's database once, and every one the sender saw acknowledged there.
void check_stored(const ToolRuntime& sender, const std::map<std::string, int>& stored, TwoWayResult& result) {
  // Counts ids, not copies: an id stored three times adds one.
  for (const auto& [id, times] : stored) result.stored_twice += times > 1 ? 1 : 0;
  for (const auto& [id, at] : sender.delivered) result.delivered_not_stored += stored.contains(id) ? 0 : 1;
}

}  // namespace

TwoWayResult run_two_way_traffic(RestartableHub& hub, ToolRuntime& a, ToolRuntime& b, const TwoWayTraffic& traffic) {
  TwoWayResult result;
  if (!hub.start()) return {.error = "hub not started: " + hub.log()};
  a.start();
  b.start();
  if (!pump_until({&a, &b}, hub, [&] { return a.ready && b.ready; }, 60s)) return {.error = "runtimes not ready"};
  // Proves the path in both directions before the timed part. These two texts are the + 1 in the
  // totals below.
  a.send_text(b.delivery_hex(), "warm-a first");
  b.send_text(a.delivery_hex(), "warm-b first");
  if (!pump_until({&a, &b}, hub, [&] { return !a.delivered.empty() && !b.delivered.empty(); }, 120s)) {
    return {.error = "the runtimes did not reach each other"};
  }

  // The seed fixes the sequence of sizes and letters, so a run's texts can be repeated.
  std::mt19937_64 rng(traffic.seed);
  std::uniform_int_distribution<size_t> any_size(traffic.min_size, traffic.max_size);
  // The inner max and min keep each lower bound from exceeding its upper one, which the
  // distribution requires: a max_size of 600 makes the resource range 600 to 600.
  std::uniform_int_distribution<size_t> packet_size(traffic.min_size, std::max<size_t>(traffic.min_size, 200));
  std::uniform_int_distribution<size_t> resource_size(std::min<size_t>(1000, traffic.max_size), traffic.max_size);
  const auto size = [&](size_t i) {
    if (traffic.resource_every == 0) return any_size(rng);
    // With resource_every at 5, messages 4, 9, 14 and so on take a resource size.
    return i % traffic.resource_every == traffic.resource_every - 1 ? resource_size(rng) : packet_size(rng);
  };
  const auto start = Clock::now();
  // With per_second 2 and a sending count of 60, each side sends 120 texts, 0.5 s apart.
  const auto total = static_cast<size_t>(traffic.per_second * static_cast<double>(traffic.sending.count()));
  const auto spacing = std::chrono::duration<double>(1.0 / traffic.per_second);
  auto next_sample = start;
  for (size_t i = 0; i < total; ++i) {
    // Counted from the start and not from the previous text, so one delay does not shift the rest;
    // late texts go out without a pause.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(spacing * static_cast<double>(i));
    (void)pump_until({&a, &b}, hub, [&] { return Clock::now() >= due; }, 10s);
    a.send_text(b.delivery_hex(), traffic_text("a" + std::to_string(i), size(i), rng));
    b.send_text(a.delivery_hex(), traffic_text("b" + std::to_string(i), size(i), rng));
    if (traffic.sample && Clock::now() >= next_sample) {
      traffic.sample(std::chrono::duration<double>(Clock::now() - start).count());
      // Moves on by a fixed second, so a late sample does not push back the ones after it.
      next_sample += 1s;
    }
  }
  const auto answered = [total](const ToolRuntime& runtime) {
    return runtime.queued.size() + runtime.not_queued == total + 1;
  };
  const bool queued = pump_until({&a, &b}, hub, [&] { return answered(a) && answered(b); }, 30s);
  // A single refused text ends the run, since the counts below assume that all were queued.
  if (!queued || a.queued.size() != total + 1 || b.queued.size() != total + 1) return {.error = "messages not queued"};
  (void)pump_until({&a, &b}, hub, [&] { return count_ended(a) + count_ended(b) == 2 * (total + 1); }, traffic.settle);

  result.queued = a.queued.size() + b.queued.size();
  result.delivered = a.delivered.size() + b.delivered.size();
  result.failed = a.failed.size() + b.failed.size();
  result.rejected = a.rejected.size() + b.rejected.size();
  // The settling wait may run out without failing the run; what has not ended by then shows up
  // here.
  result.unsettled = result.queued - count_ended(a) - count_ended(b);
  result.failed_in_window = count_failed_in_window(a) + count_failed_in_window(b);
  for (const ToolRuntime* runtime : {&a, &b}) {
    result.too_many_transfers = result.too_many_transfers || runtime->log_has("too many transfers on link");
  }
  // Both runtimes stop before their databases are read, so the stored ids are final.
  if (!b.quit() || !a.quit()) return {.error = "the runtimes did not stop"};
  auto stored_at_b = stored_inbound_ids(b.data_dir());
  auto stored_at_a = stored_inbound_ids(a.data_dir());
  if (!stored_at_a || !stored_at_b) return {.error = "databases not read"};
  // Crosswise: what one side sent is looked up in the other side's database.
  check_stored(a, *stored_at_b, result);
  check_stored(b, *stored_at_a, result);
  return result;
}

}  // namespace corvanta::harness
