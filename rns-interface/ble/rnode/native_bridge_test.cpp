/*
 * Runs the bridge against a real loopback TCP peer while its waits follow the fixture's clock.
 * BridgePeer accepts connections and gives each a reader that records the bytes, sends the preset
 * answer once and notes the close. A test starts a bridge on the peer's port, steps the clock
 * until a state is reached and compares recorded bytes and times. Peer and bridge share one
 * io_context, so neither moves unless the test runs it.
 */
#include "rns-interface/ble/rnode/native_bridge.hpp"

#include "base/loopback_port_testing.hpp"
#include "rns-interface/ble/rnode/fake_ble_testing.hpp"
#include "rns-interface/kiss.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace rns::iface::ble {
namespace {

using base::ByteVec;
using namespace std::chrono_literals;
using testing::BleFixture;

// Makes a socket operation hand back its error code in a tuple instead of throwing, so the loops
// below can end quietly on a closed socket.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A bridge peer on loopback: records what each connection received and answers as told. Like
// the relay it stands for, it writes small reports at once (no Nagle delay).
struct BridgePeer {
  explicit BridgePeer(asio::io_context& io) : acceptor(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      if (error) co_return;
      auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      shared->set_option(asio::ip::tcp::no_delay(true));
      // connections and received grow together, so one index names the same connection in both,
      // and closed records that index too.
      connections.push_back(shared);
      received.emplace_back();
      asio::co_spawn(acceptor.get_executor(), read_loop(shared, received.size() - 1), asio::detached);
    }
  }
  // Holds the socket by shared_ptr, so a test may close it through connections while a read is
  // pending; that read then ends with an error and the index goes into closed.
  asio::awaitable<void> read_loop(std::shared_ptr<asio::ip::tcp::socket> socket, size_t index) {
    ByteVec buffer(4096);
    bool answered = false;
    for (;;) {
      auto [error, got] = co_await socket->async_read_some(asio::buffer(buffer), kTuple);
      if (error || got == 0) {
        closed.push_back(index);
        co_return;
      }
      // Looked up by index on each pass: a new connection may reallocate received while this
      // coroutine is suspended, which would invalidate a kept reference.
      received[index].insert(received[index].end(), buffer.begin(), buffer.begin() + got);
      if (!answered && !answer.empty()) {
        answered = true;
        auto [werror, written] = co_await asio::async_write(*socket, asio::buffer(answer), kTuple);
        (void)werror;
        (void)written;
      }
    }
  }
  // Takes the bytes by value because the coroutine frame must own them until the write completes.
  asio::awaitable<void> write_to(std::shared_ptr<asio::ip::tcp::socket> socket, ByteVec bytes) {
    auto written = co_await asio::async_write(*socket, asio::buffer(bytes), kTuple);
    (void)written;
    --writing;
  }
  void send(size_t index, ByteVec bytes) {
    // Counted before the coroutine is spawned, so acknowledged() can't report success between the
    // call and the first write.
    ++writing;
    asio::co_spawn(acceptor.get_executor(), write_to(connections[index], std::move(bytes)), asio::detached);
  }
  // Whether everything sent on connection `index` is written and acknowledged by the bridge's end.
  bool acknowledged(size_t index) {
    int unacknowledged = -1;
    // SIOCOUTQ gives the bytes still in the TCP send queue, including those sent but not yet
    // acknowledged. writing counts sends on any connection, so one still in progress elsewhere
    // also makes this false.
    return writing == 0 && ::ioctl(connections[index]->native_handle(), SIOCOUTQ, &unacknowledged) == 0 &&
           unacknowledged == 0;
  }
  // Counts copies that don't overlap: after a match the search goes on behind the whole sequence.
  size_t detect_count(size_t index) const {
    const ByteVec detect = rnode_detect_frames();
    size_t n = 0;
    for (auto it = received[index].begin();
         (it = std::search(it, received[index].end(), detect.begin(), detect.end())) != received[index].end();
         it += detect.size())
      ++n;
    return n;
  }

  asio::ip::tcp::acceptor acceptor;
  ByteVec answer;  // written once, after the first bytes of a connection
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> connections;
  std::vector<ByteVec> received;
  std::vector<size_t> closed;
  size_t writing = 0;
};

