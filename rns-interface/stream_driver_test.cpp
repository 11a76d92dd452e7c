// The skeleton over a stream that is not a socket, as a serial or Bluetooth kind will give it,
// and over an acceptor that is not one: what loopback sockets never show (short writes, a write
// that takes nothing, accepts that keep failing). The flows over real sockets are tested
// through the TCP, backbone and local kinds.

#include "rns-interface/stream_driver.hpp"

#include "rns-interface/hdlc.hpp"
#include "rns-interface/iface_testing.hpp"

#include <asio/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace rns::iface {
namespace stream_driver_test {

using base::ByteVec;
using namespace std::chrono_literals;

// Takes at most `max_write` bytes per write; reads wait until the test ends them.
class FakeStream final : public ByteStream {
 public:
  explicit FakeStream(size_t max_write) : max_write_(max_write) {
    auto [tx, rx] = base::channel<ByteVec>(8);
    incoming_tx_.emplace(std::move(tx));
    incoming_rx_.emplace(std::move(rx));
  }

  asio::awaitable<IoResult> read_some(std::span<uint8_t> buffer) override {
    auto chunk = co_await incoming_rx_->recv();
    if (!chunk) co_return IoResult{asio::error::make_error_code(asio::error::eof), 0};
    const size_t n = std::min(buffer.size(), chunk->size());
    std::copy_n(chunk->begin(), n, buffer.begin());
    co_return IoResult{asio::error_code(), n};
  }

  asio::awaitable<IoResult> write_some(base::ByteSpan bytes) override {
    {
      std::lock_guard lock(mu_);
      ++writes_started_;
    }
    changed_.notify_all();
    if (write_gate_) (void)co_await write_gate_->recv();
    const size_t n = std::min(bytes.size(), max_write_);
    {
      std::lock_guard lock(mu_);
      written_.insert(written_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    }
    changed_.notify_all();
    co_return IoResult{asio::error_code(), n};
  }

  void shutdown_send() override {
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
    }
    changed_.notify_all();
  }

  // Makes `chunk` the next read's bytes.
  bool arrive(ByteVec chunk) { return incoming_tx_->try_send(std::move(chunk)).has_value(); }

  // From now on every write waits for a token of the returned sender.
  base::Sender<int> gate_writes() {
    auto [tx, rx] = base::channel<int>(16);
    write_gate_.emplace(std::move(rx));
    return std::move(tx);
  }

  // Waits until `n` writes have begun.
  bool wait_writes_started(size_t n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, testing::kEventLimit, [&] { return writes_started_ == n; });
  }

  size_t writes_started() const {
    std::lock_guard lock(mu_);
    return writes_started_;
  }
  // Waits until `bytes` have been written in all.
  bool wait_written(const ByteVec& bytes) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, testing::kEventLimit, [&] { return written_ == bytes; });
  }

  // Waits until the sending direction has been shut.
  bool wait_shut_down() const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, testing::kEventLimit, [&] { return shut_down_; });
  }

 private:
  std::optional<base::Receiver<int>> write_gate_;
  const size_t max_write_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  ByteVec written_;      // guarded by mu_
  bool shut_down_ = false;  // guarded by mu_
  size_t writes_started_ = 0;  // guarded by mu_
  std::optional<base::Sender<ByteVec>> incoming_tx_;  // kept open: reads wait
  std::optional<base::Receiver<ByteVec>> incoming_rx_;
};

const ConnectionKind kHalfClosing{
    .log_target = "rns_interface::stream_driver_test",
    .read_buffer_size = 64,
    .count_wire_bytes = true,
    .half_close = true,
    .read_eof = "test read: EOF",
    .read_error = "test read error",
    .write_error = "test write error",
    .peer_gone = "test peer gone",
    .reader_task = "test reader",
    .writer_task = "test writer",
};

// Fails every accept, as a listener out of file descriptors does.
class FailingAcceptor final : public StreamAcceptor {
 public:
  explicit FailingAcceptor(std::shared_ptr<std::atomic<int>> attempts) : attempts_(std::move(attempts)) {}

  asio::awaitable<std::expected<AcceptedStream, asio::error_code>> accept() override {
    ++*attempts_;
    co_return std::unexpected(asio::error_code(EMFILE, asio::error::get_system_category()));
  }

  void close() override {}

 private:
  std::shared_ptr<std::atomic<int>> attempts_;
};

const ListenerKind kTestListener{
    .connection = &kHalfClosing,
    .log_target = "rns_interface::stream_driver_test",
    .accept_error = "test accept error",
    .accepted = "test accepted",
    .registry_closed = "test registry closed",
    .accept_task = "test accept loop",
    .drain_task = "test drain",
};

class StreamDriverTest : public ::testing::Test, public testing::InterfaceFixture {
 protected:
  void TearDown() override {
    if (handle) handle->driver_task.abort();
  }

  InterfaceHandle& start(std::shared_ptr<FakeStream> stream) {
    ConnectionSetup setup{.name = "fake", .id = 4, .profile = {}, .inbox = *inbox};
    handle.emplace(start_stream_connection(runtime.executor(), std::move(stream), kHalfClosing, std::move(setup)));
    return *handle;
  }

  std::optional<InterfaceHandle> handle;
};

