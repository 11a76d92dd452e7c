#pragma once
// Messenger runtimes joined over real loopback sockets: each runs its own Reticulum instance
// from a config naming one interface (a TCP server or client, or a link to a node process).
//
//   const uint16_t port = free_port();
//   LoopbackRuntime a(tcp_server("A", port)), b(tcp_client("B", port));
//   a.fx->start_runtime(); b.fx->start_runtime();
//   run_both_until(*a.fx, *b.fx, [&] { return ...; });
//
// Runtimes that meet through a corvanta-node hub: tests/harness/loopback_hub.hpp.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "base/bytes.hpp"
#include "base/runtime.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::harness {

// Whether a runtime's instance shares itself, under a name no other test process uses: a
// shared instance's statistics count as connected, and two shared runtimes never become each
// other's clients.
enum class InstanceSharing { Off, OwnName };

// A runtime with a fresh identity (its file written, its row active) whose instance has one
// interface, `interface_text`; `options` (its settings among them) apply before its state is
// made.
struct LoopbackRuntime {
  explicit LoopbackRuntime(const std::string& interface_text, RuntimeFixtureOptions options = {},
                           InstanceSharing sharing = InstanceSharing::Off);

  std::string hash() const;
  std::string delivery_hex() const;

  std::unique_ptr<RuntimeFixture> fx;
  rns::identity::Identity identity = rns::identity::identity_generate();
  base::Hash16 delivery;
};

// Runs both runtimes' loops until `done` holds, moving each one's time on in small steps
// while nothing is ready, never behind real time. False when `limit` of real time passed first.
bool run_both_until(RuntimeFixture& a, RuntimeFixture& b, const std::function<bool()>& done,
                    std::chrono::seconds limit = std::chrono::seconds(30));
// The same for any number of runtimes.
bool run_all_until(const std::vector<RuntimeFixture*>& runtimes, const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(30));
// The same with each runtime's time following real time, never ahead of it: for runtimes that
// talk through something paced by real time, as a slow relay, whose pace their timers must see.
bool run_all_in_real_time_until(const std::vector<RuntimeFixture*>& runtimes, const std::function<bool()>& done,
                                std::chrono::seconds limit = std::chrono::seconds(30));

// Whether the runtime's LXMF layer holds the key of the destination `dest` (hex).
bool knows(RuntimeFixture& fx, const std::string& dest);
// Whether the runtime's database has the destination `dest` (hex) as seen: the automatic choice
// of a send reads it, and it is written in a batch of its own after the key is known.
bool seen(RuntimeFixture& fx, const std::string& dest);

// The "lxmf_step" payloads the runtime reported for the message `id`, in order.
std::vector<nlohmann::json> steps_of(RuntimeFixture& fx, const std::string& id);
// Whether one of them is the step `step`.
bool reached(RuntimeFixture& fx, const std::string& id, const std::string& step);

// The interface `interface_name` reported online, as the runtime's state task would report it:
// the runtime's start-up announce goes out.
void report_online(RuntimeFixture& fx, const std::string& interface_name);

// A runtime whose commands are called by name through a dispatcher of its own, with
// `wrappers` added to it.
struct CommandRuntime : LoopbackRuntime {
  CommandRuntime(const std::string& interface_text, std::vector<commands::CommandWrapper> wrappers,
                 RuntimeFixtureOptions options = {}, InstanceSharing sharing = InstanceSharing::Off);
  ~CommandRuntime();
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;

  base::Runtime shell{1, 2};
  app::Dispatcher dispatcher{shell, {.state = fx->state_ptr()}};
};

// The command `name` called through `dispatcher` with the argument text of `args`, running
// `runtimes` until it answers within `limit`; an empty answer (and a failure) when it does not.
commands::Answer call_command(app::Dispatcher& dispatcher, const std::vector<RuntimeFixture*>& runtimes,
                              const std::string& name, const nlohmann::json& args, std::chrono::seconds limit);

}  // namespace corvanta::harness
