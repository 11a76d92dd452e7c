/*
 * Exercises the write, subscribe and notify callbacks against a real MeshContext with a fake
 * notifier, a manual clock and an io_context that the tests pump by hand. Drain tasks make
 * progress only inside settle() or run_ready(), which lets a test hold a send open or fill a queue
 * exactly. Results are read from the captured log lines, the received frames and the notifier's
 * record of what it sent.
 */
#include "rns-interface/ble/peer/server_callbacks.hpp"

#include "base/async_testing.hpp"
#include "base/log.hpp"
#include "base/sync/notify.hpp"
#include "base/timers.hpp"
#include "rns-interface/ble/peer/peripheral.hpp"
#include "rns-interface/ble/peer/state.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace rns::iface::ble::peer {
namespace {

using namespace std::chrono_literals;

// Records what it sends; each send waits for the test to let it through when `gated`.
class CallbackTestNotifier final : public BleNotifier {
 public:
  // While gated, the send polls once per millisecond of manual time until a permit appears in
  // allowed, then uses it up. A failing send also uses a permit but records nothing. timers must
  // be set before a gated send, which notifier() takes care of.
  asio::awaitable<ClientResult<void>> notify(base::ByteVec value) override {
    ++started;
    while (gated && allowed == 0) co_await timers->sleep_for(1ms);
    if (allowed > 0) --allowed;
    if (fail) co_return std::unexpected(std::string("link gone"));
    sent.push_back(std::move(value));
    co_return ClientResult<void>{};
  }
  // Turns true only after a recorded send, so the drain task meets it at its check following a
  // successful notify.
  bool stopped() const override { return stop_after_send && !sent.empty(); }

  base::TimerSource* timers = nullptr;
  bool gated = false;
  size_t allowed = 0;
  bool fail = false;
  bool stop_after_send = false;
  size_t started = 0;
  std::vector<base::ByteVec> sent;
};

class ServerCallbacksTest : public ::testing::Test {
 protected:
  ServerCallbacksTest() : mesh(GattServerFactory{}, timers) {
    // The missing-subscriber line is logged at debug, so the tests that count it need this level.
    // The destructor puts the target back to info for whatever runs next.
    base::log::set_level("ble_trace", base::log::Level::debug);
    mesh.set_executor(io.get_executor());
  }
  ~ServerCallbacksTest() override {
    // Ends the drain tasks and lets them unwind while the context, clock and io_context they use
    // still exist; members are destroyed after this body.
    mesh.notifiers().clear();
    base::async_test::run_ready(io);
    base::log::set_level("ble_trace", base::log::Level::info);
  }
  std::shared_ptr<CallbackTestNotifier> notifier() {
    auto n = std::make_shared<CallbackTestNotifier>();
    n->timers = &timers;
    return n;
  }
  size_t count(const char* message) { return capture.count(message); }
  // Alternates running ready work with 1 ms steps, 50 ms in total, so a gated notifier wakes and
  // polls repeatedly. The closing run handles what the last step woke.
  void settle() {
    for (int i = 0; i < 50; ++i) {
      base::async_test::run_ready(io);
      timers.advance(1ms);
    }
    base::async_test::run_ready(io);
  }

  base::log::Capture capture;
  asio::io_context io;
  base::ManualTimers timers;
  // Declared after io and timers: the constructor takes timers, and reverse destruction order
  // removes the context before the clock it points to.
  MeshContext mesh;
  const BleAddress writer{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
};

TEST_F(ServerCallbacksTest, WriteWhileStoppedIsDiscardedSilently) {
  on_rx_write(mesh, kMeshRxA, base::ByteVec{1, 2, 3}, writer);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ServerCallbacksTest, FullChannelDropsTheWriteWithItsLength) {
  mesh.rx_slots().install();
  // The values 0 to 255 fill the 256 places exactly, so the next write is the first to find no
  // room.
  for (size_t i = 0; i < kInboundFrameCapacity; ++i) on_rx_write(mesh, kMeshRxA, base::ByteVec{uint8_t(i)}, writer);
  EXPECT_EQ(count("Linux BLE RX: inbound channel full, dropping frame"), 0u);
  // Uses the other RX characteristic to show that both feed one channel; 77 is the length expected
  // in the log line.
  on_rx_write(mesh, kMeshRxB, base::ByteVec(77, 0xAB), writer);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text,
            "Linux BLE RX: inbound channel full, dropping frame step=linux_rx.channel_full peer=0A:1B:2C:3D:4E:5F "
            "char_uuid=37145b00-442d-4a94-917f-8f42c5da28e5 bytes=77 err=full");
  auto rx = mesh.rx_slots().take_receiver();
  ASSERT_TRUE(rx);
  // The oldest frame is still at the front: a full channel refuses the newcomer rather than
  // evicting what it holds.
  auto first = rx->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer, "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(first->bytes, base::ByteVec{0});
}

TEST_F(ServerCallbacksTest, ClearingTheChannelsDiscardsQueuedFramesAndLaterWrites) {
  mesh.rx_slots().install();
  on_rx_write(mesh, kMeshRxA, base::ByteVec{1}, writer);
  clear_linux_ble_channels(mesh);
  EXPECT_FALSE(mesh.rx_slots().take_receiver());
  on_rx_write(mesh, kMeshRxA, base::ByteVec{2}, writer);
  EXPECT_TRUE(capture.records().empty());

  // A receiver handed on before the clear still gets what was queued, then the end.
  mesh.rx_slots().install();
  auto rx = mesh.rx_slots().take_receiver();
  on_rx_write(mesh, kMeshRxA, base::ByteVec{3}, writer);
  clear_linux_ble_channels(mesh);
  auto queued = rx->try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->bytes, base::ByteVec{3});
  // Closed rather than merely empty, because the slot held the last sender; the copy used by
  // on_rx_write ended with that call.
  EXPECT_TRUE(rx->try_recv().error().is_closed());
}

