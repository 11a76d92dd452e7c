/*
 * Lets a messenger runtime run against a node of an in-process test network. NodeRuntime writes a
 * configuration and an identity file into its fixture's data directory, then installs a starter
 * that gives the runtime a channel whose far end is relayed into the node's inbox. start() and
 * shutdown() spawn the runtime's coroutines on the network's executor and turn the loop through
 * drive_network() until a shared flag reports the end. Network and node are held by reference, so
 * both must outlive the NodeRuntime.
 */
#include "tests/harness/runtime_on_node.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/file.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/shutdown.hpp"
#include "corvanta-runtime/start/runtime.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity_file.hpp"
#include "rns-runtime/config/discovery_settings.hpp"
#include "rns-runtime/reticulum.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::harness {
namespace {

namespace fs = std::filesystem;

// Carries the runtime's commands to the node's actor. Interface removals stay behind: the
// harness owns the node's interfaces, and a runtime that stops must not take them along.
asio::awaitable<void> relay_to_node(base::Receiver<rns::transport::TransportCommand> from,
                                    base::Sender<rns::transport::TransportCommand> to) {
  std::vector<rns::transport::TransportCommand> batch;
  // A batch holds at most 64 commands; a receive that yields none ends the relay.
  while (co_await from.recv_many(batch, 64) > 0) {
    for (auto& command : batch) {
      if (std::holds_alternative<rns::transport::cmd::DeregisterInterface>(command)) continue;
      auto sent = co_await to.send(std::move(command));
      // Once a send fails the relay ends, and its receiver and the rest of the batch go with it.
      if (!sent) co_return;
    }
    batch.clear();
  }
}

}  // namespace

runtime::InstanceStarter instance_starter_on(rns::harness::Node& node) {
  // The closure keeps a reference and asks for node.inbox() at each start, so the node must
  // outlive the starter.
  return [&node](rns::runtime::InstanceEnvironment env, fs::path config_dir, base::ShutdownSignal shutdown,
                 rns::runtime::SharedFlag foreground) -> asio::awaitable<runtime::InstanceStartResult> {
    auto [tx, rx] = base::channel<rns::transport::TransportCommand>(1024);
    base::spawn(env.executor, relay_to_node(std::move(rx), node.inbox()), "runtime to harness node");
    // The instance's inbox is the sending end of the relay's channel. Of the registry channel only
    // the sending half is kept; the other half ends with the expression, so nothing here reads
    // what is registered through it.
    rns::runtime::ReticulumInstance instance{
        .config_dir = std::move(config_dir),
        .inbox = std::move(tx),
        .registry = base::channel<rns::iface::InterfaceHandle>(1).first,
        .interface_tables = std::make_shared<rns::runtime::InterfaceTables>(),
        .app_foreground = std::move(foreground),
        .shutdown = std::move(shutdown),
        .discovery = rns::runtime::new_interface_discovery_state(),
    };
    co_return std::move(instance);
  };
}

bool drive_network(rns::harness::TestNetwork& net, const std::function<bool()>& done, base::MonoDuration limit) {
  // `done` is asked once per look: a test may take what it waits for inside it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A look that fails moves the manual clock on by 20 ms, so a timer of one second needs 50
  // rounds. The limit is compared with the real clock after the look, so even a limit of zero gets
  // one.
  while (!net.run_until(done, std::chrono::milliseconds(2))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    net.timers().advance(std::chrono::milliseconds(20));
  }
  return true;
}

NodeRuntime::NodeRuntime(rns::harness::TestNetwork& net, rns::harness::Node& node, NodeRuntimeOptions options)
    : net_(net),
      identity_(rns::identity::identity_generate()),
      identity_hash_(identity_.hash()),
      delivery_hash_(rns::identity::destination_hash("lxmf.delivery", identity_.hash())) {
  // The fixture has to exist first: the files written below go into its data directory.
  fx_ = std::make_unique<RuntimeFixture>(RuntimeFixtureOptions{
      .settings = std::move(options.settings), .executor = net.executor(), .timers = &net.timers()});
  const fs::path app = fx_->data_dir() / ".corvanta";
  const fs::path folder = app / "identities" / identity_hex();
  fs::create_directories(app / "reticulum");
  const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n";
  if (!base::write_private_file(app / "reticulum" / "config", base::as_span(config)))
    throw std::runtime_error("NodeRuntime: configuration not written");
  fs::create_directories(folder);
  if (!rns::identity::save_identity_file(identity_, folder / "identity"))
    throw std::runtime_error("NodeRuntime: identity not written");
  fx_->activate_identity(identity_hex(), delivery_hex());
  // Must be in place before start(), since start_runtime() would otherwise not get the node as its
  // instance.
  fx_->set_instance_starter(instance_starter_on(node));
}

NodeRuntime::~NodeRuntime() {
  if (started_) {
    try {
      shutdown();
    } catch (...) {
      // A failing shutdown has failed the test already.
    }
  }
  // Tasks of this runtime still suspended on the network's loop would post to the fixture's
  // blocking pool after it is gone: let them see the shutdown and end first.
  (void)drive_network(net_, [&] { return fx_->state_ptr().use_count() == 1; }, std::chrono::seconds(3));
}

std::string NodeRuntime::identity_hex() const { return base::to_hex(identity_hash_); }
std::string NodeRuntime::delivery_hex() const { return base::to_hex(delivery_hash_); }

void NodeRuntime::start() {
  {
    // A signal triggered by an earlier shutdown would stop the new run at once, so it is replaced.
    // The inner scope releases the lock before the loop runs tasks that may want it.
    std::unique_lock lock(state().shutdown.mutex);
    if (state().shutdown.value.is_triggered()) state().shutdown.value = base::ShutdownSignal();
  }
  // Shared with the task: if the wait below times out and throws, the task may still set the flag
  // after this frame is gone.
  auto done = std::make_shared<bool>(false);
  base::spawn(net_.executor(), [state = fx_->state_ptr(), data_dir = fx_->data_dir(), done]() -> asio::awaitable<void> {
    co_await runtime::start_runtime(data_dir, state);
    *done = true;
  }, "node runtime start");
  if (!drive_network(net_, [&] { return *done; })) throw std::runtime_error("NodeRuntime: start did not end");
  // Set only after the start has ended, so the destructor does not shut down a runtime whose start
  // threw.
  started_ = true;
}

void NodeRuntime::shutdown() {
  // Cleared before the work, so that the destructor does not repeat a shutdown that threw.
  started_ = false;
  auto done = std::make_shared<bool>(false);
  base::spawn(net_.executor(), [state = fx_->state_ptr(), done]() -> asio::awaitable<void> {
    co_await runtime::shutdown_runtime(state);
    *done = true;
  }, "node runtime shutdown");
  if (!drive_network(net_, [&] { return *done; })) throw std::runtime_error("NodeRuntime: shutdown did not end");
}

}  // namespace corvanta::harness
