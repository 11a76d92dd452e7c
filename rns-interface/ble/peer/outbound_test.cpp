#include "rns-interface/ble/peer/outbound.hpp"

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "rns-interface/ble/peer/fragment.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace rns::iface::ble {
namespace {

using namespace std::chrono_literals;
namespace async_test = base::async_test;

struct OutboundTestWrite {
  base::MonoInstant at;
  base::ByteVec value;
};

// A linked peer whose writes succeed, fail or never complete.
class OutboundTestPeripheral final : public BlePeripheral {
 public:
  enum class Mode { Ok, Fail, Hang };
  explicit OutboundTestPeripheral(base::TimerSource& timers) : timers_(&timers) {}

  std::string object_path() const override { return "/org/bluez/hci0/dev_AA_00_00_00_00_01"; }
  BleAddress address() const override { return {0xAA, 0, 0, 0, 0, 1}; }
  asio::awaitable<ClientResult<std::optional<BlePeripheralProperties>>> properties() override {
    co_return std::optional<BlePeripheralProperties>{};
  }
  asio::awaitable<ClientResult<void>> connect() override { co_return ClientResult<void>{}; }
  asio::awaitable<ClientResult<bool>> is_connected() override { co_return true; }
  asio::awaitable<ClientResult<void>> disconnect() override { co_return ClientResult<void>{}; }
  asio::awaitable<ClientResult<void>> discover_services() override { co_return ClientResult<void>{}; }
  std::vector<BleCharacteristic> characteristics() override { return {}; }
  asio::awaitable<ClientResult<void>> subscribe(const BleCharacteristic&) override { co_return ClientResult<void>{}; }
  asio::awaitable<ClientResult<void>> write_command(const BleCharacteristic&, base::ByteSpan value) override {
    if (mode == Mode::Fail) co_return std::unexpected(std::string("Not connected"));
    if (mode == Mode::Hang) co_await timers_->sleep_for(std::chrono::hours(1));
    writes.push_back({timers_->now(), base::ByteVec(value.begin(), value.end())});
    co_return ClientResult<void>{};
  }
  asio::awaitable<ClientResult<base::Receiver<BleNotification>>> notifications() override {
    co_return std::unexpected(std::string("not used"));
  }

  Mode mode = Mode::Ok;
  std::vector<OutboundTestWrite> writes;

 private:
  base::TimerSource* timers_;
};

struct OutboundTestNotify {
  std::string uuid;
  base::MonoInstant at;
  base::ByteVec frame;
};

class OutboundTestNotifier final : public BleTxNotifier {
 public:
  explicit OutboundTestNotifier(base::TimerSource& timers) : timers_(&timers) {}
  void notify_tx_subscriber(std::string_view uuid, base::Bytes frame) override {
    sent.push_back({std::string(uuid), timers_->now(), frame.to_vec()});
  }
  std::vector<OutboundTestNotify> sent;

 private:
  base::TimerSource* timers_;
};

base::ByteVec outbound_test_packet(size_t size, uint8_t fill) {
  base::ByteVec packet(size, fill);
  if (size > 0) packet[0] = 0x10;
  return packet;
}

class BleOutboundTest : public ::testing::Test {
 protected:
  void TearDown() override {
    running = false;
    timers.advance(kBleWriterCheck);
    async_test::run_ready(io);
  }

  // A writer for `peer` on its own queue; returns the queue's sending end.
  base::Sender<base::Bytes> start_writer(const std::string& peer, std::shared_ptr<OutboundTestPeripheral> peripheral,
                                         SharedFlag alive) {
    auto [tx, rx] = base::channel<base::Bytes>(kBleWriterQueueCapacity);
    BlePeerWriterContext context;
    context.peer = peer;
    context.peripheral = std::move(peripheral);
    context.frame_size = kBleWriteFrame;
    context.alive = std::move(alive);
    context.running = [this] { return running; };
    context.sources = sources;
    context.timers = &timers;
    writer_tasks.push_back(async_test::start(io, run_ble_peer_writer(std::move(context), std::move(rx))));
    async_test::run_ready(io);
    return std::move(tx);
  }

  base::Sender<base::Bytes> start_fan_out() {
    auto [tx, rx] = base::channel<base::Bytes>(256);
    BleFanOutContext context;
    context.current = [this] { return running; };
    context.writers = writers;
    context.notifier = notifier;
    context.tx_bytes = tx_bytes;
    context.timers = &timers;
    fan_out = async_test::start(io, run_ble_fan_out(std::move(context), std::move(rx)));
    async_test::run_ready(io);
    return std::move(tx);
  }

