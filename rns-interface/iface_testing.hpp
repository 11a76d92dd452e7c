#pragma once
// Test helpers for interfaces: a runtime for the code under test, an inbox standing in for the
// transport, and bounded waits for events on real loopback sockets.

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timers.hpp"
#include "rns-interface/hdlc.hpp"
#include "rns-interface/interface.hpp"
#include "rns-interface/kiss.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace rns::iface::testing {

// Polls `done` until it holds; false when `limit` passed first.
template <typename Done>
bool wait_for_event(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class InterfaceFixture {
 public:
  InterfaceFixture() {
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(rns::transport::kInboxCapacity);
    inbox.emplace(std::move(tx));
    inbox_rx.emplace(std::move(rx));
    runtime.start();
  }

  // The next command the interface sent to the transport, waiting a bounded time for it.
  std::optional<rns::transport::TransportCommand> next_command() {
    std::optional<rns::transport::TransportCommand> got;
    wait_for_event([&] {
      auto r = inbox_rx->try_recv();
      if (r) got = std::move(*r);
      return got.has_value();
    });
    return got;
  }

  // The next command, which must be an Inbound; its packet bytes and interface id.
  std::optional<std::pair<base::ByteVec, uint64_t>> next_inbound() {
    auto command = next_command();
    if (!command) return std::nullopt;
    auto* inbound = std::get_if<rns::transport::cmd::Inbound>(&*command);
    if (!inbound) return std::nullopt;
    return std::pair{inbound->frame.raw.to_vec(), inbound->frame.interface_id};
  }

  // ---- the test's own end of a connection, on `test_io`, used without waiting ----

  asio::ip::tcp::acceptor listen_loopback(const char* address = "127.0.0.1") {
    return asio::ip::tcp::acceptor(test_io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0));
  }

  // A loopback port nothing listens on.
  uint16_t refused_port() { return listen_loopback().local_endpoint().port(); }

  asio::ip::tcp::socket accept_within(asio::ip::tcp::acceptor& acceptor) {
    acceptor.non_blocking(true);
    asio::ip::tcp::socket socket(test_io);
    asio::error_code error;
    EXPECT_TRUE(wait_for_event([&] {
      acceptor.accept(socket, error);
      return !error;
    }));
    return socket;
  }

  // Reads until `count` frames have arrived (HDLC, or the payloads of KISS frames).
  template <typename Socket>
  std::vector<base::ByteVec> read_frames(Socket& socket, size_t count, bool kiss = false) {
    socket.non_blocking(true);
    HdlcDecoder hdlc;
    KissDeframer kiss_state;
    std::vector<base::ByteVec> frames;
    base::ByteVec buffer(4096);
    wait_for_event([&] {
      asio::error_code error;
      size_t n = socket.read_some(asio::buffer(buffer), error);
      if (error) return error != asio::error::would_block;
      base::ByteSpan chunk(buffer.data(), n);
      if (kiss) {
        for (auto& f : kiss_deframe(kiss_state, chunk)) frames.push_back(std::move(f.payload));
      } else {
        for (auto& f : hdlc_deframe(hdlc, chunk)) frames.push_back(std::move(f));
      }
      return frames.size() >= count;
    });
    return frames;
  }

  // True once the other side has shut down its sending direction.
  template <typename Socket>
  bool sees_end_of_stream(Socket& socket) {
    socket.non_blocking(true);
    base::ByteVec buffer(4096);
    return wait_for_event([&] {
      asio::error_code error;
      socket.read_some(asio::buffer(buffer), error);
      return error == asio::error::eof;
    });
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
  asio::io_context test_io;  // the test's own sockets, used without waiting
};

}  // namespace rns::iface::testing
