// Messenger runtimes in the test process beside corvanta-node processes over loopback: two
// runtimes on their own data directories, each a TCP client of one node, reach "ready" with
// instances of their own, and a runtime's shutdown closes its connection at the node.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-identity/identity_file.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace runtime_process_test {
namespace {

namespace fs = std::filesystem;
using corvanta::harness::NodeProcess;
using corvanta::harness::RuntimeFixture;

// A runtime whose identity is a plain key file and whose configuration reaches the node at
// `port`, under an instance name of its own.
std::unique_ptr<RuntimeFixture> runtime_on(uint16_t port, const std::string& name) {
  auto fx = std::make_unique<RuntimeFixture>();
  const fs::path app = fx->data_dir() / ".corvanta";
  fs::create_directories(app / "reticulum");
  const std::string config = "[reticulum]\nshare_instance = Yes\ninstance_name = " +
                             corvanta::harness::unique_instance_name() + "\n\n[interfaces]\n" +
                             corvanta::harness::tcp_client(name, port);
  EXPECT_TRUE(base::write_private_file(app / "reticulum" / "config", base::as_span(config)));
  const auto identity = rns::identity::identity_generate();
  const std::string hash = base::to_hex(identity.hash());
  fs::create_directories(app / "identities" / hash);
  EXPECT_TRUE(rns::identity::save_identity_file(identity, app / "identities" / hash / "identity"));
  fx->activate_identity(hash, base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash())));
  return fx;
}

// Runs both runtimes' loops (each runs only when driven) until `done`, at most 30 s.
bool run_both_until(RuntimeFixture& a, RuntimeFixture& b, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Their timers run on manual time: move it on as well.
    if (!a.run_until(done, std::chrono::milliseconds(5))) a.advance(std::chrono::milliseconds(50));
    if (!b.run_until(done, std::chrono::milliseconds(5))) b.advance(std::chrono::milliseconds(50));
  }
  return true;
}

rns::runtime::InstanceMode mode_of(RuntimeFixture& fx) {
  std::shared_lock lock(fx.state().rns.mutex);
  return fx.state().rns.value->mode;
}

TEST(RuntimeProcess, TwoRuntimesOnOneNodeRunApartAndAShutdownClosesTheirConnection) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n", corvanta::harness::tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();

  auto a = runtime_on(port, "Hub A");
  auto b = runtime_on(port, "Hub B");
  a->start_runtime();
  b->start_runtime();
  for (auto* fx : {a.get(), b.get()}) {
    ASSERT_EQ(corvanta::runtime::system_status(fx->state()), "ready");
    ASSERT_TRUE(fx->state().rns.value.has_value());
    EXPECT_EQ(mode_of(*fx), rns::runtime::InstanceMode::Shared) << "neither is the other's client";
  }
  ASSERT_TRUE(run_both_until(*a, *b, [&] { return hub.count_lines({"accepted TCP connection"}) == 2; }))
      << hub.log();

  a->shutdown_runtime();
  EXPECT_TRUE(hub.wait_for_line({"accepted TCP client disconnected"})) << hub.log();
  EXPECT_EQ(hub.count_lines({"accepted TCP client disconnected"}), 1u) << "B stays connected";
  b->shutdown_runtime();
  EXPECT_TRUE(run_both_until(*a, *b, [&] { return hub.count_lines({"accepted TCP client disconnected"}) == 2; }))
      << hub.log();
}

}  // namespace
}  // namespace runtime_process_test