  void send(base::Sender<base::Bytes>& to, const base::ByteVec& packet) {
    ASSERT_TRUE(to.try_send(base::Bytes(packet)));
    async_test::run_ready(io);
  }

  // Moves time on in 1 ms steps, running what each step wakes.
  void pass(base::MonoDuration duration) {
    for (auto left = duration; left > 0ms; left -= 1ms) {
      timers.advance(1ms);
      async_test::run_ready(io);
    }
  }

  asio::io_context io;
  base::ManualTimers timers;
  std::shared_ptr<BlePacketSources> sources = std::make_shared<BlePacketSources>(timers);
  std::shared_ptr<BleWriterRegistry> writers = std::make_shared<BleWriterRegistry>();
  std::shared_ptr<OutboundTestNotifier> notifier = std::make_shared<OutboundTestNotifier>(timers);
  SharedCounter tx_bytes = new_counter();
  bool running = true;
  std::vector<async_test::Pending<void>> writer_tasks;
  async_test::Pending<void> fan_out;
};

TEST_F(BleOutboundTest, WithNobodyToReachAPacketOnlyCounts) {
  notifier.reset();
  auto transmit = start_fan_out();
  send(transmit, outbound_test_packet(120, 1));
  EXPECT_EQ(tx_bytes->load(), 120u);
  EXPECT_EQ(writers->size(), 0u);
  EXPECT_FALSE(fan_out.ready());
}

// A full queue loses that copy only; a closed one leaves the registry; the notifications
// still go out after every queue got its copy.
TEST_F(BleOutboundTest, FullQueueDropsForThatPeerOnly) {
  base::log::Capture capture;
  auto [full_tx, full_rx] = base::channel<base::Bytes>(kBleWriterQueueCapacity);
  for (size_t i = 0; i < kBleWriterQueueCapacity; ++i) ASSERT_TRUE(full_tx.try_send(base::Bytes(base::ByteVec{1})));
  auto [free_tx, free_rx] = base::channel<base::Bytes>(kBleWriterQueueCapacity);
  auto [gone_tx, gone_rx] = base::channel<base::Bytes>(kBleWriterQueueCapacity);
  writers->insert("central:AA:00:00:00:00:01", full_tx);
  writers->insert("central:BB:00:00:00:00:02", free_tx);
  writers->insert("central:CC:00:00:00:00:03", gone_tx);
  { auto dropped = std::move(gone_rx); }
  auto transmit = start_fan_out();
  const base::ByteVec packet = outbound_test_packet(100, 7);
  send(transmit, packet);
  EXPECT_EQ(capture.count("BLE fan-out: peer write queue full, dropping"), 1u);
  bool named = false;
  for (const auto& record : capture.records())
    named = named || record.text.find("peer=central:AA:00:00:00:00:01") != std::string::npos;
  EXPECT_TRUE(named);
  auto queued = free_rx.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->to_vec(), packet);
  EXPECT_EQ(writers->size(), 2u);
  ASSERT_EQ(notifier->sent.size(), 2u);
  EXPECT_EQ(notifier->sent[0].uuid, kBleFanOutTxA);
  EXPECT_EQ(notifier->sent[1].uuid, kBleFanOutTxB);
  EXPECT_EQ(notifier->sent[0].frame, packet);
}

TEST_F(BleOutboundTest, FanOutNotifiesInFramesOf244With8msGaps) {
  auto transmit = start_fan_out();
  const base::MonoInstant t0 = timers.now();
  send(transmit, outbound_test_packet(500, 3));
  pass(20ms);
  std::vector<std::tuple<std::string, base::MonoDuration, size_t>> seen;
  for (const auto& n : notifier->sent) seen.emplace_back(n.uuid, n.at - t0, n.frame.size());
  const std::string a(kBleFanOutTxA), b(kBleFanOutTxB);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, base::MonoDuration, size_t>>{
                      {a, 0ms, 244}, {b, 0ms, 244}, {a, 8ms, 244}, {b, 8ms, 244}, {a, 16ms, 27}, {b, 16ms, 27}}));
}

TEST_F(BleOutboundTest, WriterSendsFramesOf182With8msGaps) {
  auto peer = std::make_shared<OutboundTestPeripheral>(timers);
  auto queue = start_writer("AA:00:00:00:00:01", peer, new_flag(true));
  const base::MonoInstant t0 = timers.now();
  send(queue, outbound_test_packet(500, 5));
  ASSERT_EQ(peer->writes.size(), 1u);
  pass(7ms);
  EXPECT_EQ(peer->writes.size(), 1u);
  pass(20ms);
  std::vector<std::pair<base::MonoDuration, size_t>> seen;
  for (const auto& w : peer->writes) seen.emplace_back(w.at - t0, w.value.size());
  EXPECT_EQ(seen, (std::vector<std::pair<base::MonoDuration, size_t>>{{0ms, 182}, {8ms, 182}, {16ms, 151}}));
}