class NativeBridgeTest : public ::testing::Test, public BleFixture {
 protected:
  // Replaces the inbox and handle of an earlier bridge, so a test that loops must let the previous
  // task end first.
  void start_bridge(uint16_t port) {
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(16);
    inbox_rx.emplace(std::move(rx));
    handle = start_native_bridge_interface(io.get_executor(),
                                           {.settings = {.name = "bridge"}, .ble_uri = "ble://AA", .tcp_port = port},
                                           std::move(tx), 9, context);
  }
  bool online() const { return handle->online->load(); }
  bool ended() const { return handle->driver_task.is_finished(); }
  // Empties the inbox while counting, so each call reports only what arrived since the one before.
  size_t delivered() {
    size_t n = 0;
    while (inbox_rx->try_recv()) ++n;
    return n;
  }
  template <typename Done>
  bool step_until(Done done, base::MonoDuration limit) {
    return run_until(done, limit, 10ms);
  }
  // Sends and waits, in real time with the clock held, until the bridge's end has the bytes: the
  // kernel's delays would otherwise be counted as the bridge's.
  bool deliver(BridgePeer& peer, size_t index, ByteVec bytes) {
    peer.send(index, std::move(bytes));
    return base::async_test::run_until(io, [&] { return peer.acknowledged(index); });
  }

  std::optional<base::Receiver<rns::transport::TransportCommand>> inbox_rx;
  std::optional<InterfaceHandle> handle;
};

TEST_F(NativeBridgeTest, NothingListeningStaysOfflineAndStopsWithinASecond) {
  // Kept for this process, and never listened on.
  const uint16_t port = base::reserved_loopback_port();
  start_bridge(port);
  // Refused connects at about 0, 5, 15 and 35 s put the 40 s mark inside the next back-off, itself
  // 40 s long. The stop must therefore interrupt a long wait to finish within a second.
  pass(40s);
  EXPECT_FALSE(online());
  stop_ble_rnode_interface(9, context);
  const base::MonoInstant asked = timers.now();
  ASSERT_TRUE(run_until([&] { return ended(); }, 2s));
  EXPECT_LE(timers.now() - asked, 1s);
}

TEST_F(NativeBridgeTest, SilentPeerGetsProbesAndIsDroppedAfterSixSeconds) {
  BridgePeer peer(io);
  start_bridge(peer.port());
  ASSERT_TRUE(step_until([&] { return !peer.received.empty() && peer.detect_count(0) >= 1; }, 1s));
  pass(6500ms);
  // One probe at once and one each 650 ms give 10 by 5.85 s, the last before the 6 s limit; 9 is
  // accepted too.
  EXPECT_GE(peer.detect_count(0), 9u);
  EXPECT_LE(peer.detect_count(0), 10u);
  // The recorded bytes divide into 16-byte units, so no probe was cut short.
  EXPECT_EQ(peer.received[0].size() % 16, 0u);
  EXPECT_FALSE(online());
  // Open during the back-off, closed after it, then a new connection.
  EXPECT_TRUE(peer.closed.empty());
  // The drop at 6 s plus the 5 s back-off puts the next connection near 11 s; about 6.5 s have
  // passed, so 6 s more is enough.
  ASSERT_TRUE(step_until([&] { return peer.received.size() >= 2; }, 6s));
  EXPECT_EQ(peer.closed, std::vector<size_t>{0});
  stop_ble_rnode_interface(9, context);
  ASSERT_TRUE(step_until([&] { return ended(); }, 8s));
}

TEST_F(NativeBridgeTest, HandshakeAnswers) {
  struct Case {
    ByteVec answer;
    bool confirms;
  };
  // The last two answers differ in one byte, 0x46 against 0x45, so the value itself has to be
  // checked and not just the frame's presence.
  const Case cases[] = {{{0xC0, 0x50, 0x01, 0x34, 0xC0}, true},
                        {{0xC0, 0x08, 0x46, 0xC0}, true},
                        {{0xC0, 0x08, 0x45, 0xC0}, false}};
  for (const auto& c : cases) {
    BridgePeer peer(io);
    // A packet before the answer never reaches the transport.
    peer.answer = kiss_frame(ByteVec(30, 0x11));
    peer.answer.insert(peer.answer.end(), c.answer.begin(), c.answer.end());
    lines.clear();
    start_bridge(peer.port());
    // 7 s is longer than the 6 s handshake limit, so the answer that doesn't confirm has run out
    // of time by then.
    const bool up = step_until([&] { return online(); }, 7s);
    EXPECT_EQ(up, c.confirms);
    EXPECT_EQ(delivered(), 0u);
    if (up) {
      ByteVec expected = rnode_detect_frames();
      const ByteVec init = rnode_config_frames(RNodeRadio{});
      expected.insert(expected.end(), init.begin(), init.end());
      // Exact equality also shows that a single detect sequence was sent: the answer came before
      // the first repeat at 650 ms, and the configuration followed it.
      EXPECT_EQ(peer.received[0], expected);
      // The same kind of frame that was dropped before the answer is delivered once the bridge is
      // online.
      ASSERT_TRUE(deliver(peer, 0, kiss_frame(ByteVec(20, 0x22))));
      ASSERT_TRUE(step_until([&] { return delivered() == 1; }, 1s));
    }
    stop_ble_rnode_interface(9, context);
    ASSERT_TRUE(step_until([&] { return ended(); }, 10s));
  }
}

