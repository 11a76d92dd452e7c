/*
 * Tests the AX.25 KISS framing as exact bytes and the reader and writer tasks against a fake modem
 * port with hand-driven timers. The task tests share one fixture: packets enter through its
 * transmit sender, modem input is fed to the port, and time moves when a test advances it. Before
 * each advance a test waits until the writer is asleep, so the step is measured from a known
 * point.
 */
#include "rns-interface/serial/ax25kiss.hpp"

#include "rns-interface/serial/kiss_modem_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace rns::iface::ax25kiss_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeModemPort;
using testing::InterfaceFixture;

TEST(Ax25KissFrames, BytesOnTheWire) {
  base::ByteVec block;
  kiss_tnc_config_frames(new_ax25kiss_interface_config("a", "p", "N0CALL", 0), block);
  // Five frames of C0, command, value, C0. The default preamble of 350 ms appears as 0x23, which
  // is 35 units of 10 ms.
  EXPECT_EQ(block, (base::ByteVec{0xC0, 0x01, 0x23, 0xC0, 0xC0, 0x04, 0x02, 0xC0, 0xC0, 0x02, 0x40, 0xC0, 0xC0,
                                  0x03, 0x02, 0xC0, 0xC0, 0x0F, 0x01, 0xC0}));

  const base::ByteVec packet = {0x41, 0x42};
  // Callsign characters are shifted left by one, so the A of APZRNS, 0x41, appears as 0x82. The
  // source SSID 7 ends its address as 0x6F, and the last two bytes are the untouched packet.
  EXPECT_EQ(ax25_ui_frame(new_ax25kiss_interface_config("a", "p", "N0CALL", 7), packet),
            (base::ByteVec{0x82, 0xA0, 0xB4, 0xA4, 0x9C, 0xA6, 0x60, 0x9C, 0x60, 0x86, 0x82, 0x98, 0x98, 0x6F, 0x03,
                           0xF0, 0x41, 0x42}));

  const base::ByteVec three = ax25_ui_frame(new_ax25kiss_interface_config("a", "p", "AB1", 0), {});
  ASSERT_EQ(three.size(), kAx25HeaderLength);
  // Bytes 7 to 13 are the source address: AB1 shifted, three shifted spaces of 0x40 as padding,
  // then SSID 0 with its flags.
  EXPECT_EQ(base::ByteVec(three.begin() + 7, three.begin() + 14),
            (base::ByteVec{0x82, 0x84, 0x62, 0x40, 0x40, 0x40, 0x61}));
}

TEST(Ax25KissConfig, ConstructorUpperCasesAndTheEncoderCopiesAsStored) {
  auto config = new_ax25kiss_interface_config("a", "p", "n0call", 1);
  EXPECT_EQ(config.callsign, "N0CALL");
  // Set directly, past the constructor, to show that the encoder does no upper-casing of its own.
  config.callsign = "n0c";
  const base::ByteVec frame = ax25_ui_frame(config, {});
  EXPECT_EQ(frame[7], uint8_t('n' << 1));
}

TEST(Ax25KissConfig, RefusesCallsignAndSsidOutOfRange) {
  struct Case {
    std::string callsign;
    uint8_t ssid;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"N0", 0, "Invalid callsign 'N0': must be 3-6 characters"},
      {"N0CALLS", 0, "Invalid callsign 'N0CALLS': must be 3-6 characters"},
      {"N0CALL", 16, "Invalid SSID 16: must be 0-15"},
      {"N0C", 15, std::nullopt},
      {"N0CALL", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callsign + " " + std::to_string(c.ssid));
    EXPECT_EQ(ax25kiss_config_error(new_ax25kiss_interface_config("a", "p", c.callsign, c.ssid)), c.error);
  }
}

