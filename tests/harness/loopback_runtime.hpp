#pragma once
// Messenger runtimes joined over real loopback sockets: each runs its own Reticulum instance
// from a config naming one interface (a TCP server or client, or a link to a node process).
//
//   const uint16_t port = free_port();
//   LoopbackRuntime a(tcp_server("A", port)), b(tcp_client("B", port));
//   a.fx->start_runtime(); b.fx->start_runtime();
//   run_both_until(*a.fx, *b.fx, [&] { return ...; });
//
// Or both as clients of a corvanta-node transport, B heard by A:
//
//   HubPair p;
//   ASSERT_NO_FATAL_FAILURE(p.start_runtimes());
//   ASSERT_NO_FATAL_FAILURE(p.join(60s, 60s));

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "base/bytes.hpp"
#include "base/runtime.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/node_process.hpp"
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

// Whether the runtime's LXMF layer holds the key of the destination `dest` (hex).
bool knows(RuntimeFixture& fx, const std::string& dest);

// The "lxmf_step" payloads the runtime reported for the message `id`, in order.
std::vector<nlohmann::json> steps_of(RuntimeFixture& fx, const std::string& id);
// Whether one of them is the step `step`.
bool reached(RuntimeFixture& fx, const std::string& id, const std::string& step);

// The interface `interface_name` reported online, as the runtime's state task would report it:
// the runtime's start-up announce goes out.
void report_online(RuntimeFixture& fx, const std::string& interface_name);

// A corvanta-node transport on a free loopback port that runtimes join as TCP clients.
struct LoopbackHub {
  // The interface text of the hub's TCP client `name`.
  std::string client(const std::string& name) const;
  // Whether the node started, waiting for it.
  bool started();

  uint16_t port = free_port();
  NodeProcess node{"  share_instance = No\n  enable_transport = Yes\n", tcp_server("Hub", port)};
};

// With A's and B's runtimes started as the hub's clients and B's interface named `b_interface`:
// runs both until the hub has accepted two connections, then reports B online and runs both
// until A holds B's key. A fatal failure when a wait outlasts its limit of real time, so call it
// under ASSERT_NO_FATAL_FAILURE.
void join_through_hub(LoopbackHub& hub, LoopbackRuntime& a, LoopbackRuntime& b, const std::string& b_interface,
                      std::chrono::seconds connect_limit, std::chrono::seconds hear_limit);

// A and B, the clients "Hub A" and "Hub B" of a hub of their own. Their runtimes are shut down
// with the pair, also after a failed assertion: a runtime left running when its loop goes away
// blocks its interface's teardown.
struct HubPair {
  explicit HubPair(RuntimeFixtureOptions b_options = {});
  ~HubPair();
  HubPair(const HubPair&) = delete;
  HubPair& operator=(const HubPair&) = delete;

  // Waits for the hub, then makes A and B (B with `b_options`) and starts their runtimes.
  void start_runtimes();
  // join_through_hub for A and B.
  void join(std::chrono::seconds connect_limit, std::chrono::seconds hear_limit);
  void stop();

  LoopbackHub hub;
  RuntimeFixtureOptions b_options;
  std::unique_ptr<LoopbackRuntime> a, b;
};

// A runtime on the hub whose commands are called by name through a dispatcher of its own, with
// `wrappers` added to it.
struct CommandRuntime : LoopbackRuntime {
  CommandRuntime(uint16_t port, const std::string& name, std::vector<commands::CommandWrapper> wrappers);
  ~CommandRuntime();
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;

  // report_online for its interface.
  void report_online();

  base::Runtime shell{1, 2};
  app::Dispatcher dispatcher{shell, {.state = fx->state_ptr()}};
  std::string interface_name;
};

// run_all_until for runtimes with commands, whose calls reach over the hub: a longer limit.
bool run_all_until(const std::vector<CommandRuntime*>& runtimes, const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(60));

// The command `name` called through `dispatcher` with the argument text of `args`, running
// `runtimes` until it answers within `limit`; an empty answer (and a failure) when it does not.
commands::Answer call_command(app::Dispatcher& dispatcher, const std::vector<RuntimeFixture*>& runtimes,
                              const std::string& name, const nlohmann::json& args, std::chrono::seconds limit);
// call_command on `runtime`'s dispatcher, running `all`.
commands::Answer invoke(CommandRuntime& runtime, const std::vector<CommandRuntime*>& all, const std::string& name,
                        const nlohmann::json& args, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace corvanta::harness