TEST_F(NativeBridgeTest, EndOfStreamReconnectsAfterFiveSeconds) {
  BridgePeer peer(io);
  peer.answer = {0xC0, 0x08, 0x46, 0xC0};
  start_bridge(peer.port());
  ASSERT_TRUE(step_until([&] { return online(); }, 2s));
  // Closing the peer's socket gives the bridge an end of stream, with no failed write needed to
  // notice the loss.
  peer.connections[0]->close();
  ASSERT_TRUE(step_until([&] { return !online(); }, 2s));
  const base::MonoInstant lost = timers.now();
  ASSERT_TRUE(step_until([&] { return peer.received.size() == 2; }, 10s));
  // The first back-off is 5 s; the extra 100 ms leaves room for the 10 ms clock steps.
  EXPECT_GE(timers.now() - lost, 5s);
  EXPECT_LE(timers.now() - lost, 5s + 100ms);
  ASSERT_TRUE(step_until([&] { return online(); }, 2s));
  stop_ble_rnode_interface(9, context);
  ASSERT_TRUE(step_until([&] { return ended(); }, 5s));
}

TEST_F(NativeBridgeTest, StopWritesTheDetachAfterQueuedFrames) {
  BridgePeer peer(io);
  peer.answer = {0xC0, 0x50, 0x01, 0x34, 0xC0};
  start_bridge(peer.port());
  ASSERT_TRUE(step_until([&] { return online(); }, 2s));
  // Drops the handshake bytes, so the comparison at the end covers just the two packets and the
  // detach.
  peer.received[0].clear();
  // Not ready: the frame waits in the writer while the stop comes.
  ASSERT_TRUE(deliver(peer, 0, {0xC0, 0x0F, 0x00, 0xC0}));
  pass(100ms);
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(ByteVec(10, 0x33))));
  pass(50ms);
  EXPECT_TRUE(peer.received[0].empty());
  ASSERT_TRUE(deliver(peer, 0, {0xC0, 0x0F, 0x01, 0xC0}));
  const base::MonoInstant ready_at = timers.now();
  ASSERT_TRUE(run_until([&] { return !peer.received[0].empty(); }, 1s, 1ms));
  // The ready flag is polled every 10 ms, so the waiting frame leaves within one poll. The 1 ms
  // steps above make that measurable.
  EXPECT_LE(timers.now() - ready_at, 10ms);
  // Queued right before the stop, this packet must still go out ahead of the detach.
  ASSERT_TRUE(handle->transmit.try_send(base::Bytes(ByteVec(10, 0x44))));
  stop_ble_rnode_interface(9, context);
  ASSERT_TRUE(step_until([&] { return ended(); }, 3s));
  ByteVec expected = kiss_frame(ByteVec(10, 0x33));
  const ByteVec second = kiss_frame(ByteVec(10, 0x44));
  expected.insert(expected.end(), second.begin(), second.end());
  const ByteVec detach{0xC0, 0x06, 0x00, 0xC0, 0xC0, 0x0A, 0xFF, 0xC0};
  expected.insert(expected.end(), detach.begin(), detach.end());
  // The task can end before the peer has read the last bytes from its socket, so wait for the full
  // length first.
  ASSERT_TRUE(step_until([&] { return peer.received[0].size() >= expected.size(); }, 1s));
  EXPECT_EQ(peer.received[0], expected);
  EXPECT_FALSE(saw("[ble-native] read_task exiting"));
  // The ended task has left the stop registry, so a second stop finds nothing under id 9.
  EXPECT_FALSE(stop_ble_rnode_interface(9, context));
}

}  // namespace
}  // namespace rns::iface::ble
