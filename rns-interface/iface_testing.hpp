#pragma once
// Test helpers for interfaces: a runtime for the code under test, an inbox standing in for the
// transport, and bounded waits for events on real loopback sockets.

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/timers.hpp"
#include "rns-interface/interface.hpp"

#include <asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>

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

  base::log::Capture logs;
  base::ManualTimers timers;  // outlives the runtime's tasks
  std::optional<TransportInbox> inbox;
  std::optional<base::Receiver<rns::transport::TransportCommand>> inbox_rx;
  base::Runtime runtime;
  asio::io_context test_io;  // the test's own sockets, used without waiting
};

}  // namespace rns::iface::testing
