// Messages between two runtimes through a corvanta-node hub, the sender behind a slow, lossy
// relay: each is delivered, the sender ends "delivered" and the receiver holds the exact text.
// The relay watches the resource packets, so each transfer's airtime is weighed against the
// least its resource needs: every part once, one advertisement, the hashmap updates, one proof.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "rns-protocol/resource_adv.hpp"
#include "rns-wire/packet.hpp"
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
using rns::wire::PacketContext;
using Side = corvanta::harness::CommandRuntime;

// A link packet's header: flags, hops, link id, context.
constexpr size_t kLinkHeader = 19;
// The flag bytes around each HDLC frame.
constexpr size_t kFrameFlags = 2;

// Text that compresses little, the same for one seed.
std::string text_of(size_t size, uint32_t seed) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::string out(size, ' ');
  uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = kAlphabet[x >> 26];
  }
  return out;
}

std::string inbound_content(RuntimeFixture& fx, const std::string& id) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT content FROM messages WHERE id = ?1 AND direction = 'inbound'");
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

// The size of a link token around `plain` bytes: IV, the cipher blocks with their padding, HMAC.
size_t token_size(size_t plain) { return 16 + (plain / 16 + 1) * 16 + 32; }

size_t framed_link_packet(size_t payload) { return kLinkHeader + payload + kFrameFlags; }

// The resource packets that crossed the relay, both ways; fed from the relay's threads.
class ResourceAirtime {
 public:
  rns::harness::RelayWatch watch() {
    return [this](RelayDirection direction, base::ByteSpan frame, size_t framed_size, bool carried) {
      note(direction, frame, framed_size, carried);
    };
  }

  struct Figures {
    uint64_t carried = 0;  // framed bytes of resource packets, both ways
    uint64_t ideal = 0;    // the least the resource needs on the line
    uint64_t part_bytes = 0;
    uint64_t part_frames = 0;
    uint64_t distinct_parts = 0;
    uint64_t request_bytes = 0;
    uint64_t requests = 0;
  };

  // The resource as the sender cut it: every distinct part once (as it crossed), its
  // advertisement, hashmap updates for every group of 74 map hashes after the first, its proof.
  Figures figures() const {
    std::lock_guard lock(mutex_);
    Figures f = figures_;
    uint64_t transfer_size = 0;
    for (const auto& part : parts_) {
      transfer_size += part.size() - kLinkHeader;
      f.ideal += part.size() + kFrameFlags;
    }
    const uint64_t n = parts_.size();
    f.distinct_parts = n;
    rns::protocol::ResourceAdvertisement adv;
    adv.random_hash.resize(4);
    adv.hashmap.resize(4 * std::min<uint64_t>(n, rns::protocol::kHashmapMaxHashes));
    adv.transfer_size = adv.data_size = transfer_size;
    adv.part_count = n;
    f.ideal += framed_link_packet(token_size(rns::protocol::pack_resource_advertisement(adv).size()));
    for (uint64_t group = 1; group * rns::protocol::kHashmapMaxHashes < n; ++group) {
      const uint64_t count = std::min<uint64_t>(n - group * rns::protocol::kHashmapMaxHashes,
                                                rns::protocol::kHashmapMaxHashes);
      const base::ByteVec hashes(4 * count);
      f.ideal += framed_link_packet(token_size(rns::protocol::pack_hashmap_update({}, group, hashes).size()));
    }
    f.ideal += framed_link_packet(64);
    return f;
  }

 private:
  void note(RelayDirection direction, base::ByteSpan frame, size_t framed_size, bool carried) {
    auto parsed = rns::wire::parse_packet_header(frame);
    if (!parsed || !carried) return;
    const PacketContext context = parsed->header.context;
    if (context < PacketContext::Resource || context > PacketContext::ResourceRcl) return;
    std::lock_guard lock(mutex_);
    figures_.carried += framed_size;
    if (context == PacketContext::ResourceReq) {
      figures_.request_bytes += framed_size;
      ++figures_.requests;
    }
    if (context != PacketContext::Resource || direction != RelayDirection::Up) return;
    figures_.part_bytes += framed_size;
    ++figures_.part_frames;
    parts_.emplace(frame.begin(), frame.end());
  }

  mutable std::mutex mutex_;
  Figures figures_;                // guarded by mutex_
  std::set<base::ByteVec> parts_;  // guarded by mutex_: distinct part packets
};