class Ax25Tasks : public ::testing::Test {
 protected:
  // Starts both tasks on the same flags. The fixture keeps the sender, so the writer's queue stays
  // open for the length of the test.
  void start(bool flow_control) {
    auto [tx, rx] = base::channel<base::Bytes>(kKissModemTxCapacity);
    transmit.emplace(std::move(tx));
    AX25KissWriterInputs w{.write = port.writer(),
                           .transmit = std::move(rx),
                           .tx_bytes = tx_bytes,
                           .ready = ready,
                           .online = online,
                           .flow_control = flow_control,
                           .addresses = new_ax25kiss_interface_config("a", "p", "N0CALL", 7),
                           .timers = &fx.timers};
    writer = fx.runtime.spawn(run_ax25kiss_writer(std::move(w)), "ax25 writer");
    KissReaderInputs r{.read = port.reader(), .id = 3, .inbox = *fx.inbox, .online = online, .rx_bytes = rx_bytes};
    reader = fx.runtime.spawn(run_ax25kiss_reader(std::move(r), ready), "ax25 reader");
  }
  void send(base::ByteVec packet) { ASSERT_TRUE(transmit->try_send(base::Bytes(std::move(packet)))); }
  // The KISS frame the writer sends for `packet`.
  static base::ByteVec on_wire(base::ByteVec packet) {
    return kiss_frame(ax25_ui_frame(new_ax25kiss_interface_config("a", "p", "N0CALL", 7), packet));
  }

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

TEST_F(Ax25Tasks, ReaderStripsTheHeaderAndDropsShortFrames) {
  start(false);
  // One byte either side of the limit: 16 bytes are all header and vanish, while 17 leave the
  // final 0x99. Both frames arrive in one chunk, so the drop must not disturb the frame after it.
  base::ByteVec sixteen(16, 0x55);
  base::ByteVec seventeen(16, 0x55);
  seventeen.push_back(0x99);
  base::ByteVec chunk = kiss_frame(sixteen);
  base::ByteVec more = kiss_frame(seventeen);
  chunk.insert(chunk.end(), more.begin(), more.end());
  port.feed(chunk);
  auto got = fx.next_inbound();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, base::ByteVec{0x99});
  EXPECT_EQ(got->second, 3u);
  // The reader counts raw bytes from the port, including framing and the dropped frame.
  EXPECT_EQ(rx_bytes->load(), chunk.size());
}

TEST_F(Ax25Tasks, BackToBackPacketsGoOutOneReadyApart) {
  start(true);
  send({0x01});
  send({0x02});
  EXPECT_EQ(port.next_write(), on_wire({0x01}));
  // The second packet is now held in the ready wait; advancing before the writer sleeps would
  // leave nothing to wake.
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  fx.timers.advance(1s);
  // The writer woke, found no report and went back to sleep, so the check for a pending write
  // cannot run too early.
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  EXPECT_FALSE(port.pending_write());
  // The low four bits of 0x1F are the READY command and the high four are the port number, here 1.
  base::ByteVec report = {0xC0, 0x1F, 0x00, 0xC0};  // any argument, any port: ready
  // A data frame with one byte past the header, so it reaches the inbox and shows that the reader
  // has got through this input.
  base::ByteVec marker = kiss_frame(base::ByteVec(17, 0xEE));
  report.insert(report.end(), marker.begin(), marker.end());
  port.feed(report);
  ASSERT_TRUE(fx.next_inbound());  // the report before it has been handled
  EXPECT_TRUE(ready->load());
  // The report itself does not wake the writer; the flag is seen at its next 10 ms poll.
  fx.timers.advance(10ms);
  EXPECT_EQ(port.next_write(), on_wire({0x02}));
  EXPECT_FALSE(ready->load());
  EXPECT_EQ(fx.logs.count("AX.25 KISS flow control timeout, unlocking"), 0u);
}

TEST_F(Ax25Tasks, WithoutReadyTheNextPacketWaitsAlittleOverFiveSeconds) {
  start(true);
  send({0x01});
  send({0x02});
  EXPECT_EQ(port.next_write(), on_wire({0x01}));
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  // Exactly 5 s is not yet over the limit, so the writer sleeps once more and the next 10 ms
  // release the packet.
  fx.timers.advance(5s);
  ASSERT_TRUE(fx.timers.wait_for_sleepers(1));
  EXPECT_FALSE(port.pending_write());
  fx.timers.advance(10ms);
  EXPECT_EQ(port.next_write(), on_wire({0x02}));
  EXPECT_EQ(fx.logs.count("AX.25 KISS flow control timeout, unlocking"), 1u);
  // Two packets of one byte each, counted without their framing.
  EXPECT_EQ(tx_bytes->load(), 2u);
}

TEST_F(Ax25Tasks, ReadErrorEndsTheReaderOnceAndAWriteAfterwardsFails) {
  start(false);
  port.fail_read("Input/output error");
  ASSERT_TRUE(reader.wait_for(10s));
  EXPECT_FALSE(online->load());
  EXPECT_EQ(fx.logs.count("AX.25 KISS read error"), 1u);
  // With flow control off the writer does not check the online flag, so it still takes the packet
  // and stops at the failed write.
  port.fail_writes();
  send({0x09});
  ASSERT_TRUE(writer.wait_for(10s));
  EXPECT_EQ(fx.logs.count("AX.25 KISS write error"), 1u);
}

}  // namespace
}  // namespace rns::iface::ax25kiss_test
