/*
 * Drives the Bluetooth RNode task against a fake device, with time read from the fixture's timers.
 * Tests that run the task start interface 7, wait for it to come online where a connection is
 * needed, then act on the device or the transmit queue and compare the exact bytes written.
 * Packets for the transport collect in a channel that the test drains. A test normally ends by
 * stopping the interface and waiting for its task to finish, because the task runs until it is
 * stopped or the transport closes.
 */
#include "rns-interface/ble/rnode/interface.hpp"

#include "rns-interface/ble/rnode/fake_ble_testing.hpp"
#include "rns-interface/ble/rnode/outbound.hpp"
#include "rns-interface/kiss.hpp"

#include <gtest/gtest.h>

namespace rns::iface::ble {
namespace {

using base::ByteVec;
using namespace std::chrono_literals;
using testing::BleFixture;
using testing::FakeDevice;

// Bytes count up from `first` and repeat every 100, so pattern(600) holds 1 to 100 six times. With
// nothing to escape, a framed packet is longer than its payload only by the framing itself.
ByteVec pattern(size_t n, uint8_t first = 1) {
  ByteVec out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i % 100);  // no KISS specials
  return out;
}

ByteVec data_frame(const ByteVec& payload) { return kiss_frame(payload); }

// The device is created paired before each test, but no interface runs until start_interface() is
// called. Until then `inbox_rx` and `handle` are empty, so online(), delivered(), notify() and
// ended() need it first.
class BleRnodeTest : public ::testing::Test, public BleFixture {
 protected:
  void SetUp() override {
    device = world.add();
    device->paired = true;
  }
  void start_interface(BleRNodeConfig config = {.name = "radio", .device = "ble://"}) {
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(16);
    // The receiver stays with the test: resetting it is how a test closes the transport under a
    // running task.
    inbox_rx.emplace(std::move(rx));
    handle = start_ble_rnode_interface(io.get_executor(), std::move(config), std::move(tx), 7, context);
  }
  bool online() const { return handle->online->load(); }
  // Packets the transport received.
  std::vector<ByteVec> delivered() {
    std::vector<ByteVec> out;
    // Drains the channel, so each call returns only what arrived since the last one. Commands
    // other than Inbound are discarded.
    while (auto cmd = inbox_rx->try_recv()) {
      if (auto* in = std::get_if<rns::transport::cmd::Inbound>(&*cmd)) out.emplace_back(in->frame.raw.span().begin(),
                                                                                       in->frame.raw.span().end());
    }
    return out;
  }
  void notify(const Uuid& uuid, ByteVec value) {
    // A fatal assertion leaves only this helper; the failure is recorded and the calling test
    // carries on.
    ASSERT_TRUE(device->notify);
    ASSERT_TRUE(device->notify->try_send(BleNotification{uuid, std::move(value)}));
  }
  bool ended() { return handle->driver_task.is_finished(); }

  std::shared_ptr<FakeDevice> device;
  std::optional<base::Receiver<rns::transport::TransportCommand>> inbox_rx;
  std::optional<InterfaceHandle> handle;
};

TEST_F(BleRnodeTest, ChunkedWrites) {
  auto peripheral = std::make_shared<testing::FakePeripheral>(&world, device);
  const BleCharacteristic rx{.uuid = kNusRx};
  const ByteVec bytes = pattern(600);
  const ByteVec none;
  auto six_hundred = start(write_nus_chunked(*peripheral, rx, bytes, kNusWriteChunk));
  ASSERT_TRUE(finish(six_hundred));
  // 600 bytes at 244 a piece: 244 + 244 + 112.
  ASSERT_EQ(device->writes.size(), 3u);
  EXPECT_EQ(device->writes[0].size(), 244u);
  EXPECT_EQ(device->writes[1].size(), 244u);
  EXPECT_EQ(device->writes[2].size(), 112u);
  EXPECT_EQ(device->written_bytes(), pattern(600));
  auto empty = start(write_nus_chunked(*peripheral, rx, none, kNusWriteChunk));
  ASSERT_TRUE(finish(empty));
  // An empty buffer succeeds without a write, so the count stays at 3.
  EXPECT_EQ(device->writes.size(), 3u);
  // One more write is accepted and the next refused, so the second chunk of 600 bytes fails and
  // the total ends at 4.
  device->writes_before_failure = 1;
  auto failing = start(write_nus_chunked(*peripheral, rx, bytes, kNusWriteChunk));
  auto failed = finish(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(format_interface_error(failed.error()), "send failed: BLE write: write refused");
  EXPECT_EQ(device->writes.size(), 4u);  // the later chunks are not written
}

TEST_F(BleRnodeTest, ConnectsConfiguresDeliversAndDetachesOnStop) {
  start_interface();
  ASSERT_TRUE(run_until([&] { return online(); }, 10s));
  // Detect, then the configuration: no reply was needed to go online.
  ByteVec expected = rnode_detect_frames();
  const ByteVec init = rnode_config_frames(RNodeRadio{});
  expected.insert(expected.end(), init.begin(), init.end());
  EXPECT_EQ(device->written_bytes(), expected);
  device->writes.clear();

  // Frames split across notifications are joined; other characteristics are ignored.
  const ByteVec packet = pattern(40);
  const ByteVec framed = data_frame(packet);
  // A complete, valid frame on the wrong characteristic. Were it not ignored, a second packet
  // would be delivered and rx_bytes would read 70.
  notify(kNusRx, data_frame(pattern(30, 50)));
  notify(kNusTx, ByteVec(framed.begin(), framed.begin() + 10));
  notify(kNusTx, ByteVec(framed.begin() + 10, framed.end()));
  notify(kNusTx, {});
  pass(100ms);
  auto got = delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], packet);
  // The counter holds payload bytes, without the KISS framing.
  EXPECT_EQ(handle->rx_bytes->load(), 40u);

