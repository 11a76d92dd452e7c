/*
 * Tests the serial interface end to end over pseudo-terminals: the test holds the master side as
 * the remote device while the interface opens the path of the other side. Inbound frames are taken
 * from the fixture's inbox, and outbound ones are read back from the master. The fixture's timers
 * show when readers are parked on a silent line, and its captured log shows which failures were
 * reported. The cases cover framing, hang-up, failed starts, idle cost and randomly damaged
 * streams.
 */
#include "rns-interface/serial/serial.hpp"

#include "base/cpu_time_testing.hpp"
#include "base/mutation_testing.hpp"
#include "rns-interface/iface_testing.hpp"
#include "rns-interface/serial/pty_testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace rns::iface::serial_test {
namespace {

using testing::open_test_pty;
using testing::read_master;
using testing::TestPty;
using testing::write_master;

class SerialInterfaceTest : public testing::InterfaceFixture, public ::testing::Test {
 protected:
  SerialRuntime serial_runtime() { return {runtime.executor(), &runtime.blocking_pool(), &timers}; }

  std::expected<InterfaceHandle, InterfaceError> start_on(const std::string& path, uint64_t id = 7) {
    auto config = new_serial_interface_config("Radio", path);
    // Differs from the default of 9600, so the checks on the handle and the log show that the
    // configured speed is used.
    config.speed = 57600;
    return start_serial_interface(serial_runtime(), std::move(config), id, *inbox);
  }

  // Waits until the interface went offline; false when it did not.
  static bool goes_offline(const InterfaceHandle& handle) {
    const auto deadline = testing::event_deadline();
    while (handle.online->load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(SerialInterfaceTest, CarriesHdlcFramesBothWays) {
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  auto handle = start_on(pty->path);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(handle->bitrate, 57600u);
  EXPECT_EQ(handle->mtu, kSerialMtu);
  auto opened = record_of("serial interface opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->text, "serial interface opened name=Radio port=" + pty->path + " baud=57600");

  // Two frames and an empty one in one write.
  const base::ByteVec wire = {0x7E, 0x01, 0x7D, 0x5E, 0x7E, 0x7E, 0x7E, 0x02, 0x03, 0x7E};
  // The first frame carries 01 7D 5E, where 7D escapes the next byte: 5E xor 20 is 7E, giving 01
  // 7E. The adjacent flags after it hold nothing and deliver nothing, so the second packet is 02
  // 03.
  ASSERT_TRUE(write_master(pty->master.get(), wire));
  auto first = next_inbound();
  auto second = next_inbound();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->first, (base::ByteVec{0x01, 0x7E}));
  EXPECT_EQ(first->second, 7u);
  EXPECT_EQ(second->first, (base::ByteVec{0x02, 0x03}));
  // All 10 bytes are counted by now: the reader adds a chunk to the counter before delivering its
  // frames, and the second frame needs the last byte.
  EXPECT_EQ(handle->rx_bytes->load(), wire.size()) << "received bytes count the framing";

  const base::ByteVec packet = {0x10, 0x7D, 0x20};
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(packet)));
  // The payload's 7D goes out as 7D 5D, so 3 bytes become 4, and the two flags make 6.
  EXPECT_EQ(read_master(pty->master.get(), 6), (base::ByteVec{0x7E, 0x10, 0x7D, 0x5D, 0x20, 0x7E}));
  EXPECT_EQ(handle->tx_bytes->load(), packet.size()) << "sent bytes count the packets";
  EXPECT_TRUE(handle->online->load());
}

TEST_F(SerialInterfaceTest, UnplugLogsOnceGoesOfflineAndLaterWriteFails) {
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  auto handle = start_on(pty->path);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(timers.wait_for_sleepers(1));  // the reader waits on a silent line
  EXPECT_EQ(logs.records().size(), 1u) << "a silent line logs nothing";

  // Closing the master hangs up the line, which the waiting reader meets as a read error.
  pty->master.reset();
  ASSERT_TRUE(logs.wait_for("serial read error", 1));
  EXPECT_TRUE(goes_offline(*handle));
  ASSERT_TRUE(handle->driver_task.wait_for(testing::kEventLimit)) << "the reader ends instead of spinning";
  EXPECT_EQ(logs.count("serial read error"), 1u);
  EXPECT_EQ(record_of("serial read error")->level, base::log::Level::warn);

  // The writer does not look at the online flag, so it still takes this packet from the channel
  // and fails on its own handle of the port.
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(base::ByteVec{1, 2, 3})));
  ASSERT_TRUE(logs.wait_for("serial write error", 1));
  EXPECT_EQ(record_of("serial write error")->text, "serial write error error=\"Input/output error\"");
}

