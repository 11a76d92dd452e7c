#pragma once
// A corvanta-node hub on a free loopback port and messenger runtimes that join it as its TCP
// clients, each on its own data directory and corvanta.db:
//
//   LoopbackHub hub;
//   CommandRuntime& a = hub.add("A", {.commands = send_commands()});
//   CommandRuntime& b = hub.add("B");
//   ASSERT_NO_FATAL_FAILURE(hub.join(a, b));          // both connected, B heard by A
//   auto answer = hub.invoke(a, "send_lxmf_message", args);
//   ASSERT_TRUE(hub.run_until([&] { return ...; }));
//
// The runtimes still running when the hub goes are shut down first, also after a failed
// assertion: a runtime left running when its loop goes away blocks its interface's teardown.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"

namespace corvanta::harness {

struct LoopbackHubOptions {
  // The node forwards between its clients.
  bool transport = true;
  // Lines added to the node's server interface section ("    ingress_control = No\n").
  std::string server_lines;
  // The runtimes' time follows real time (see run_all_in_real_time_until) instead of running
  // ahead in steps.
  bool real_time = false;
};

struct HubRuntimeOptions {
  // Stored in the settings table before the state is created.
  std::map<std::string, std::string> settings;
  InstanceSharing sharing = InstanceSharing::Off;
  // What its dispatcher serves.
  std::vector<commands::CommandWrapper> commands;
  // The loopback port its client connects to instead of the hub's: a relay in front of the hub.
  uint16_t port = 0;
};

class LoopbackHub {
 public:
  explicit LoopbackHub(LoopbackHubOptions options = {});
  ~LoopbackHub();
  LoopbackHub(const LoopbackHub&) = delete;
  LoopbackHub& operator=(const LoopbackHub&) = delete;

  // A runtime whose interface is the hub's client "Hub <name>"; not started.
  CommandRuntime& add(const std::string& name, HubRuntimeOptions options = {});
  // Waits for the node, starts `runtimes` and runs every running runtime until the hub has
  // accepted a connection for each start so far. A fatal failure when a wait outlasts `limit`
  // of real time, so call it under ASSERT_NO_FATAL_FAILURE.
  void start(const std::vector<CommandRuntime*>& runtimes, std::chrono::seconds limit = std::chrono::seconds(60));
  // The runtime's shutdown; the others keep running.
  void stop(CommandRuntime& runtime);
  // Reports the runtime's interface online, as its state task would: its start-up announce
  // goes out.
  void report_online(CommandRuntime& runtime);
  // Reports `speaker`'s interface online and runs until `listener` holds its key. A fatal
  // failure past `limit`.
  void hear(CommandRuntime& listener, CommandRuntime& speaker, std::chrono::seconds limit = std::chrono::seconds(60));
  // start({&a, &b}), then hear(a, b).
  void join(CommandRuntime& a, CommandRuntime& b, std::chrono::seconds connect_limit = std::chrono::seconds(60),
            std::chrono::seconds hear_limit = std::chrono::seconds(60));

  // Runs the running runtimes until `done` holds; false when `limit` of real time passed first.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));
  // The command `name` called on `runtime` with the argument text of `args`, the running
  // runtimes run until it answers; an empty answer (and a failure) when it does not in time.
  commands::Answer invoke(CommandRuntime& runtime, const std::string& name, const nlohmann::json& args,
                          std::chrono::seconds limit = std::chrono::seconds(60));

  // The interface text of the hub's TCP client `name`.
  std::string client(const std::string& name) const { return tcp_client(name, port); }
  // The node's log to what it has written so far: a failure message read without it ends
  // where the harness last waited for a line.
  std::string log() { return node.drained_log(); }

  const uint16_t port = free_port();
  NodeProcess node;

 private:
  std::vector<RuntimeFixture*> running_fixtures() const;

  struct Member {
    std::unique_ptr<CommandRuntime> runtime;
    std::string interface_name;
  };
  std::vector<Member> members_;
  std::vector<CommandRuntime*> running_;  // in the order they started
  size_t starts_ = 0;
  bool real_time_ = false;
};

}  // namespace corvanta::harness
