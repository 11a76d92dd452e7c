/*
 * Drives the writer coroutine against a recording port and a clock that the tests move by hand. A
 * test starts the writer, moves the clock where time matters and then looks at the recorded
 * writes, the counters or the log. Before a jump it waits until the writer sleeps on a timer: a
 * jump made before the writer has set its deadline would not count towards it.
 */
#include "rns-interface/serial/rnode/writer.hpp"

#include "rns-interface/iface_testing.hpp"
#include "rns-interface/kiss.hpp"
#include "rns-interface/serial/rnode/commands.hpp"
#include "rns-interface/serial/rnode/testing.hpp"

#include <gtest/gtest.h>

namespace rns::iface::rnode_writer_test {
namespace {

using base::ByteVec;
using namespace std::chrono_literals;

ByteVec text_bytes(std::string_view text) { return ByteVec(text.begin(), text.end()); }

class RNodeWriterTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  // The fixture keeps both senders, since the writer ends when either queue closes.
  void start(bool flow_control, std::optional<RNodeStationId> station_id) {
    auto [packets_tx, packets_rx] = base::channel<base::Bytes>(kRNodeWriterQueueCapacity);
    auto [detach_tx, detach_rx] = base::channel<RNodeDetach>(1);
    packets.emplace(std::move(packets_tx));
    detach.emplace(std::move(detach_tx));
    RNodeWriterState state{.port = port,
                           .id = 4,
                           .flow_control = flow_control,
                           .ready = ready,
                           .online = online,
                           .tx_bytes = tx_bytes,
                           .station_id = std::move(station_id),
                           .timers = &timers};
    writer = runtime.spawn(run_rnode_writer(std::move(state), std::move(packets_rx), std::move(detach_rx)),
                           "rnode writer");
  }

  void send(const ByteVec& packet) { ASSERT_TRUE(packets->try_send(base::Bytes(ByteVec(packet)))); }

  // Moves time on and waits until the writer sleeps again.
  void advance(base::MonoDuration d) {
    timers.advance(d);
    ASSERT_TRUE(timers.wait_for_sleepers(1));
  }

  // Waits until `count` writes were made.
  bool wait_writes(size_t count) {
    // Real time, not the test clock, so a missing write fails the test instead of hanging it.
    const auto deadline = testing::event_deadline();
    while (port->writes().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::shared_ptr<testing::RecordingRNodePort> port = std::make_shared<testing::RecordingRNodePort>();
  SharedFlag ready = new_flag(true);
  SharedFlag online = new_flag(true);
  SharedCounter tx_bytes = new_counter();
  std::optional<base::Sender<base::Bytes>> packets;
  std::optional<base::Sender<RNodeDetach>> detach;
  base::TaskHandle writer;
};

TEST_F(RNodeWriterTest, BeaconOnceAtFirstIdleSecondAfterTheInterval) {
  start(false, RNodeStationId{text_bytes("N0CALL"), 600});
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  // Time before the first packet doesn't count: 900 s pass with an interval of 600 s and nothing
  // is sent.
  for (int i = 0; i < 3; ++i) advance(300s);  // idle: no beacon
  EXPECT_TRUE(port->writes().empty());

  send(text_bytes("hi"));
  ASSERT_TRUE(wait_writes(1));
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  advance(599s);  // the check finds 599 s elapsed
  advance(500ms);
  EXPECT_EQ(port->writes().size(), 1u);
  // Now 600.5 s have passed since the packet, which rounds down to 600 and meets the interval.
  advance(1s);
  ASSERT_TRUE(wait_writes(2));
  EXPECT_EQ(port->writes()[1], (ByteVec{0xC0, 0x00, 'N', '0', 'C', 'A', 'L', 'L', 0xC0}));
  // Another 2100 s stay silent, because the beacon cleared the start time.
  for (int i = 0; i < 3; ++i) advance(700s);
  EXPECT_EQ(port->writes().size(), 2u);
  // Two bytes of data and six of callsign; the framing isn't counted.
  EXPECT_EQ(tx_bytes->load(), 2u + 6u);
}

// As a signed value UINT64_MAX would be -1, which any elapsed time would reach; compared as
// unsigned, 200 years don't reach it.
TEST_F(RNodeWriterTest, HugeIntervalNeverBeacons) {
  start(false, RNodeStationId{text_bytes("N0CALL"), UINT64_MAX});
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  send(text_bytes("data"));
  ASSERT_TRUE(wait_writes(1));
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  for (int i = 0; i < 2; ++i) advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(port->writes().size(), 1u);
}

TEST_F(RNodeWriterTest, PacketEqualToTheCallsignClearsThePendingBeacon) {
  start(false, RNodeStationId{text_bytes("N0CALL"), 10});
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  send(text_bytes("data"));
  ASSERT_TRUE(wait_writes(1));
  send(text_bytes("N0CALL"));
  ASSERT_TRUE(wait_writes(2));
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  // 60 s pass with an interval of 10 s, but the callsign packet has cleared the start time that
  // "data" set.
  for (int i = 0; i < 3; ++i) advance(20s);
  EXPECT_EQ(port->writes().size(), 2u);
}

TEST_F(RNodeWriterTest, ReadyZeroHoldsPacketsButNotTheDetach) {
  ready->store(false);
  start(true, std::nullopt);
  send(text_bytes("held"));
  ASSERT_TRUE(timers.wait_for_sleepers(1));  // polling the ready flag
  advance(100ms);
  EXPECT_TRUE(port->writes().empty());

  auto [ack_tx, ack_rx] = base::oneshot<bool>();
  ASSERT_TRUE(detach->try_send(RNodeDetach{rnode_detach_frames(), std::move(ack_tx)}));
  // The writer finds the detach at its next poll, writes it and goes back to polling, as the flag
  // is still false.
  advance(10ms);
  ASSERT_TRUE(wait_writes(1));
  EXPECT_EQ(port->writes()[0], rnode_detach_frames());
  EXPECT_EQ(ack_rx.blocking_recv(), true);

  ready->store(true);
  // Not the advance() helper: with no station ID the writer has no timer after this write, so
  // waiting for a sleeper would fail.
  timers.advance(10ms);
  ASSERT_TRUE(wait_writes(2));
  EXPECT_EQ(port->writes()[1], kiss_frame(text_bytes("held")));
}

TEST_F(RNodeWriterTest, LostReadyReportIsWaitedOutAfterFiveSeconds) {
  ready->store(false);
  start(true, std::nullopt);
  send(text_bytes("late"));
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  // One jump gives one wake-up: at 4.99 s the limit isn't reached, and the next poll 10 ms later
  // lands on it.
  advance(4990ms);
  EXPECT_TRUE(port->writes().empty());
  timers.advance(10ms);
  ASSERT_TRUE(wait_writes(1));
  EXPECT_EQ(logs.count("RNode flow control timeout, proceeding anyway"), 1u);
}

TEST_F(RNodeWriterTest, FlowControlOffIgnoresReady) {
  ready->store(false);
  start(false, std::nullopt);
  send(text_bytes("now"));
  ASSERT_TRUE(wait_writes(1));
}

TEST_F(RNodeWriterTest, WriteErrorTakesTheInterfaceOffline) {
  port->fail_writes();
  start(false, std::nullopt);
  send(text_bytes("lost"));
  // The writer ends by itself although both queues are still open.
  ASSERT_TRUE(writer.wait_for(10s));
  EXPECT_FALSE(online->load());
  EXPECT_EQ(logs.count("RNode write error"), 1u);
}

}  // namespace
}  // namespace rns::iface::rnode_writer_test
