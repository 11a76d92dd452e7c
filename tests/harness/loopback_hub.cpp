/*
 * Runs one node process and the messenger runtimes that connect to it over loopback TCP. The usual
 * order is add(), start(), then hear(), and join() does the last two for a pair. The list of
 * running runtimes is the shared state: start() fills it, stop() takes from it, and run_until()
 * and invoke() drive the runtimes in it. It holds plain pointers, which stay good as more runtimes
 * are added because each runtime sits behind its own unique_ptr.
 */
#include "tests/harness/loopback_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace corvanta::harness {

// The port is declared before the node, so it is already chosen when the node's server section is
// built from it.
LoopbackHub::LoopbackHub(LoopbackHubOptions options)
    : node(options.transport ? "  share_instance = No\n  enable_transport = Yes\n" : "  share_instance = No\n",
           tcp_server("Hub", port) + options.server_lines),
      real_time_(options.real_time) {}

LoopbackHub::~LoopbackHub() {
  for (auto it = running_.rbegin(); it != running_.rend(); ++it) (*it)->fx->shutdown_runtime();
}

CommandRuntime& LoopbackHub::add(const std::string& name, HubRuntimeOptions options) {
  const std::string interface_name = "Hub " + name;
  const std::string interface = options.port != 0 ? tcp_client(interface_name, options.port) : client(interface_name);
  auto runtime = std::make_unique<CommandRuntime>(interface, std::move(options.commands),
                                                  RuntimeFixtureOptions{.settings = std::move(options.settings)},
                                                  options.sharing);
  // The interface name is kept because report_online() must report the same name that the
  // runtime's config uses.
  members_.push_back(Member{std::move(runtime), interface_name});
  return *members_.back().runtime;
}

void LoopbackHub::start(const std::vector<CommandRuntime*>& runtimes, std::chrono::seconds limit) {
  if (starts_ == 0) {
    ASSERT_TRUE(node.wait_for_line({"Reticulum instance started"})) << node.log();
  }
  for (CommandRuntime* runtime : runtimes) {
    runtime->fx->start_runtime();
    if (std::find(running_.begin(), running_.end(), runtime) == running_.end()) running_.push_back(runtime);
    // Restarts count too, since the node's log keeps its old lines. Two runtimes started give 2;
    // stopping one and starting it again gives 3, and the wait below then needs a third accepted
    // connection.
    ++starts_;
  }
  ASSERT_TRUE(run_until([&] { return node.count_lines({"accepted TCP connection"}) >= starts_; }, limit))
      << node.log();
}

void LoopbackHub::stop(CommandRuntime& runtime) {
  // Taken off the list first, so later runs skip this runtime and the destructor does not shut it
  // down a second time.
  std::erase(running_, &runtime);
  runtime.fx->shutdown_runtime();
}

void LoopbackHub::report_online(CommandRuntime& runtime) {
  for (const Member& member : members_) {
    if (member.runtime.get() == &runtime) harness::report_online(*runtime.fx, member.interface_name);
  }
}

void LoopbackHub::hear(CommandRuntime& listener, CommandRuntime& speaker, std::chrono::seconds limit) {
  report_online(speaker);
  ASSERT_TRUE(run_until([&] { return knows(*listener.fx, speaker.delivery_hex()) && seen(*listener.fx, speaker.delivery_hex()); },
                        limit))
      << node.log();
}

void LoopbackHub::join(CommandRuntime& a, CommandRuntime& b, std::chrono::seconds connect_limit,
                       std::chrono::seconds hear_limit) {
  // A failed ASSERT returns only from the function it stands in, so the wrapper is what keeps
  // hear() from running after a failed start.
  ASSERT_NO_FATAL_FAILURE(start({&a, &b}, connect_limit));
  ASSERT_NO_FATAL_FAILURE(hear(a, b, hear_limit));
}

std::vector<RuntimeFixture*> LoopbackHub::running_fixtures() const {
  std::vector<RuntimeFixture*> fixtures;
  for (CommandRuntime* runtime : running_) fixtures.push_back(runtime->fx.get());
  return fixtures;
}

bool LoopbackHub::run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  if (real_time_) return run_all_in_real_time_until(running_fixtures(), done, limit);
  return run_all_until(running_fixtures(), done, limit);
}

commands::Answer LoopbackHub::invoke(CommandRuntime& runtime, const std::string& name, const nlohmann::json& args,
                                     std::chrono::seconds limit) {
  return call_command(runtime.dispatcher, running_fixtures(), name, args, limit);
}

}  // namespace corvanta::harness
