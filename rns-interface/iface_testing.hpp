#pragma once
// Test helpers for interfaces: a runtime for the code under test, an inbox standing in for the
// transport, and waits for events on real loopback sockets and channels. Every wait blocks
// until its event; its deadline only keeps a lost event from hanging the test.

#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "base/runtime.hpp"
#include "base/timers.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/kiss.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rns::iface::testing {

// How long a wait lasts before the test fails; the events come within milliseconds.
inline constexpr std::chrono::seconds kEventLimit{10};

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline event_deadline() { return std::chrono::steady_clock::now() + kEventLimit; }

// Blocks until `fd` is ready for `events` (POLLIN, POLLOUT); false at the deadline.
inline bool poll_until(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The next value of `rx`; nothing when the channel closed or nothing came in time.
template <typename T>
std::optional<T> receive_within(base::Receiver<T>& rx) {
  auto got = rx.blocking_recv_for(kEventLimit);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// One read of what arrives on `socket`: the bytes read into `buffer`, or the error (eof at the
// end of the stream, timed_out when nothing came by `deadline`).
template <typename Socket>
std::pair<asio::error_code, size_t> read_within(Socket& socket, base::ByteVec& buffer, Deadline deadline) {
  socket.non_blocking(true);
  for (;;) {
    asio::error_code error;
    const size_t n = socket.read_some(asio::buffer(buffer), error);
    if (error != asio::error::would_block) return {error, n};
    if (!poll_until(socket.native_handle(), POLLIN, deadline)) return {asio::error::timed_out, 0};
  }
}

// Runs `task` on the runtime and blocks the test's thread until it has ended.
template <typename T>
T finish_on(base::Runtime& runtime, asio::awaitable<T> task, base::MonoDuration limit = kEventLimit) {
  auto [tx, rx] = base::oneshot<T>();
  base::spawn(runtime.executor(), [task = std::move(task), tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    T value = co_await std::move(task);
    (void)tx.send(std::move(value));
  });
  auto got = rx.blocking_recv_for(limit);
  if (!got) throw std::runtime_error("task did not end in time");
  return std::move(*got);
}

inline void finish_on(base::Runtime& runtime, asio::awaitable<void> task, base::MonoDuration limit = kEventLimit) {
  finish_on(
      runtime,
      [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
      }(std::move(task)),
      limit);
}

class InterfaceFixture {
 public:
  InterfaceFixture() {
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(rns::transport::kInboxCapacity);
    inbox.emplace(std::move(tx));
    inbox_rx.emplace(std::move(rx));
    runtime.start();
  }

  // The next command the interface sent to the transport.
  std::optional<rns::transport::TransportCommand> next_command() { return receive_within(*inbox_rx); }

  // The next command, which must be an Inbound; its packet bytes and interface id.
  std::optional<std::pair<base::ByteVec, uint64_t>> next_inbound() {
    auto command = next_command();
    if (!command) return std::nullopt;
    auto* inbound = std::get_if<rns::transport::cmd::Inbound>(&*command);
    if (!inbound) return std::nullopt;
    return std::pair{inbound->frame.raw.to_vec(), inbound->frame.interface_id};
  }

  // Waits until `message` has been logged `count` times in `capture` and then a coroutine
  // sleeps on `timers` (code that logs before it pauses); false when more were logged.
  bool sleeping_after(std::string_view message, size_t count, const base::log::Capture& capture) {
    return capture.wait_for(message, count) && timers.wait_for_sleepers(1) && capture.count(message) == count;
  }

  // The first record logged with `message`.
  std::optional<base::log::Record> record_of(std::string_view message) const {
    for (auto& r : logs.records())
      if (r.message == message) return r;
    return std::nullopt;
  }

  // ---- the test's own end of a connection, on `test_io`, blocking the test's thread ----

  asio::ip::tcp::acceptor listen_loopback(const char* address = "127.0.0.1") {
    return asio::ip::tcp::acceptor(test_io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
  }

  // A loopback port nothing listens on.
  uint16_t refused_port() { return listen_loopback().local_endpoint().port(); }

  asio::ip::tcp::socket accept_within(asio::ip::tcp::acceptor& acceptor) {
    asio::ip::tcp::socket socket(test_io);
    EXPECT_TRUE(poll_until(acceptor.native_handle(), POLLIN, event_deadline())) << "nobody connected";
    asio::error_code error;
    acceptor.accept(socket, error);
    EXPECT_FALSE(error) << error.message();
    return socket;
  }

  // Reads until `count` frames have arrived (HDLC, or the payloads of KISS frames), the stream
  // ends or the time is up.
  template <typename Socket>
  std::vector<base::ByteVec> read_frames(Socket& socket, size_t count, bool kiss = false) {
    HdlcDecoder hdlc;
    KissDeframer kiss_state;
    std::vector<base::ByteVec> frames;
    base::ByteVec buffer(4096);
    const Deadline deadline = event_deadline();
    while (frames.size() < count) {
      auto [error, n] = read_within(socket, buffer, deadline);
      if (error) break;
      base::ByteSpan chunk(buffer.data(), n);
      if (kiss) {
        for (auto& f : kiss_deframe(kiss_state, chunk)) frames.push_back(std::move(f.payload));
      } else {
        for (auto& f : hdlc_deframe(hdlc, chunk)) frames.push_back(std::move(f));
      }
    }
    return frames;
  }

  // Reads exactly `count` bytes, or what came before the stream ended or the time was up.
  template <typename Socket>
  base::ByteVec read_bytes(Socket& socket, size_t count) {
    base::ByteVec got;
    base::ByteVec buffer(count);
    const Deadline deadline = event_deadline();
    while (got.size() < count) {
      buffer.resize(count - got.size());
      auto [error, n] = read_within(socket, buffer, deadline);
      if (error) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return got;
  }

  // True once the other side has shut down its sending direction; what comes before is read
  // and dropped.
  template <typename Socket>
  bool sees_end_of_stream(Socket& socket) {
    base::ByteVec buffer(4096);
    const Deadline deadline = event_deadline();
    for (;;) {
      auto [error, n] = read_within(socket, buffer, deadline);
      if (error) return error == asio::error::eof;
    }
  }

  // Connects once more to a listener serving `limit` peers already: the connection must be
  // closed at once and the refusal logged under the listener's name and `target`.
  template <typename Endpoint>
  void expect_refused_above_cap(const Endpoint& listener_at, const std::string& listener, size_t limit,
                                std::string_view target) {
    typename Endpoint::protocol_type::socket refused(test_io);
    refused.connect(listener_at);
    EXPECT_TRUE(sees_end_of_stream(refused));
    auto refusal = record_of("refusing connection: too many peers");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text,
              "refusing connection: too many peers name=" + listener + " limit=" + std::to_string(limit));
    EXPECT_EQ(refusal->level, base::log::Level::warn);
    EXPECT_EQ(refusal->target, target);
  }

  template <typename Socket>
  void send_all(Socket& socket, const base::ByteVec& bytes) {
    socket.non_blocking(false);
    asio::write(socket, asio::buffer(bytes));
  }

  base::log::Capture logs;
  base::ManualTimers timers;  // outlives the runtime's tasks
  std::optional<TransportInbox> inbox;
  std::optional<base::Receiver<rns::transport::TransportCommand>> inbox_rx;
  base::Runtime runtime;
  asio::io_context test_io;  // the test's own sockets
};

}  // namespace rns::iface::testing
