/*
 * Checks the row and payload builders on a state set up by the ActorTest fixture, whose clock the
 * tests move by hand. Expected values are worked out from fixed ages and timestamps, so rates and
 * times can be compared without waiting. The cases lean on the edges: thresholds, an expiry equal
 * to now, equal timestamps, durations that are not finite, and the exact bytes of the remote
 * payloads.
 */
#include "rns-transport/actor/rpc/handlers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rns-transport/actor/actor_testing.hpp"
#include "rns-transport/actor/persistence/persistence.hpp"

namespace rns::transport::rpc_handlers_test {
namespace {

using std::chrono::milliseconds;
using testing::hash16;
using testing::kStart;

class RpcHandlersTest : public testing::ActorTest {};

TEST_F(RpcHandlersTest, EventFrequencyCountsTheLastTenSecondsAboveTheThreshold) {
  struct Case {
    const char* name;
    std::vector<double> ages;  // seconds before now, oldest first
    size_t threshold;
    double expected;
  };
  const Case cases[] = {
      {"empty", {}, 2, 0.0},
      {"two at threshold 2", {4.0, 1.0}, 2, 0.0},
      {"three", {4.0, 2.0, 1.0}, 2, 3.0 / 4.0},
      {"old ones left out", {30.0, 11.0, 5.0, 2.0}, 1, 2.0 / 5.0},
      {"all old", {20.0, 15.0}, 0, 0.0},
      {"all now", {0.0, 0.0}, 1, 0.0},
  };
  // Moves well past the oldest age used, 30 s, so that every instant pushed lies after the clock's
  // starting time.
  clock->advance_seconds(100);
  const base::MonoInstant now = clock->now_mono();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstantRing ring;
    for (double age : c.ages) {
      // Oldest goes in first, since event_frequency drops expired instants from the oldest end and
      // stops at the first recent one.
      ring.push(now - std::chrono::duration_cast<base::MonoDuration>(std::chrono::duration<double>(age)));
    }
    EXPECT_DOUBLE_EQ(event_frequency(ring, c.threshold, now), c.expected);
  }
}

TEST_F(RpcHandlersTest, InterfaceRowShowsBurstsOnTheWallClockAndRecentRates) {
  clock->advance_seconds(60);
  auto& iface = add(1);
  iface.online = std::make_shared<std::atomic<bool>>(false);
  const base::MonoInstant now = clock->now_mono();
  IngressControl& ic = iface.ingress;
  ic.announce_burst_active = true;
  ic.burst_activated_at = now - std::chrono::seconds(3);
  // Three arrivals exceed the threshold of 2 and the oldest is 4 s old, which gives the 3 / 4 =
  // 0.75 expected below.
  for (int age : {4, 2, 1}) ic.announce_arrivals.push(now - std::chrono::seconds(age));
  iface.tx_drops->store(7);

  const auto rows = list_interface_stats(state, kStart + 60);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].online);
  // The burst began 3 s before a wall clock of kStart + 60, hence 57.
  EXPECT_EQ(rows[0].burst_activated, kStart + 57);
  EXPECT_EQ(rows[0].pr_burst_activated, 0.0);
  EXPECT_DOUBLE_EQ(rows[0].incoming_announce_frequency, 0.75);
  EXPECT_EQ(rows[0].tx_drops, 7u);
}

TEST_F(RpcHandlersTest, PathExpiringNowIsListedAndKeptUntilLater) {
  add(1);
  // Expiry equals the current time, the edge where listing and cleanup must agree that the path
  // still exists.
  add_path(hash16(1), 1).expires = kStart;
  EXPECT_EQ(list_path_table(state, kStart).size(), 1u);
  retain_unexpired(state);
  EXPECT_EQ(state.path_table.size(), 1u);
  // A single millisecond past the expiry is enough for the path to go.
  clock->advance(milliseconds(1));
  retain_unexpired(state);
  EXPECT_TRUE(state.path_table.empty());
}

TEST_F(RpcHandlersTest, SuppressionNeedsAFinitePositiveDurationAndReplacesTheEnd) {
  for (double duration : {0.0, -5.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    SCOPED_TRACE(duration);
    EXPECT_FALSE(suppress_path_interface(state, hash16(1), 1, duration, kStart));
  }
  EXPECT_TRUE(state.suppressed_path_interfaces.empty());
  EXPECT_TRUE(suppress_path_interface(state, hash16(1), 1, 10.0, kStart));
  EXPECT_TRUE(suppress_path_interface(state, hash16(1), 1, 2.0, kStart));
  // The second, shorter suppression has replaced the first instead of the later end being kept.
  EXPECT_EQ(state.suppressed_path_interfaces.at({hash16(1), 1}), kStart + 2.0);
}

TEST_F(RpcHandlersTest, RecentAnnouncesAreNewestFirstAndStable) {
  std::vector<AnnounceRpcEntry> rows(4);
  const double stamps[] = {5.0, 9.0, 5.0, 7.0};
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].timestamp = stamps[i];
    // The hops carry each row's original index, so the order after sorting can be read back.
    rows[i].hops = static_cast<uint8_t>(i);
  }
  sort_recent_announces(rows);
  std::vector<int> order;
  for (const auto& row : rows) order.push_back(row.hops);
  // Timestamps 9, 7, 5, 5 come from rows 1, 3, 0, 2; row 0 stays ahead of row 2 because the sort
  // is stable.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));
}

TEST_F(RpcHandlersTest, RemotePayloadsHaveTheirExactBytes) {
  auto& iface = add(1);
  iface.name = "a";
  iface.bitrate = 300;
  state.interface_traffic[1] = InterfaceTraffic{12, 0};
  add_path(hash16(0xAB), 1, 2).timestamp = 1.0;
  // Interface 9 is not registered, and 5 hops lie above the limit of 3 used below, so this path
  // shows up only when asked for by destination.
  add_path(hash16(0xCD), 9, 5).timestamp = 1.0;
  state.link_table[hash16(1)] = LinkEntry{};

  // Encodes a MessagePack string by hand: one header byte holding the length below 32, or 0xd9 and
  // a length byte from there on. The 32 hex digits of a destination are the first length to need
  // the second form.
  auto str = [](std::string_view s) {
    base::ByteVec out = s.size() < 32 ? base::ByteVec{static_cast<uint8_t>(0xa0 | s.size())}
                                      : base::ByteVec{0xd9, static_cast<uint8_t>(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
  };
  // Two top-level elements, one interface, and five pairs in it.
  base::ByteVec status{0x92, 0x91, 0x95};
  for (auto [k, v] : {std::pair{"name", "a"}, {"online", "true"}, {"rxb", "12"}, {"txb", "0"}, {"bitrate", "300"}}) {
    status.push_back(0x92);
    base::append(status, str(k));
    base::append(status, str(v));
  }
  // The link count: the one entry put in link_table.
  status.push_back(0x01);
  EXPECT_EQ(remote_status_payload(state, true), status);
  EXPECT_EQ(remote_status_payload(state, false)[0], 0x91);

  base::ByteVec path{0x91, 0x94};
  base::append(path, str("abababababababababababababababab"));
  // Two hops as a single byte, then 0xcb and the eight big-endian bytes of the double 1.0.
  base::append(path, base::ByteVec{0x02, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0});
  base::append(path, str("a"));
  EXPECT_EQ(remote_path_payload(state, std::nullopt, 3), path);
  const base::ByteVec gone = remote_path_payload(state, hash16(0xCD), std::nullopt);
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back(), 0xa0);  // no registered interface: empty name
}

}  // namespace
}  // namespace rns::transport::rpc_handlers_test
