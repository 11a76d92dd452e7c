#pragma once
// Messenger runtimes joined over real loopback sockets: each runs its own Reticulum instance
// from a config naming one interface (a TCP server or client, or a link to a node process).
//
//   const uint16_t port = free_port();
//   LoopbackRuntime a(tcp_server("A", port)), b(tcp_client("B", port));
//   a.fx->start_runtime(); b.fx->start_runtime();
//   run_both_until(*a.fx, *b.fx, [&] { return ...; });

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::harness {

// A runtime with a fresh identity (its file written, its row active) whose instance has one
// interface, `interface_text`, and does not share itself; `options` (its settings among them)
// apply before its state is made.
struct LoopbackRuntime {
  explicit LoopbackRuntime(const std::string& interface_text, RuntimeFixtureOptions options = {});

  std::string hash() const;
  std::string delivery_hex() const;

  std::unique_ptr<RuntimeFixture> fx;
  rns::identity::Identity identity = rns::identity::identity_generate();
  base::Hash16 delivery;
};

// Runs both runtimes' loops until `done` holds, moving each one's time on in small steps
// while nothing is ready. False when `limit` of real time passed first.
bool run_both_until(RuntimeFixture& a, RuntimeFixture& b, const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(30));
// The same for any number of runtimes.
bool run_all_until(const std::vector<RuntimeFixture*>& runtimes, const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace corvanta::harness