TEST_F(StreamDriverTest, ShortWritesAreCarriedOnUntilTheWholeFrameIsWritten) {
  auto stream = std::make_shared<FakeStream>(3);
  auto& started = start(stream);
  const ByteVec packet{0x01, 0x7E, 0x02, 0x03, 0x7D, 0x04};
  const ByteVec framed = hdlc_frame(packet);
  ASSERT_TRUE(started.transmit.try_send(base::Bytes(packet)));
  EXPECT_TRUE(stream->wait_written(framed));
  EXPECT_EQ(started.tx_bytes->load(), framed.size());
  EXPECT_EQ(logs.count("test write error"), 0u);

  // The transport letting go of the channel ends the sending side only.
  { auto released = std::move(started.transmit); }
  EXPECT_TRUE(stream->wait_shut_down());
  EXPECT_FALSE(started.online->load());
  EXPECT_FALSE(started.driver_task.is_finished());
}

TEST_F(StreamDriverTest, FramesSplitAcrossReadsReachTheTransportOnceEachInOrder) {
  auto stream = std::make_shared<FakeStream>(4096);
  start(stream);
  const std::vector<ByteVec> packets = {{0x01, 0x7E}, {0x02, 0x7D, 0x03}, {0x04}, {0x05, 0x06}};
  ByteVec wire;
  for (const auto& packet : packets) {
    const ByteVec framed = hdlc_frame(packet);
    wire.insert(wire.end(), framed.begin(), framed.end());
  }
  // Reads that end inside a frame, inside an escape, on a flag, and hold several frames; the
  // empty frame between two flags carries nothing.
  const size_t cuts[] = {2, 3, 9, 10, wire.size()};
  size_t from = 0;
  for (const size_t cut : cuts) {
    ByteVec chunk(wire.begin() + static_cast<std::ptrdiff_t>(from), wire.begin() + static_cast<std::ptrdiff_t>(cut));
    if (cut == 10) chunk.push_back(kHdlcFlag);
    ASSERT_TRUE(stream->arrive(std::move(chunk)));
    from = cut;
  }
  for (const auto& packet : packets) {
    auto inbound = next_inbound();
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->first, packet);
    EXPECT_EQ(inbound->second, 4u);
  }
  EXPECT_FALSE(inbox_rx->try_recv());
}

TEST_F(StreamDriverTest, PacketsQueuedDuringAWriteGoOutTogetherInTheNextWrite) {
  auto stream = std::make_shared<FakeStream>(4096);
  base::Sender<int> gate = stream->gate_writes();
  auto& started = start(stream);
  ByteVec expected;
  auto queue = [&](uint8_t tag) {
    const ByteVec packet{tag, 0x7E, tag};
    const ByteVec framed = hdlc_frame(packet);
    expected.insert(expected.end(), framed.begin(), framed.end());
    ASSERT_TRUE(started.transmit.try_send(base::Bytes(packet)));
  };
  queue(1);
  ASSERT_TRUE(stream->wait_writes_started(1));
  for (uint8_t tag = 2; tag <= 6; ++tag) queue(tag);
  ASSERT_TRUE(gate.try_send(0));
  ASSERT_TRUE(gate.try_send(0));
  EXPECT_TRUE(stream->wait_written(expected));
  EXPECT_EQ(stream->writes_started(), 2u);
  EXPECT_EQ(started.tx_bytes->load(), expected.size());
}

TEST_F(StreamDriverTest, WriteThatTakesNothingFailsAndHalfClosesTheLink) {
  auto stream = std::make_shared<FakeStream>(0);
  auto& started = start(stream);
  ASSERT_TRUE(started.transmit.try_send(base::Bytes(ByteVec{0x05})));
  EXPECT_TRUE(stream->wait_shut_down());
  EXPECT_FALSE(started.online->load());
  std::vector<std::string> errors;
  for (const auto& r : logs.records())
    if (r.message == "test write error") errors.push_back(r.text);
  EXPECT_EQ(errors, std::vector<std::string>{R"(test write error error="failed to write whole buffer")"});
}

TEST_F(StreamDriverTest, AcceptErrorsArePacedInsteadOfRetriedAtOnce) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto registry = base::channel<InterfaceHandle>(kHandleRegistryCapacity);
  ListenerSetup setup{.name = "L",
                      .id = 1,
                      .ids = new_interface_id_counter(),
                      .inbox = *inbox,
                      .registry = registry.first,
                      .timers = &timers};
  handle.emplace(start_stream_listener(runtime.executor(), std::make_unique<FailingAcceptor>(attempts),
                                       kTestListener, std::move(setup)));
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  EXPECT_EQ(attempts->load(), 1);
  timers.advance(99ms);
  EXPECT_EQ(timers.sleepers(), 1u);
  EXPECT_EQ(attempts->load(), 1);
  timers.advance(1ms);
  ASSERT_TRUE(timers.wait_for_sleepers(1));
  EXPECT_EQ(attempts->load(), 2);
  ASSERT_EQ(logs.count("test accept error"), 2u);
  EXPECT_EQ(record_of("test accept error")->text, R"(test accept error error="Too many open files")");
}

}  // namespace stream_driver_test
}  // namespace rns::iface