  // Outbound: a 600-byte packet leaves as one KISS frame in 244-byte pieces.
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(pattern(600))));
  pass(100ms);
  // Framing comes before chunking: the framed packet is slightly over 600 bytes and still fits
  // three pieces (3 x 244 = 732).
  ASSERT_EQ(device->writes.size(), 3u);
  EXPECT_EQ(device->written_bytes(), data_frame(pattern(600)));
  device->writes.clear();

  world.calls.clear();
  EXPECT_TRUE(stop_ble_rnode_interface(7, context));
  ASSERT_TRUE(run_until([&] { return ended(); }, 5s));
  // Two KISS frames, each closed by its own 0xC0. They must be written before the disconnect, as
  // nothing can reach the radio afterwards.
  EXPECT_EQ(device->written_bytes(), (ByteVec{0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0}));
  EXPECT_EQ(world.calls, std::vector<std::string>{"disconnect"});
  EXPECT_TRUE(saw("[ble] detach sent before disconnect"));
  EXPECT_FALSE(online());
  EXPECT_FALSE(stop_ble_rnode_interface(7, context));  // the entry is gone
}

TEST_F(BleRnodeTest, BackoffGrowsWithAttemptsAndResetsAfterAConnection) {
  world.devices.clear();  // nothing to find
  auto failures = std::make_shared<BleConnectFailures>();
  start_interface({.name = "radio", .device = "ble://", .failures = failures});
  std::vector<base::MonoInstant> scans;
  ASSERT_TRUE(run_until(
      [&] {
        // Counts scans from the start of the test and stamps each new one. The 250 ms step is fine
        // enough because the closest two scans are 8 s apart.
        const size_t n = std::ranges::count(world.calls, std::string("start_scan"));
        while (scans.size() < n) scans.push_back(timers.now());
        return scans.size() >= 8;
      },
      20min, 250ms));
  std::vector<int64_t> gaps;  // between scans: the 3 s scan plus the wait
  for (size_t i = 1; i < scans.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(scans[i] - scans[i - 1]).count() - 3);
  // Eight scans give seven gaps. The first is 8 s less the 3 s scan, so 5; doubling 80 would give
  // 160, which the limit holds at 120.
  EXPECT_EQ(gaps, (std::vector<int64_t>{5, 10, 20, 40, 80, 120, 120}));
  EXPECT_TRUE(saw("[ble] connect_rnode err: send failed: No RNode BLE device found \u2014 retrying in 5s (attempt 1)"));
  EXPECT_TRUE(saw("retrying in 10s (attempt 2)"));
  EXPECT_TRUE(saw("retrying in 120s (attempt 7)"));
  // Whoever waits for the radio hears of each failed cycle, with the error's own text.
  EXPECT_EQ(failures->latest(), (std::pair<uint64_t, std::string>{7, "No RNode BLE device found"}));

  // A connection resets both: after it is lost the next wait is 5 s and the attempts restart.
  world.add(device);
  // The device reappears while the task may have just begun a 120 s wait, so the limit must cover
  // that wait and a scan.
  ASSERT_TRUE(run_until([&] { return online(); }, 3min, 250ms));
  lines.clear();
  world.devices.clear();
  // Both are needed to play a dropped link: the device reports itself disconnected and its
  // notification channel closes.
  device->connected = false;  // the link drops: the liveness check notices
  device->notify.reset();
  const base::MonoInstant lost = timers.now();
  ASSERT_TRUE(run_until([&] { return saw("retrying in"); }, 1min));
  // The loss itself costs a 5 s wait that is not counted as an attempt. The failed scan after it
  // is attempt 1, and by then the wait has doubled to 10 s.
  EXPECT_TRUE(saw("retrying in 10s (attempt 1)"));
  // At most 1 s to notice the loss, 5 s of waiting and a 3 s scan, with 100 ms to spare.
  EXPECT_LE(timers.now() - lost, 1s + 5s + 3s + 100ms);
  EXPECT_TRUE(stop_ble_rnode_interface(7, context));
  ASSERT_TRUE(run_until([&] { return ended(); }, 2s));
}