struct Case {
  size_t size;
  double rate;  // bytes per second, each way
  double loss;
  // The most resource bytes the relay may carry, as a multiple of the least the resource needs.
  double airtime = 1.15;
  // The most real seconds from the send to both ends holding the message.
  double seconds = 60;
  // How long the runtimes find the link dead once half of the message has crossed.
  std::chrono::seconds stall{0};
  // The line's latency each way.
  std::chrono::milliseconds latency{0};
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.size << " B at " << c.rate << " B/s, loss " << c.loss;
}

struct Outcome {
  bool delivered = false;
  double seconds = 0;
  RelayCounts up;
  RelayCounts down;
  ResourceAirtime::Figures airtime;
  size_t attempts = 0;  // links the sender opened for the message
};

void start_stall_when_half_crossed(const Case& c, LossyRelay& relay, const RelayCounts& up_before,
                                   const RuntimeFixture& sender, std::optional<base::MonoInstant>& stalled_at) {
  if (c.stall == 0s || stalled_at) return;
  if (relay.counts(RelayDirection::Up).bytes - up_before.bytes <= c.size / 2) return;
  // Longer than needed: the stall ends when the runtimes' own time has seen it last.
  relay.stall(10min, true);
  stalled_at = sender.clock().now_mono();
}

// A behind the relay sends `c.size` bytes of text to B.
Outcome send_through_relay(const Case& c) {
  Outcome outcome;
  ResourceAirtime airtime;
  // The relay paces in real time: the runtimes' timers must see the same pace.
  LoopbackHub hub({.real_time = true});
  LossyRelay relay({.upstream_port = hub.port,
                    .up_rate = c.rate,
                    .down_rate = c.rate,
                    .loss = c.loss,
                    .seed = 5,
                    .watch = airtime.watch(),
                    .latency = c.latency});
  Side& a = hub.add("A", {.commands = corvanta::commands::send_commands(), .port = relay.port()});
  Side& b = hub.add("B");
  EXPECT_NO_FATAL_FAILURE(hub.join(a, b, 60s, 120s));
  if (testing::Test::HasFatalFailure()) return outcome;
  const std::string text = text_of(c.size, static_cast<uint32_t>(c.size));
  const RelayCounts up_before = relay.counts(RelayDirection::Up);
  const RelayCounts down_before = relay.counts(RelayDirection::Down);
  const auto start = std::chrono::steady_clock::now();
  // Direct: an automatic choice may turn to an Offline Inbox when B's announce is a while old.
  const json args{{"dest_hash", b.delivery_hex()}, {"content", text}, {"delivery_method", "direct"}};
  const auto answer = hub.invoke(a, "send_lxmf_message", json{{"args", args}});
  EXPECT_TRUE(answer.resolved) << answer.json;
  if (!answer.resolved) return outcome;
  const std::string id = json::parse(answer.json)["msg_id"];
  std::optional<base::MonoInstant> stalled_at;
  bool resumed = false;
  outcome.delivered = hub.run_until(
      [&] {
        start_stall_when_half_crossed(c, relay, up_before, *a.fx, stalled_at);
        if (stalled_at && !resumed && a.fx->clock().now_mono() - *stalled_at >= c.stall) {
          relay.resume();
          resumed = true;
        }
        return reached(*a.fx, id, "delivered") && !inbound_content(*b.fx, id).empty();
      },
      180s);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(inbound_content(*b.fx, id), text);
  EXPECT_EQ(c.stall != 0s, resumed);
  for (const auto& step : corvanta::harness::steps_of(*a.fx, id)) {
    if (step["step"] == "link_establishing") ++outcome.attempts;
  }
  const RelayCounts up = relay.counts(RelayDirection::Up);
  const RelayCounts down = relay.counts(RelayDirection::Down);
  outcome.up = {up.bytes - up_before.bytes, up.frames - up_before.frames, up.dropped - up_before.dropped};
  outcome.down = {down.bytes - down_before.bytes, down.frames - down_before.frames, down.dropped - down_before.dropped};
  outcome.airtime = airtime.figures();
  return outcome;
}