TEST_F(ServerCallbacksTest, FramesSentBackToBackAllArriveInOrder) {
  auto n = notifier();
  n->gated = true;
  on_tx_subscribe(mesh, kMeshTxA, n);
  // The first send is still out while the rest are handed over.
  notify_tx_subscriber(mesh, kMeshTxA, base::ByteVec{0});
  // Lets the task take frame 0 off the queue and block in its send, which leaves all 64 places
  // free for the loop below.
  settle();
  EXPECT_EQ(n->started, 1u);
  for (uint8_t i = 1; i <= kNotifyQueueCapacity; ++i) notify_tx_subscriber(mesh, kMeshTxA, base::ByteVec{i});
  EXPECT_EQ(count("Linux BLE notify: TX queue full — dropping payload"), 0u);
  // With frame 0 in flight and frames 1 to 64 queued, this one is refused, and its 0xFF must not
  // appear among the sent frames.
  notify_tx_subscriber(mesh, kMeshTxA, base::ByteVec{0xFF});
  EXPECT_EQ(count("Linux BLE notify: TX queue full — dropping payload"), 1u);
  EXPECT_EQ(count("Linux BLE notify: no subscriber — dropping payload"), 0u);
  n->allowed = 1000;
  settle();
  // One frame in flight plus 64 queued makes 65, numbered 0 to 64 in the order they were handed
  // over.
  ASSERT_EQ(n->sent.size(), kNotifyQueueCapacity + 1);
  for (size_t i = 0; i < n->sent.size(); ++i) EXPECT_EQ(n->sent[i], base::ByteVec{uint8_t(i)});
}

TEST_F(ServerCallbacksTest, SecondSubscriberDisplacesTheFirst) {
  auto first = notifier();
  auto second = notifier();
  on_tx_subscribe(mesh, kMeshTxA, first);
  on_tx_subscribe(mesh, kMeshTxA, second);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text,
            "Linux BLE: central subscribed to TX characteristic step=linux_notify.subscribe "
            "char_uuid=a1b2c3d4-e5f6-4a5b-8c9d-0e1f2a3b4c5f displaced=false");
  EXPECT_NE(records[1].text.find("displaced=true"), std::string::npos);
  // Offered after the second subscription, so it enters the second queue; the first notifier must
  // stay empty even once the tasks have run.
  notify_tx_subscriber(mesh, kMeshTxA, base::ByteVec{7});
  settle();
  EXPECT_TRUE(first->sent.empty());
  EXPECT_EQ(second->sent, std::vector<base::ByteVec>{base::ByteVec{7}});
  EXPECT_EQ(mesh.notifiers().subscribers(), 1u);
}

TEST_F(ServerCallbacksTest, StoppedOrFailedSubscriberIsRetired) {
  struct Case {
    const char* name;
    bool fail;
    const char* line;
  };
  const Case cases[] = {{"central stopped", false, "Linux BLE: subscriber dropped — notifier retired from registry"},
                        {"send failed", true, "Linux BLE notify failed; central likely dropped"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for this case alone, so the second case's counts of exactly one are not raised by
    // lines from the first.
    base::log::Capture lines;
    auto n = notifier();
    n->stop_after_send = !c.fail;
    n->fail = c.fail;
    // In the second case this subscribes over the retired entry left by the first, showing that a
    // characteristic can be used again.
    on_tx_subscribe(mesh, kMeshTxB, n);
    notify_tx_subscriber(mesh, kMeshTxB, base::ByteVec{1});
    settle();
    EXPECT_EQ(lines.count(c.line), 1u);
    EXPECT_EQ(mesh.notifiers().subscribers(), 0u);
    // The entry still exists but its queue is gone, so the offer has to report a missing
    // subscriber.
    notify_tx_subscriber(mesh, kMeshTxB, base::ByteVec{2});
    EXPECT_EQ(lines.count("Linux BLE notify: no subscriber — dropping payload"), 1u);
  }
}

}  // namespace
}  // namespace rns::iface::ble::peer