TEST_F(BleOutboundTest, APacketIsNotEchoedToItsSenderWithin30s) {
  auto p = std::make_shared<OutboundTestPeripheral>(timers);
  auto q = std::make_shared<OutboundTestPeripheral>(timers);
  auto to_p = start_writer("PP:00:00:00:00:01", p, new_flag(true));
  auto to_q = start_writer("QQ:00:00:00:00:02", q, new_flag(true));
  const base::ByteVec packet = outbound_test_packet(60, 9);
  sources->record("PP:00:00:00:00:01", packet);
  struct Step {
    base::MonoDuration after;
    size_t p_writes, q_writes;
  };
  for (const Step& step : {Step{0s, 0, 1}, Step{29s, 0, 2}, Step{1s, 1, 3}}) {
    timers.advance(step.after);
    async_test::run_ready(io);
    send(to_p, packet);
    send(to_q, packet);
    EXPECT_EQ(p->writes.size(), step.p_writes);
    EXPECT_EQ(q->writes.size(), step.q_writes);
  }
}

TEST_F(BleOutboundTest, EveryFifthPacketLogsTheRollingCount) {
  base::log::Capture capture;
  auto peer = std::make_shared<OutboundTestPeripheral>(timers);
  auto queue = start_writer("AA:00:00:00:00:01", peer, new_flag(true));
  for (int i = 0; i < 4; ++i) send(queue, outbound_test_packet(40, static_cast<uint8_t>(i)));
  EXPECT_EQ(capture.count("BLE mesh outbound frames (rolling count)"), 0u);
  send(queue, outbound_test_packet(41, 9));
  EXPECT_EQ(capture.count("BLE mesh outbound frames (rolling count)"), 1u);
  for (const auto& record : capture.records())
    if (record.message == "BLE mesh outbound frames (rolling count)") {
      EXPECT_NE(record.text.find("tx_count=5 last_len=41"), std::string::npos) << record.text;
    }
}

TEST_F(BleOutboundTest, AFailedOrHungWriteEndsTheWriter) {
  struct Case {
    OutboundTestPeripheral::Mode mode;
    base::MonoDuration ends_after;
    const char* err;
  };
  const Case cases[] = {
      {OutboundTestPeripheral::Mode::Fail, 0s, "err=\"send failed: BLE write: Not connected\""},
      {OutboundTestPeripheral::Mode::Hang, 5s, "err=\"write timed out\""},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    auto peer = std::make_shared<OutboundTestPeripheral>(timers);
    peer->mode = c.mode;
    auto alive = new_flag(true);
    auto queue = start_writer("AA:00:00:00:00:01", peer, alive);
    send(queue, outbound_test_packet(300, 1));
    if (c.ends_after > 0s) {
      pass(c.ends_after - 1ms);
      EXPECT_FALSE(writer_tasks.back().ready());
      pass(1ms);
    }
    EXPECT_TRUE(writer_tasks.back().ready());
    EXPECT_FALSE(alive->load());
    ASSERT_EQ(capture.count("BLE mesh peer write failed"), 1u);
    for (const auto& record : capture.records())
      if (record.message == "BLE mesh peer write failed") {
        EXPECT_NE(record.text.find("frag_len=182"), std::string::npos) << record.text;
        EXPECT_NE(record.text.find(c.err), std::string::npos) << record.text;
      }
  }
}

TEST_F(BleOutboundTest, StopEndsAnIdleWriterWithinASecondAndTheFanOutAtItsNextPacket) {
  auto peer = std::make_shared<OutboundTestPeripheral>(timers);
  auto alive = new_flag(true);
  auto queue = start_writer("AA:00:00:00:00:01", peer, alive);
  auto transmit = start_fan_out();
  pass(1500ms);
  EXPECT_FALSE(writer_tasks.back().ready());
  running = false;
  pass(1000ms);
  EXPECT_TRUE(writer_tasks.back().ready());
  EXPECT_FALSE(alive->load());
  EXPECT_FALSE(fan_out.ready());
  send(transmit, outbound_test_packet(10, 1));
  EXPECT_TRUE(fan_out.ready());
  EXPECT_EQ(tx_bytes->load(), 0u);
}

}  // namespace
}  // namespace rns::iface::ble