TEST_F(SerialInterfaceTest, StartFailuresNameTheStep) {
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  struct Case {
    std::string path;
    uint32_t speed;
    std::string text;
  };
  // Each case fails at a different point: the path does not exist, the path opens but is no
  // terminal, and a working terminal is given a speed that is refused.
  const Case cases[] = {
      {"/dev/corvanta-no-such-port", 9600, "send failed: serial open: No such file or directory"},
      {"/dev/null", 9600, "send failed: serial open: not a terminal: /dev/null"},
      {pty->path, 0, "send failed: serial open: invalid speed 0 (a terminal takes speed 0 as a hang-up)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto config = new_serial_interface_config("Radio", c.path);
    config.speed = c.speed;
    auto started = start_serial_interface(serial_runtime(), std::move(config), 1, *inbox);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.text);
  }
  EXPECT_EQ(logs.count("serial interface opened"), 0u);
}

TEST_F(SerialInterfaceTest, IdleInterfacesHoldNoThreadAndDoNotSpin) {
  std::vector<TestPty> ptys;
  std::vector<InterfaceHandle> handles;
  for (uint64_t id = 1; id <= 20; ++id) {
    auto pty = open_test_pty();
    ASSERT_TRUE(pty);
    auto handle = start_on(pty->path, id);
    ASSERT_TRUE(handle);
    // Keeps the master open for the whole test; closing it would hang up the line and end that
    // reader.
    ptys.push_back(std::move(*pty));
    handles.push_back(std::move(*handle));
  }
  ASSERT_TRUE(timers.wait_for_sleepers(20));  // every reader parked on its silent line

  // Every reader parked, not one holds a pool thread: a job still gets one at once.
  std::promise<void> ran;
  asio::post(runtime.blocking_pool(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(testing::kEventLimit), std::future_status::ready);

  // A spinning reader would take a share of the CPU like this thread's own, however loaded the
  // machine; parked readers take next to none.
  const auto share = base::testing::others_cpu_while_running(std::chrono::milliseconds(200));
  // The bound is relative: if this thread used 200 ms of CPU, the others together must stay below
  // 20 ms.
  EXPECT_LT(share.others, share.own / 10) << "other threads used " << share.others.count() << " ns while this one used "
                                         << share.own.count() << " ns";
  EXPECT_EQ(logs.count("serial read error"), 0u);
}

// HDLC streams of damaged frames, in chunks of any size: every frame the reference deframer
// finds in the whole stream arrives, in order, and nothing else does.
TEST_F(SerialInterfaceTest, RandomStreamsDeliverExactlyTheirFrames) {
  auto pty = open_test_pty();
  ASSERT_TRUE(pty);
  auto handle = start_on(pty->path);
  ASSERT_TRUE(handle);
  // The seeds cover a plain frame, one whose 300 payload bytes all need escaping, one holding only
  // the escape byte, and an escape directly before a flag.
  base::Mutator mutator(0x5e71a1, {hdlc_frame(base::ByteVec{1, 2, 3}), hdlc_frame(base::ByteVec(300, 0x7E)),
                                   hdlc_frame(base::ByteVec{0x7D}), base::ByteVec{0x7E, 0x7D, 0x7E}});
  base::ByteVec stream;
  for (int i = 0; i < 3000; ++i) base::append(stream, mutator.next(1 + int(mutator.below(3))));
  // A frame past the partial-frame cap is dropped; the next one still arrives.
  stream.push_back(0x7E);
  stream.insert(stream.end(), kMaxPartialFrame + 10, 0x41);
  base::append(stream, hdlc_frame(base::ByteVec{0x42}));

  HdlcDecoder reference;
  std::vector<base::ByteVec> expected;
  // The reference takes the whole stream in one call while the interface sees it in pieces, so
  // decoder state lost between reads would show as a mismatch. Empty frames are left out because
  // the interface does not deliver them.
  for (auto& frame : hdlc_deframe(reference, stream))
    if (!frame.empty()) expected.push_back(std::move(frame));
  ASSERT_EQ(expected.back(), base::ByteVec{0x42});

  // Feeds from a second thread so that this one can take frames meanwhile; the stream need not fit
  // into the terminal's limited buffer.
  std::thread feeder([&] {
    for (size_t at = 0; at < stream.size();) {
      // Chunks are 1 to 3000 bytes long, cut to what is left, so frames and escape pairs can be
      // split anywhere.
      const size_t n = std::min(stream.size() - at, 1 + mutator.below(3000));
      const base::ByteVec chunk(stream.begin() + long(at), stream.begin() + long(at + n));
      ASSERT_TRUE(write_master(pty->master.get(), chunk));
      at += n;
    }
  });
  size_t matched = 0;
  for (; matched < expected.size(); ++matched) {
    auto got = next_inbound();
    ASSERT_TRUE(got) << "frame " << matched << " of " << expected.size();
    ASSERT_EQ(got->first, expected[matched]) << "frame " << matched;
  }
  feeder.join();
  // Dropped and empty frames count too, as the counter takes raw bytes. It is final here because
  // the last expected frame ends with the stream's last byte.
  EXPECT_EQ(handle->rx_bytes->load(), stream.size());
  EXPECT_TRUE(handle->online->load());
}

}  // namespace
}  // namespace rns::iface::serial_test
