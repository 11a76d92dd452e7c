/*
 * Drives the reassembly task by hand: the fixture starts it on its own io_context with a manual
 * clock and keeps the far ends of both channels. write() queues one frame and runs the task before
 * it returns, so a test can check the effects at once. delivered() drains the inbox, so a second
 * call gives only what arrived since the first. The tests cover dropped frames, interleaved peers,
 * identity resolution, expiry of partials and the ways the task ends.
 */
#include "rns-interface/ble/peer/reassembly.hpp"

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "rns-identity/announce.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-interface/ble/peer/announced_destination.hpp"
#include "rns-interface/ble/peer/fragment.hpp"
#include "rns-interface/ble/peer/mesh_testing.hpp"
#include "rns-wire/packet.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace rns::iface::ble {
namespace {

using namespace std::chrono_literals;
namespace async_test = base::async_test;

class BleReassemblyTest : public ::testing::Test {
 protected:
  BleReassemblyTest() {
    auto [frame_tx, frame_rx] = base::channel<peer::LinuxRxFrame>(peer::kInboundFrameCapacity);
    auto [inbox_tx, inbox_rx] = base::channel<rns::transport::TransportCommand>(16);
    frames.emplace(std::move(frame_tx));
    inbox.emplace(std::move(inbox_rx));
    sources = std::make_shared<BlePacketSources>(timers);
    BleReassemblyContext context;
    // Reads the member at call time, so a test can stop the running task by clearing `running`.
    context.current = [this] { return running; };
    context.interface_id = 7;
    context.rx_bytes = rx_bytes;
    context.sources = sources;
    context.identity_resolved = [this](const std::string& address, const std::string& destination) {
      resolved.emplace_back(address, destination);
    };
    context.timers = &timers;
    // The task takes the sending end of the inbox and the receiving end of the frames; the fixture
    // keeps the opposite ends to feed and observe it.
    task = async_test::start(io, run_ble_reassembly(std::move(context), std::move(inbox_tx), std::move(frame_rx)));
    async_test::run_ready(io);
  }

  void write(const std::string& address, base::ByteVec value) {
    ASSERT_TRUE(frames->try_send(peer::LinuxRxFrame{address, std::move(value)}));
    async_test::run_ready(io);
  }
  void write_all(const std::string& address, const std::vector<base::ByteVec>& values) {
    for (const auto& value : values) write(address, value);
  }

  // Packets the transport received so far.
  std::vector<base::ByteVec> delivered() {
    std::vector<base::ByteVec> out;
    // Takes without waiting, so the loop ends when the queue is empty.
    while (auto command = inbox->try_recv()) {
      auto* inbound = std::get_if<rns::transport::cmd::Inbound>(&*command);
      EXPECT_NE(inbound, nullptr);
      if (!inbound) continue;
      EXPECT_EQ(inbound->frame.interface_id, 7u);
      EXPECT_FALSE(inbound->frame.rssi);
      out.push_back(inbound->frame.raw.to_vec());
    }
    return out;
  }