TEST_F(BleRnodeTest, StopWhileWaitingEndsWithinASecondWithoutBluetooth) {
  world.adapter_count = 0;
  start_interface();
  // The first wait lasts 5 s, so about two seconds in the task is still inside it.
  ASSERT_TRUE(run_until([&] { return timers.now() - base::MonoInstant{} > 2s; }, 3s));
  world.calls.clear();
  stop_ble_rnode_interface(7, context);
  const base::MonoInstant asked = timers.now();
  ASSERT_TRUE(run_until([&] { return ended(); }, 2s));
  EXPECT_LE(timers.now() - asked, 1s);
  // The calls were cleared just before the stop, so this shows that ending a wait makes no
  // Bluetooth call.
  EXPECT_TRUE(world.calls.empty());
  EXPECT_FALSE(saw("BLE RNode reconnecting"));
}

TEST_F(BleRnodeTest, StopBeforeTheFirstCycle) {
  start_interface();
  // The task has not run yet, so it finds the flag already cleared at its first look and the exit
  // line is the only one logged.
  stop_ble_rnode_interface(7, context);
  ASSERT_TRUE(run_until([&] { return ended(); }, 1s));
  EXPECT_EQ(lines, std::vector<std::string>{"[ble] read_task exiting \u2014 running flag cleared"});
}

TEST_F(BleRnodeTest, WriteFailureTakesTheInterfaceOfflineAndIsNotRetried) {
  start_interface();
  ASSERT_TRUE(run_until([&] { return online(); }, 10s));
  device->writes.clear();
  // The first chunk goes out and the second is refused, leaving a partly sent frame.
  device->writes_before_failure = 1;
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(pattern(600))));
  // The 100 ms limit shows that the failed write itself takes the interface offline, without
  // waiting for the one-second link check.
  ASSERT_TRUE(run_until([&] { return !online(); }, 100ms));
  EXPECT_EQ(device->writes.size(), 1u);
  device->writes.clear();
  device->writes_before_failure = -1;
  ASSERT_TRUE(run_until([&] { return online(); }, 30s));  // reconnected
  // Gives a wrongly kept packet time to appear in the writes before they are compared.
  pass(2s);
  // After the reconnect only detect and configuration went out: the packet is gone.
  ByteVec expected = rnode_detect_frames();
  const ByteVec init = rnode_config_frames(RNodeRadio{});
  expected.insert(expected.end(), init.begin(), init.end());
  EXPECT_EQ(device->written_bytes(), expected);
  stop_ble_rnode_interface(7, context);
  ASSERT_TRUE(run_until([&] { return ended(); }, 5s));
}

