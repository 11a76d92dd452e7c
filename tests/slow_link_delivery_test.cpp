// Messages between two runtimes through a corvanta-node hub, the sender behind a slow, lossy
// relay: each is delivered, the sender ends "delivered" and the receiver holds the exact text. The relay's byte counts give the airtime each transfer took.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/lossy_relay.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace slow_link_delivery_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::LoopbackHub;
using corvanta::harness::reached;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
using rns::harness::LossyRelay;
using rns::harness::RelayCounts;
using rns::harness::RelayDirection;
using Side = corvanta::harness::CommandRuntime;

// Text that compresses little, the same for one seed.
std::string text_of(size_t size, uint32_t seed) {
  // 64 characters, so the top six bits of x (0 to 63) always pick one and never the terminating
  // zero.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::string out(size, ' ');
  uint32_t x = seed;
  for (auto& c : out) {
    // Unsigned arithmetic wraps at 32 bits, which keeps the sequence the same everywhere. Seed 0
    // gives 1013904223 first, whose top six bits are 15: the letter 'p'.
    x = x * 1664525u + 1013904223u;
    c = kAlphabet[x >> 26];
  }
  return out;
}

// Returns "" both while no inbound row exists and when its content is null, so callers can poll it
// until the message is there. That works only for messages whose text is not empty.
std::string inbound_content(RuntimeFixture& fx, const std::string& id) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT content FROM messages WHERE id = ?1 AND direction = 'inbound'");
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

// A stall of zero means none. The rate bounds the time from below: 1'000'000 bytes at 50'000 B/s
// are 20 s of raw text, against the 120 s that send_through_relay() allows.
struct Case {
  size_t size;
  double rate;  // bytes per second, each way
  double loss;
  std::chrono::milliseconds stall{0};
};

// The counts are differences over one transfer, not the relay's totals. An early return leaves
// delivered false, which fails the case in the test body.
struct Outcome {
  bool delivered = false;
  double seconds = 0;
  RelayCounts up;
  RelayCounts down;
};

// A behind the relay sends `c.size` bytes of text to B; a stall, when asked, begins once half of
// it has crossed.
Outcome send_through_relay(const Case& c) {
  Outcome outcome;
  LoopbackHub hub;
  // Needs the hub's port, so the hub comes first. Only A is given the relay's port; B is added
  // without one, so the slow link lies on A's side.
  LossyRelay relay({.upstream_port = hub.port, .up_rate = c.rate, .down_rate = c.rate, .loss = c.loss, .seed = 5});
  Side& a = hub.add("A", {.commands = corvanta::commands::send_commands(), .port = relay.port()});
  Side& b = hub.add("B");
  EXPECT_NO_FATAL_FAILURE(hub.join(a, b, 60s, 120s));
  // ASSERT macros cannot be used in a function that returns a value, hence this check. It looks at
  // the whole test, so a fatal failure in one case also ends the later ones here.
  if (testing::Test::HasFatalFailure()) return outcome;
  // Seeded by the size: the lossless and the lossy case of one size send the same text and can be
  // compared.
  const std::string text = text_of(c.size, static_cast<uint32_t>(c.size));
  // Taken after the join, so that the traffic of connecting and announcing is not charged to the
  // message.
  const RelayCounts up_before = relay.counts(RelayDirection::Up);
  const RelayCounts down_before = relay.counts(RelayDirection::Down);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = hub.invoke(a, "send_lxmf_message", json{{"args", {{"dest_hash", b.delivery_hex()}, {"content", text}}}});
  EXPECT_TRUE(answer.resolved) << answer.json;
  if (!answer.resolved) return outcome;
  const std::string id = json::parse(answer.json)["msg_id"];
  // Starts out true when no stall is asked for, which keeps the branch below from ever running.
  bool stalled = c.stall.count() == 0;
  outcome.delivered = hub.run_until(
      [&] {
        // Counts bytes at the relay, protocol overhead included: for 20'000 bytes of text the
        // stall begins once more than 10'000 have gone up. The flag makes it happen once.
        if (!stalled && relay.counts(RelayDirection::Up).bytes - up_before.bytes > c.size / 2) {
          relay.stall(c.stall, true);
          stalled = true;
        }
        // Both ends must agree: the sender's status alone would not show that B has stored the
        // text.
        return reached(*a.fx, id, "delivered") && !inbound_content(*b.fx, id).empty();
      },
      120s);
  // Measured from before the command was invoked, so the sender's own preparation is included.
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Also checked after a timeout, when a message that never came shows up as an empty string.
  EXPECT_EQ(inbound_content(*b.fx, id), text);
  const RelayCounts up = relay.counts(RelayDirection::Up);
  const RelayCounts down = relay.counts(RelayDirection::Down);
  outcome.up = {up.bytes - up_before.bytes, up.frames - up_before.frames, up.dropped - up_before.dropped};
  outcome.down = {down.bytes - down_before.bytes, down.frames - down_before.frames, down.dropped - down_before.dropped};
  return outcome;
}

TEST(SlowLinkDelivery, MessagesCrossSlowAndLossyLinks) {
  // Each size and rate runs once without loss and once with 5 %, so the printed lines show what
  // loss costs.
  const Case cases[] = {
      {2'000, 300, 0.0},          {2'000, 300, 0.05},         {20'000, 1'200, 0.0},
      {20'000, 1'200, 0.05},      {200'000, 12'000, 0.0},     {200'000, 12'000, 0.05},
      {1'000'000, 50'000, 0.0},   {1'000'000, 50'000, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " B at " << c.rate << " B/s, loss " << c.loss << ", stall "
                                    << c.stall.count() << " ms");
    const Outcome o = send_through_relay(c);
    std::printf("slow link: %zu B at %.0f B/s loss %.2f stall %lld ms: %s in %.1f s, up %llu B %llu frames %llu "
                "dropped, down %llu B %llu frames %llu dropped\n",
                c.size, c.rate, c.loss, static_cast<long long>(c.stall.count()), o.delivered ? "delivered" : "NOT delivered",
                o.seconds, static_cast<unsigned long long>(o.up.bytes), static_cast<unsigned long long>(o.up.frames),
                static_cast<unsigned long long>(o.up.dropped), static_cast<unsigned long long>(o.down.bytes),
                static_cast<unsigned long long>(o.down.frames), static_cast<unsigned long long>(o.down.dropped));
    // Not fatal, so the remaining cases still run and print their figures.
    EXPECT_TRUE(o.delivered);
  }
}

}  // namespace
}  // namespace slow_link_delivery_test