  asio::io_context io;
  base::ManualTimers timers;
  std::optional<base::Sender<peer::LinuxRxFrame>> frames;
  std::optional<base::Receiver<rns::transport::TransportCommand>> inbox;
  std::shared_ptr<BlePacketSources> sources;
  SharedCounter rx_bytes = new_counter();
  std::vector<std::pair<std::string, std::string>> resolved;
  bool running = true;
  async_test::Pending<void> task;
};

TEST_F(BleReassemblyTest, KeepaliveAndEmptyWritesAreLoggedThenDropped) {
  base::log::ScopedLevel trace("ble_trace", base::log::Level::debug);
  base::log::Capture capture;
  write("AA:00:00:00:00:01", {});
  write("AA:00:00:00:00:01", {0x00});
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(capture.count("BLE Peer reassembly: frame received"), 2u);
  for (const auto& record : capture.records())
    if (record.message == "BLE Peer reassembly: frame received") {
      // An empty frame is logged with 0 as its first byte, so both writes give the same text here.
      EXPECT_NE(record.text.find("first_byte=0"), std::string::npos) << record.text;
    }
  // take() returns for both frames before the byte counter is reached.
  EXPECT_EQ(rx_bytes->load(), 0u);
}

TEST_F(BleReassemblyTest, InterleavedCentralsAreJoinedApart) {
  base::ByteVec first(300, 0x11), second(300, 0x22);
  first[0] = 0x10;
  second[0] = 0x20;
  const auto a = fragment_ble_packet(first, kBleWriteFrame);
  const auto b = fragment_ble_packet(second, kBleWriteFrame);
  // Each packet needs two frames. The writes below alternate between the peers, so a partial table
  // shared by both would mix the 0x11 and 0x22 bytes.
  ASSERT_EQ(a.size(), 2u);
  write("AA:00:00:00:00:01", a[0]);
  write("BB:00:00:00:00:02", b[0]);
  write("AA:00:00:00:00:01", a[1]);
  write("BB:00:00:00:00:02", b[1]);
  // The order is that of completion: the last fragment of AA comes before that of BB.
  EXPECT_EQ(delivered(), (std::vector<base::ByteVec>{first, second}));
  // Two packets of 300 bytes each; what the fragments add around the payload is not counted.
  EXPECT_EQ(rx_bytes->load(), 600u);
  EXPECT_TRUE(sources->is_echo("AA:00:00:00:00:01", first));
  EXPECT_FALSE(sources->is_echo("AA:00:00:00:00:01", second));
}

TEST_F(BleReassemblyTest, OneIdentityPerAddressFromItsFirstValidAnnounce) {
  const auto node = rns::identity::identity_generate();
  const auto other = rns::identity::identity_generate();
  const base::ByteVec announce = testing::mesh_test_announce(node);
  const auto destination = announced_destination_hex(announce);
  ASSERT_TRUE(destination);
  base::ByteVec forged = announce;
  forged.back() ^= 0x01;  // signature or app data no longer matches
  // A forged announce and relayed ones resolve nothing; the peer's own resolves once, later
  // ones never.
  write_all("AA:00:00:00:00:01", fragment_ble_packet(forged, kBleWriteFrame));
  // These announce `other`, so resolving one by mistake would tie the address to a different
  // destination and show up in `resolved`.
  for (uint8_t hops : {1, 2, 128})
    write_all("AA:00:00:00:00:01", fragment_ble_packet(testing::mesh_test_announce(other, hops), kBleWriteFrame));
  write_all("AA:00:00:00:00:01", fragment_ble_packet(announce, kBleWriteFrame));
  write_all("AA:00:00:00:00:01", fragment_ble_packet(testing::mesh_test_announce(other), kBleWriteFrame));
  // A second address may resolve to a destination already seen, because the task remembers
  // addresses and not destinations. The other fragment size shows that the join does not rely on
  // one frame limit.
  write_all("CC:00:00:00:00:03", fragment_ble_packet(announce, kBleNotifyFrame));
  // Resolution does not filter traffic: one forged, three relayed, the peer's own, the later one
  // and the one from CC make seven.
  EXPECT_EQ(delivered().size(), 7u);
  EXPECT_EQ(resolved, (std::vector<std::pair<std::string, std::string>>{{"AA:00:00:00:00:01", *destination},
                                                                        {"CC:00:00:00:00:03", *destination}}));
}

TEST_F(BleReassemblyTest, ShortRawFrameReachesTheTransportWithTheParseFailedLine) {
  base::log::ScopedLevel trace("ble_trace", base::log::Level::debug);
  base::log::Capture capture;
  // Passes as a packet of its own without any join. The header parse fails on it, but that affects
  // only the log line: all ten bytes are delivered and counted.
  const base::ByteVec raw = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  write("AA:00:00:00:00:01", raw);
  EXPECT_EQ(delivered(), std::vector<base::ByteVec>{raw});
  EXPECT_EQ(capture.count("BLE Peer reassembly: complete packet (parse failed)"), 1u);
  EXPECT_EQ(rx_bytes->load(), 10u);
  EXPECT_TRUE(resolved.empty());
}

// A partial older than 30 s goes at the next data frame from anyone, not before, and never on
// a keepalive.
TEST_F(BleReassemblyTest, StalePartialsGoOnTheNextFrame) {
  // Each frame has one payload byte behind five leading ones. Joined, they give just the payloads,
  // AB CD. When the start has been swept, the end frame comes out whole with all six bytes, which
  // is how the cases tell a lost partial from a kept one.
  const base::ByteVec start = {1, 0, 0, 0, 2, 0xAB};
  const base::ByteVec end = {3, 0, 1, 0, 2, 0xCD};
  struct Case {
    const char* name;
    base::MonoDuration wait;
    std::optional<base::ByteVec> other_frame;  // from another central before the END
    std::vector<base::ByteVec> expected;
  };
  const std::vector<Case> cases = {
      {"no frame in between keeps it", 40s, std::nullopt, {{0xAB, 0xCD}}},
      {"a keepalive does not sweep", 40s, base::ByteVec{0x00}, {{0xAB, 0xCD}}},
      {"a frame under 30 s keeps it", 29s, base::ByteVec{0x10, 0x10}, {{0x10, 0x10}, {0xAB, 0xCD}}},
      {"a frame at 30 s sweeps it", 30s, base::ByteVec{0x10, 0x10}, {{0x10, 0x10}, end}},
  };
  // The cases share one task and one clock. The end frame either uses up the partial of its case
  // or passes alone, so no partial of AA is left for the next round.
  for (const auto& c : cases) {
    write("AA:00:00:00:00:01", start);
    timers.advance(c.wait);
    // The frame {0x10, 0x10} is a whole packet, so it is delivered first, and its sweep runs
    // before the end frame is written. The clock stands still between the two, so the wait alone
    // decides the outcome.
    if (c.other_frame) write("BB:00:00:00:00:02", *c.other_frame);
    write("AA:00:00:00:00:01", end);
    EXPECT_EQ(delivered(), c.expected) << c.name;
  }
}

TEST_F(BleReassemblyTest, EndsWhenStoppedOrTheInboxCloses) {
  // Clearing the flag does not wake the task, which still waits for a frame; the write below lets
  // it see the flag and finish.
  running = false;
  write("AA:00:00:00:00:01", {0x10, 0x10});
  EXPECT_TRUE(task.ready());
  EXPECT_TRUE(delivered().empty());
}

TEST_F(BleReassemblyTest, EndsWhenTheInboxCloses) {
  // Destroys the receiving end. The task finds out only when it has a packet to deliver, so a
  // complete frame has to follow.
  inbox.reset();
  write("AA:00:00:00:00:01", {0x10, 0x10});
  EXPECT_TRUE(task.ready());
}

}  // namespace
}  // namespace rns::iface::ble