void report(const Case& c, const Outcome& o) {
  const auto& f = o.airtime;
  const double ratio = f.ideal ? static_cast<double>(f.carried) / static_cast<double>(f.ideal) : 0;
  std::printf(
      "slow link: %7zu B at %5.0f B/s loss %.2f stall %2llds: %s in %5.1f s, %zu attempt(s); up %llu B %llu frames "
      "%llu dropped, down %llu B %llu frames %llu dropped; resource %llu B of ideal %llu B = %.3f (parts %llu B in "
      "%llu frames, %llu distinct; requests %llu B in %llu)\n",
      c.size, c.rate, c.loss, static_cast<long long>(c.stall.count()), o.delivered ? "delivered" : "NOT delivered",
      o.seconds, o.attempts, static_cast<unsigned long long>(o.up.bytes), static_cast<unsigned long long>(o.up.frames),
      static_cast<unsigned long long>(o.up.dropped), static_cast<unsigned long long>(o.down.bytes),
      static_cast<unsigned long long>(o.down.frames), static_cast<unsigned long long>(o.down.dropped),
      static_cast<unsigned long long>(f.carried), static_cast<unsigned long long>(f.ideal), ratio,
      static_cast<unsigned long long>(f.part_bytes), static_cast<unsigned long long>(f.part_frames),
      static_cast<unsigned long long>(f.distinct_parts), static_cast<unsigned long long>(f.request_bytes),
      static_cast<unsigned long long>(f.requests));
  std::fflush(stdout);
}

// A lossy line may drop a packet of the link's handshake: the message then needs a second link.
size_t most_attempts(const Case& c) { return c.loss > 0 ? 2 : 1; }

bool within_bounds(const Case& c, const Outcome& o) {
  // A stalled line's time is the stall's; only the clean runs are timed.
  return o.attempts <= most_attempts(c) && (c.stall != 0s || o.seconds <= c.seconds) &&
         static_cast<double>(o.airtime.carried) <= c.airtime * static_cast<double>(o.airtime.ideal);
}

// The figures weigh the protocol only while the runtimes' timers fire on time: a machine that
// stalls them for a moment makes the receiver ask again for parts still on the line. A case
// delivered over its bounds therefore runs once more, and only the second run counts; a fault
// of the protocol misses both times.
Outcome measured(const Case& c) {
  Outcome o = send_through_relay(c);
  report(c, o);
  if (!o.delivered || testing::Test::HasFailure() || within_bounds(c, o)) return o;
  std::printf("slow link: over its bounds, run once more\n");
  o = send_through_relay(c);
  report(c, o);
  return o;
}

// One test per case, so that a failure names its case.
class SlowLinkCase : public testing::TestWithParam<Case> {};

TEST_P(SlowLinkCase, MessageCrossesTheLink) {
  const Case& c = GetParam();
  const Outcome o = measured(c);
  EXPECT_TRUE(o.delivered);
  EXPECT_GE(o.attempts, 1u);
  EXPECT_LE(o.attempts, most_attempts(c));
  EXPECT_LE(o.seconds, c.seconds);
  EXPECT_LE(static_cast<double>(o.airtime.carried), c.airtime * static_cast<double>(o.airtime.ideal));
}

// The sender's push time-out follows the round trip, not the time its window takes on the
// line: where a window needs seconds to cross, the push goes again before it has arrived.
INSTANTIATE_TEST_SUITE_P(SlowLinkDelivery, SlowLinkCase,
                         testing::Values(Case{2'000, 300, 0.0, 2.5}, Case{2'000, 300, 0.05, 2.5},
                                         Case{20'000, 1'200, 0.0, 1.75}, Case{20'000, 1'200, 0.05, 1.75},
                                         Case{200'000, 12'000, 0.0}, Case{200'000, 12'000, 0.05, 1.5},
                                         Case{1'000'000, 50'000, 0.0}, Case{1'000'000, 50'000, 0.05, 1.5}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::to_string(info.param.size) + "BytesAt" +
                                  std::to_string(static_cast<int>(info.param.rate)) + "PerSecond" +
                                  (info.param.loss > 0 ? "Lossy" : "Clean");
                         });

// The link goes dead for 30 s in the middle of a transfer and then comes back: the transfer
// goes on where it stopped. The line has a radio's latency: a link's stale time follows its
// round trip, and one of loopback's few milliseconds would close within 30 s of silence.
TEST(SlowLinkDelivery, ATransferOutlastsAThirtySecondStall) {
  const Case c{.size = 200'000, .rate = 12'000, .loss = 0.0, .stall = 30s, .latency = 100ms};
  const Outcome o = measured(c);
  EXPECT_TRUE(o.delivered);
  EXPECT_EQ(o.attempts, 1u);
  EXPECT_LE(static_cast<double>(o.airtime.carried), c.airtime * static_cast<double>(o.airtime.ideal));
}

}  // namespace
}  // namespace slow_link_delivery_test