TEST_F(BleRnodeTest, FlowControlPausesResumesAndGivesUpWaitingAfterFiveSeconds) {
  start_interface({.name = "radio", .device = "ble://", .flow_control = true});
  ASSERT_TRUE(run_until([&] { return online(); }, 10s));
  device->writes.clear();
  notify(kNusTx, {0xC0, 0x0F, 0x00, 0xC0});  // not ready
  // The pause lets the task read the report before the packet is queued; otherwise the packet
  // could leave first.
  pass(50ms);
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(pattern(10))));
  pass(2s);
  EXPECT_TRUE(device->writes.empty());
  notify(kNusTx, {0xC0, 0x0F, 0x01, 0xC0});
  const base::MonoInstant ready_at = timers.now();
  ASSERT_TRUE(run_until([&] { return !device->writes.empty(); }, 1s, 1ms));
  // The held packet must leave as soon as the ready report is read, not at some later periodic
  // check.
  EXPECT_LE(timers.now() - ready_at, 10ms);

  // A radio that never reports ready again: the frame goes out after 5 s, with a warning.
  device->writes.clear();
  notify(kNusTx, {0xC0, 0x0F, 0x00, 0xC0});
  pass(50ms);
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(pattern(10))));
  // The 5 s run from the packet, not from the report 50 ms earlier: nothing is written at 4.9 s,
  // and the frame is there at 5.1 s.
  pass(4900ms);
  EXPECT_TRUE(device->writes.empty());
  pass(200ms);
  EXPECT_EQ(device->written_bytes(), data_frame(pattern(10)));
  // Running out of patience with the radio is not treated as a lost link.
  EXPECT_TRUE(online());
  stop_ble_rnode_interface(7, context);
  ASSERT_TRUE(run_until([&] { return ended(); }, 5s));
}

TEST_F(BleRnodeTest, StationIdBeacon) {
  start_interface({.name = "radio", .device = "ble://", .id_callsign = "N0CALL", .id_interval = 600});
  ASSERT_TRUE(run_until([&] { return online(); }, 10s));
  device->writes.clear();
  const ByteVec beacon = data_frame(ByteVec{'N', '0', 'C', 'A', 'L', 'L'});
  // Longer than the 600 s interval, so a beacon that did not depend on traffic would show up.
  pass(700s);
  EXPECT_TRUE(device->writes.empty()) << "no beacon before any traffic";
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(pattern(10))));
  const base::MonoInstant first = timers.now();
  pass(599s);
  EXPECT_EQ(device->written_bytes(), data_frame(pattern(10)));
  ASSERT_TRUE(run_until([&] { return device->written_bytes().size() > data_frame(pattern(10)).size(); }, 5s));
  // The interval counts from the first packet after silence. The 2 s above it leave room for a
  // periodic check.
  EXPECT_GE(timers.now() - first, 600s);
  EXPECT_LE(timers.now() - first, 602s);
  device->writes.clear();
  // More than two intervals, so a beacon that rearmed itself would be seen.
  pass(1300s);
  EXPECT_TRUE(device->writes.empty()) << "none again before new traffic";
  // A packet equal to the callsign counts as the beacon.
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(ByteVec{'N', '0', 'C', 'A', 'L', 'L'})));
  pass(1300s);
  // Exactly one callsign frame in 1300 s: the packet went out, and no beacon followed it.
  EXPECT_EQ(device->written_bytes(), beacon);
  stop_ble_rnode_interface(7, context);
  ASSERT_TRUE(run_until([&] { return ended(); }, 5s));
}

TEST_F(BleRnodeTest, ClosedTransportEndsTheTaskForGood) {
  start_interface();
  ASSERT_TRUE(run_until([&] { return online(); }, 10s));
  // The task learns that the transport is gone only when it tries to deliver, hence the packet
  // sent next.
  inbox_rx.reset();
  notify(kNusTx, data_frame(pattern(20)));
  ASSERT_TRUE(run_until([&] { return ended(); }, 5s));
  EXPECT_FALSE(online());
  // No stop was requested here, so the task must have removed its own registry entry.
  EXPECT_FALSE(context.has_stop_flag(7));
}

TEST_F(BleRnodeTest, BadInputNeverEndsTheInterface) {
  start_interface();
  ASSERT_TRUE(run_until([&] { return online(); }, 10s));
  notify(kNusTx, {});
  notify(kNusTx, ByteVec(4096, 0xDB));  // escapes with nothing to escape
  ByteVec garbage(4096);
  // 37 is odd, so the product runs through all 256 byte values, 16 times over, including the KISS
  // delimiter and escape.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37);
  notify(kNusTx, garbage);
  notify(kNusTx, data_frame(pattern(20)));
  pass(200ms);
  EXPECT_TRUE(online());
  // A valid frame straight after the garbage must still get through, so the deframer has to find
  // its place again.
  EXPECT_FALSE(delivered().empty());
  stop_ble_rnode_interface(7, context);
  ASSERT_TRUE(run_until([&] { return ended(); }, 5s));
}

}  // namespace
}  // namespace rns::iface::ble
