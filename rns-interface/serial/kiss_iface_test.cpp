/*
 * Checks the KISS byte builders against literal frames, then runs the reader and writer tasks
 * against a fake port. Packets enter through the `transmit` queue and come out as recorded writes;
 * fed chunks come out of the fixture's inbox. The `online` and `ready` flags are shared between
 * the test and both tasks, so a test can set a state as well as observe it. Time is manual: a test
 * first waits until the writer sleeps on a timer and only then advances, since an advance made
 * earlier would not count towards that sleep.
 */
#include "rns-interface/serial/kiss_iface.hpp"

#include "rns-interface/serial/kiss_modem_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace rns::iface::kiss_iface_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeModemPort;
using testing::InterfaceFixture;

// Absent values add no bytes, while a present value of zero is still sent: 9 ms gives 0 units and
// the frame C0 01 00 C0. 350 ms is 35 units, 0x23; 5000 ms would be 500 units and is capped at
// 0xFF. Persistence 192 is 0xC0, the frame delimiter itself, so it must travel as the pair DB DC.
TEST(KissSetupBlock, BytesOnTheWire) {
  struct Case {
    const char* what;
    std::optional<uint8_t> txdelay, persistence, slottime, txtail;
    base::ByteVec expected;
  };
  const Case cases[] = {
      {"defaults", kiss_time_units(350), 64, kiss_time_units(20), kiss_time_units(20),
       {0xC0, 0x01, 0x23, 0xC0, 0xC0, 0x02, 0x40, 0xC0, 0xC0, 0x03, 0x02, 0xC0, 0xC0, 0x04, 0x02, 0xC0}},
      {"preamble 5000 ms", kiss_time_units(5000), std::nullopt, std::nullopt, std::nullopt,
       {0xC0, 0x01, 0xFF, 0xC0}},
      {"preamble 9 ms", kiss_time_units(9), std::nullopt, std::nullopt, std::nullopt, {0xC0, 0x01, 0x00, 0xC0}},
      {"persistence 192 escaped", std::nullopt, 192, std::nullopt, std::nullopt, {0xC0, 0x02, 0xDB, 0xDC, 0xC0}},
      {"nothing present", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KissConfig config{.name = "k", .port = "/dev/null"};
    config.txdelay = c.txdelay;
    config.persistence = c.persistence;
    config.slottime = c.slottime;
    config.txtail = c.txtail;
    EXPECT_EQ(kiss_setup_block(config), c.expected);
  }
}

// Padding only lengthens: six characters get nine zero bytes to reach 15, while the 17-letter
// callsign is neither padded nor cut.
TEST(KissBeacon, PresentOnlyWithCallsignAndInterval) {
  struct Case {
    const char* what;
    std::optional<std::string> callsign;
    std::optional<uint64_t> interval;
    std::optional<base::ByteVec> payload;
  };
  const base::ByteVec six = {'N', '0', 'C', 'A', 'L', 'L', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string long_call = "ABCDEFGHIJKLMNOPQ";
  const Case cases[] = {
      {"six characters filled to 15", "N0CALL", 600, six},
      {"fifteen or more unpadded", long_call, 600, base::ByteVec(long_call.begin(), long_call.end())},
      {"no callsign", std::nullopt, 600, std::nullopt},
      {"no interval", "N0CALL", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KissConfig config{.name = "k", .port = "p"};
    config.id_callsign = c.callsign;
    config.id_interval = c.interval;
    auto beacon = kiss_beacon(config);
    ASSERT_EQ(beacon.has_value(), c.payload.has_value());
    if (beacon) {
      EXPECT_EQ(beacon->payload, *c.payload);
    }
  }
}

// A KISS reader and writer over a fake port, on the fixture's runtime and manual timers.
class KissTasks : public ::testing::Test {
 protected:
  // Each call makes a new queue and replaces `transmit`, which drops the sender of an earlier
  // writer. The fixture keeps the sender because the writer ends when its queue closes.
  void start_writer(bool flow_control, std::optional<KissBeacon> beacon = std::nullopt) {
    auto [tx, rx] = base::channel<base::Bytes>(kKissModemTxCapacity);
    transmit.emplace(std::move(tx));
    KissWriterInputs in{.write = port.writer(),
                        .transmit = std::move(rx),
                        .tx_bytes = tx_bytes,
                        .ready = ready,
                        .online = online,
                        .flow_control = flow_control,
                        .beacon = std::move(beacon),
                        .timers = &fx.timers};
    writer = fx.runtime.spawn(run_kiss_writer(std::move(in)), "kiss writer");
  }
  void start_reader() {
    KissReaderInputs in{.read = port.reader(), .id = 7, .inbox = *fx.inbox, .online = online, .rx_bytes = rx_bytes};
    reader = fx.runtime.spawn(run_kiss_reader(std::move(in), ready), "kiss reader");
  }
  void send(base::ByteVec packet) { ASSERT_TRUE(transmit->try_send(base::Bytes(std::move(packet)))); }

  // Declared first and so destroyed last: the runtime and timers outlive the port, the flags and
  // the task handles below.
  InterfaceFixture fx;
  FakeModemPort port;
  SharedFlag online = new_flag(true);
  SharedFlag ready = new_flag(true);
  SharedCounter rx_bytes = new_counter();
  SharedCounter tx_bytes = new_counter();
  std::optional<base::Sender<base::Bytes>> transmit;
  base::TaskHandle writer;
  base::TaskHandle reader;
};

// The flag carries over from case to case, so their order matters. It starts true, READY 0 clears
// it, and port 1 READY 1 sets it again for the remaining cases. The bare READY runs with the flag
// already false and shows only that such a report does not set it.
TEST_F(KissTasks, ReaderSortsDataReadyAndOtherCommands) {
  start_reader();
  struct Case {
    const char* what;
    base::ByteVec chunk;
    std::optional<base::ByteVec> delivered;
    bool ready_after;
  };
  const Case cases[] = {
      {"port 0 data", {0xC0, 0x00, 0x41, 0x42, 0xC0}, base::ByteVec{0x41, 0x42}, true},
      {"port 1 data", {0xC0, 0x10, 0x43, 0xC0}, base::ByteVec{0x43}, true},
      {"READY 0", {0xC0, 0x0F, 0x00, 0xC0}, std::nullopt, false},
      {"bare READY changes nothing", {0xC0, 0x0F, 0xC0}, std::nullopt, false},
      {"port 1 READY 1", {0xC0, 0x1F, 0x01, 0xC0}, std::nullopt, true},
      {"empty data frame", {0xC0, 0x00, 0xC0}, std::nullopt, true},
      {"other command", {0xC0, 0x06, 0x44, 0xC0}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    port.feed(c.chunk);
    port.feed({0xC0, 0x00, 0xEE, 0xC0});  // a marker: everything before it has been handled
    if (c.delivered) {
      auto got = fx.next_inbound();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, *c.delivered);
      EXPECT_EQ(got->second, 7u);
    }
    // For a case that delivers nothing, the marker must be the very next packet; a frame passed on
    // by mistake would appear here instead. The reader sorts a chunk's frames before it delivers
    // them, so the flag is also settled by now.
    auto marker = fx.next_inbound();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->first, base::ByteVec{0xEE});
    EXPECT_EQ(ready->load(), c.ready_after);
  }
}

// The first packet waits 4990 ms, then finds the flag set on the wake at 5000 ms: it goes out with
// no time-out logged, so a ready modem wins over the deadline. The second never sees the flag set
// and goes out after 5 s with one warning. The flag is cleared before each send so that the packet
// meets it cleared.
TEST_F(KissTasks, NotReadyHoldsTheWriterUntilReadyOrFiveSeconds) {
  start_writer(true);
  ready->store(false);
  send({0x01});
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  fx.timers.advance(4990ms);
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  EXPECT_FALSE(port.pending_write());
  ready->store(true);
  fx.timers.advance(10ms);
  EXPECT_EQ(port.next_write(), (base::ByteVec{0xC0, 0x00, 0x01, 0xC0}));
  EXPECT_EQ(fx.logs.count("KISS flow control timeout, proceeding anyway"), 0u);

  ready->store(false);
  send({0x02});
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  fx.timers.advance(5s);
  EXPECT_EQ(port.next_write(), (base::ByteVec{0xC0, 0x00, 0x02, 0xC0}));
  EXPECT_EQ(fx.logs.count("KISS flow control timeout, proceeding anyway"), 1u);
  // Two packets of one byte each: the counter takes payload bytes, not the four bytes of each
  // frame.
  EXPECT_EQ(tx_bytes->load(), 2u);
}

// No time is advanced here, so the write can only arrive if the writer does not wait on the
// cleared flag.
TEST_F(KissTasks, FlowControlOffIgnoresReady) {
  start_writer(false);
  ready->store(false);
  send({0x05});
  EXPECT_EQ(port.next_write(), (base::ByteVec{0xC0, 0x00, 0x05, 0xC0}));
}

// The beacon travels as an ordinary data frame: delimiter and command, the 15-byte payload, and
// the closing delimiter, 18 bytes in all.
const base::ByteVec kBeaconFrame = {0xC0, 0x00, 'N', '0', 'C', 'A', 'L', 'L', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0};

class KissBeaconCycle : public KissTasks {
 protected:
  void SetUp() override {
    // The beacon message is counted by a test below, so this target's debug lines must be let
    // through. The level is set by target name, not per fixture, hence the reset in TearDown.
    base::log::set_level("rns_interface::kiss_iface", base::log::Level::debug);
    KissConfig config{.name = "k", .port = "p"};
    config.id_callsign = "N0CALL";
    config.id_interval = 600;
    start_writer(false, kiss_beacon(config));
    // With a beacon configured the writer sleeps on a timer even when its queue is empty; tests
    // may advance time only once that sleep exists.
    ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  }
  void TearDown() override { base::log::set_level("rns_interface::kiss_iface", base::log::Level::info); }
  // Sends one packet and waits until it is written and the writer waits again.
  void exchange(uint8_t byte) {
    send({byte});
    EXPECT_EQ(port.next_write(), (base::ByteVec{0xC0, 0x00, byte, 0xC0}));
    ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  }
  // Moves time one idle second at a time.
  void idle(std::chrono::seconds total) {
    // Each step wakes the writer's idle wait, and the writer must be asleep again before the next
    // step, or that second would be lost to it.
    for (auto t = 0s; t < total; t += 1s) {
      fx.timers.advance(1s);
      ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
    }
  }
};

TEST_F(KissBeaconCycle, NoneBeforeTraffic) {
  idle(1300s);
  EXPECT_FALSE(port.pending_write());
}

// With an interval of 600 s, 599 idle seconds after the packet bring nothing and the 600th brings
// the beacon. Sending it clears the need for another, so 1300 more seconds stay silent until new
// traffic starts the count afresh.
TEST_F(KissBeaconCycle, OneBeaconAtTheFirstIdleSecondAfterTheInterval) {
  exchange(0x01);
  idle(599s);
  EXPECT_FALSE(port.pending_write());
  fx.timers.advance(1s);
  EXPECT_EQ(port.next_write(), kBeaconFrame);
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  idle(1300s);
  EXPECT_FALSE(port.pending_write()) << "no second beacon without new traffic";
  exchange(0x02);
  idle(600s);
  EXPECT_EQ(port.next_write(), kBeaconFrame);
  EXPECT_EQ(fx.logs.count("KISS transmitting station-ID beacon"), 2u);
}

// 800 rounds of 900 ms make 720 s, well past the interval, but each packet arrives before a full
// idle second has passed. The last 100 ms complete that second and the overdue beacon goes out, so
// the interval runs from the first packet and not from the latest one.
TEST_F(KissBeaconCycle, SteadyStreamPostponesTheBeacon) {
  for (int i = 0; i < 800; ++i) {
    exchange(0x03);
    fx.timers.advance(900ms);
    ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  }
  EXPECT_FALSE(port.pending_write());
  fx.timers.advance(100ms);
  EXPECT_EQ(port.next_write(), kBeaconFrame);
}

TEST_F(KissBeaconCycle, IntervalBeyondTheClockNeverFires) {
  // The writer from SetUp sleeps on the same timers; it must be gone first, or its sleep could
  // satisfy the waits meant for the new writer.
  writer.abort();
  ASSERT_TRUE(writer.wait_for(10s));
  KissConfig config{.name = "k", .port = "p"};
  config.id_callsign = "N0CALL";
  // So many seconds do not fit the clock's range. The deadline must not wrap round into the past,
  // which would send a beacon at the next idle second; even a jump of 100 years must bring none.
  config.id_interval = std::numeric_limits<uint64_t>::max();
  start_writer(false, kiss_beacon(config));
  exchange(0x04);
  fx.timers.advance(std::chrono::hours(24 * 365 * 100));
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  fx.timers.advance(1s);
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  EXPECT_FALSE(port.pending_write());
}

// The reader's failure marks the interface offline but does not end the writer, which still takes
// the next packet and ends on its own write error. Writes are made to fail before the send so that
// this packet is the one that meets the error.
TEST_F(KissTasks, ReadErrorEndsTheReaderOnceAndAWriteAfterwardsFails) {
  start_reader();
  start_writer(false);
  port.fail_read("Input/output error");
  ASSERT_TRUE(reader.wait_for(10s));
  EXPECT_FALSE(online->load());
  EXPECT_EQ(fx.logs.count("KISS read error"), 1u);
  port.fail_writes();
  send({0x09});
  ASSERT_TRUE(writer.wait_for(10s));
  EXPECT_EQ(fx.logs.count("KISS write error"), 1u);
}

TEST_F(KissTasks, ClosedInboxEndsTheReader) {
  start_reader();
  fx.inbox_rx.reset();
  // The reader is waiting in a read and learns of the closed inbox only when it tries to deliver,
  // so it needs a chunk to wake it.
  port.feed({0xC0, 0x00, 0x41, 0xC0});
  ASSERT_TRUE(reader.wait_for(10s));
  EXPECT_FALSE(online->load());
  EXPECT_EQ(fx.logs.count("transport channel closed"), 1u);
}

}  // namespace
}  // namespace rns::iface::kiss_iface_test
