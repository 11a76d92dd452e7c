// Messenger runtimes beside corvanta-node processes over loopback: two runtimes on their own
// data directories, each a TCP client of one node, reach "ready" with instances of their own,
// one links to the other's delivery destination through the node, and a runtime's shutdown closes
// its connection there. Also the runtime as a process of its own (the runtime node tool).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/delivery/link_delivery_backchannel.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/store.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_client/link_client.hpp"
#include "rns-transport/commands.hpp"
#include "rns-transport/events.hpp"
#include "rns-transport/transport_client.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_data_dir.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace runtime_process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::harness::CommandRuntime;
using corvanta::harness::HubRuntimeOptions;
using corvanta::harness::LoopbackHub;
using corvanta::harness::NodeProcess;
using corvanta::harness::RuntimeFixture;

// Real time for what a child process does, polled: nothing here waits for a period to pass.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

rns::transport::TransportInbox inbox_of(RuntimeFixture& fx) {
  std::shared_lock lock(fx.state().rns.mutex);
  return fx.state().rns.value->inbox;
}

rns::runtime::InstanceMode mode_of(RuntimeFixture& fx) {
  std::shared_lock lock(fx.state().rns.mutex);
  return fx.state().rns.value->mode;
}

// Each instance shared under a name of its own.
HubRuntimeOptions own_instance() { return {.sharing = corvanta::harness::InstanceSharing::OwnName}; }

TEST(RuntimeProcess, TwoRuntimesOnOneNodeRunApartAndAShutdownClosesTheirConnection) {
  LoopbackHub hub({.transport = false});
  CommandRuntime& a_side = hub.add("A", own_instance());
  CommandRuntime& b_side = hub.add("B", own_instance());
  ASSERT_NO_FATAL_FAILURE(hub.start({&a_side, &b_side}));
  RuntimeFixture* a = a_side.fx.get();
  RuntimeFixture* b = b_side.fx.get();
  for (auto* fx : {a, b}) {
    ASSERT_EQ(corvanta::runtime::system_status(fx->state()), "ready");
    ASSERT_TRUE(fx->state().rns.value.has_value());
    EXPECT_EQ(mode_of(*fx), rns::runtime::InstanceMode::Shared) << "neither is the other's client";
  }

  hub.stop(a_side);
  EXPECT_TRUE(hub.node.wait_for_line({"accepted TCP client disconnected"})) << hub.log();
  EXPECT_EQ(hub.node.count_lines({"accepted TCP client disconnected"}), 1u) << "B stays connected";
  hub.stop(b_side);
  EXPECT_TRUE(hub.run_until([&] { return hub.node.count_lines({"accepted TCP client disconnected"}) == 2; }, 30s))
      << hub.log();
}

TEST(RuntimeProcess, ALinkToBsDeliveryDestinationIsIdentifiedAndBsHostedNodeKeepsItsFolder) {
  LoopbackHub hub;
  CommandRuntime& a_side = hub.add("A", own_instance());
  CommandRuntime& b_side = hub.add("B", own_instance());
  const auto& a_identity = a_side.identity;
  const auto& b_identity = b_side.identity;
  RuntimeFixture* a = a_side.fx.get();
  RuntimeFixture* b = b_side.fx.get();
  b->state().propagation_stamp_cost = 0;  // any stamp enters B's hosted node below
  ASSERT_NO_FATAL_FAILURE(hub.start({&a_side, &b_side}));
  ASSERT_EQ(corvanta::runtime::system_status(a->state()), "ready");
  ASSERT_EQ(corvanta::runtime::system_status(b->state()), "ready");

  // A waits for B's announce, links to B's delivery destination and identifies itself.
  const auto a_inbox = inbox_of(*a);
  rns::link_service::LinkClientContext context{rns::transport::TransportClient(a_inbox),
                                               rns::identity::clone_identity(a_identity), a->timers(),
                                               a->timers().clock()};
  rns::link_service::LinkClientQuery query{b_identity.hash(), "lxmf.delivery", "/nothing", {},
                                           std::chrono::seconds(120), 1};
  auto client = a->start(rns::link_service::run_link_client(std::move(context), std::move(query)));
  a->run_ready();
  auto destination = rns::identity::Destination::create(b_identity, "lxmf.delivery");
  auto announce = rns::identity::destination_announce(destination, b_identity, false, std::nullopt,
                                                      b->clock().now_timestamp());
  ASSERT_TRUE(announce);
  ASSERT_TRUE(inbox_of(*b).try_send(rns::transport::cmd::Outbound{{base::Bytes(std::move(*announce)), destination.hash}}));

  // B's manager takes the identification from its link manager and opens a backchannel to A's
  // delivery destination on that link: the identity A proved is the one B now writes back to.
  const auto a_delivery = rns::identity::destination_hash("lxmf.delivery", a_identity.hash());
  ASSERT_TRUE(hub.run_until([&] {
    std::lock_guard lock(b->state().lxmf.mutex);
    const auto& manager = *b->state().lxmf.value;
    return manager.link_delivery && lxmf::backchannel_status(*manager.link_delivery, a_delivery).has_value();
  }, 30s)) << hub.log();

  // The request has no handler at B: the client ends at its deadline and closes its link.
  a->advance(std::chrono::seconds(130));
  ASSERT_TRUE(a->run_until([&] { return client.ready(); }));

  // B's hosted node finds what it stored in its folder again after a restart.
  base::ByteVec message(200);
  std::copy(destination.hash.begin(), destination.hash.end(), message.begin());
  for (size_t i = destination.hash.size(); i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  const auto transient_id = rns::crypto::full_hash(base::ByteSpan(message).first(message.size() - 32));
  {
    auto node = b->state().propagation_node.value;
    ASSERT_NE(node, nullptr);
    std::lock_guard lock(node->mutex);
    ASSERT_EQ(lxmf::store_propagated_message(node->node, message), lxmf::StoreResult::Accepted);
  }
  b->shutdown_runtime();
  b->start_runtime();
  ASSERT_EQ(corvanta::runtime::system_status(b->state()), "ready");
  {
    auto node = b->state().propagation_node.value;
    ASSERT_NE(node, nullptr);
    std::lock_guard lock(node->mutex);
    EXPECT_TRUE(lxmf::contains_propagation_entry(node->node, transient_id));
  }
}

// Every JSON line of the tool's output carries its monotonic stamp, taken between `from` and
// `to` on this machine's monotonic clock and never going back from line to line.
void expect_stamped_within(const std::string& log, std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to) {
  const auto micros = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  int64_t last = micros(from);
  size_t lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Log lines on the merged standard error are no JSON.
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object()) continue;
    ASSERT_TRUE(parsed.contains("mono_us") && parsed["mono_us"].is_number_integer()) << line;
    const int64_t stamp = parsed["mono_us"].get<int64_t>();
    EXPECT_GE(stamp, last) << line;
    last = stamp;
    ++lines;
  }
  EXPECT_LE(last, micros(to));
  EXPECT_GE(lines, 3u) << log;
}

// A runtime node tool on its own data and configuration, waited for until it is ready.
std::unique_ptr<NodeProcess> start_tool(const fs::path& dir, const rns::identity::Identity& identity,
                                        const std::string& config) {
  auto args = corvanta::harness::prepare_runtime_tool_dirs(dir, identity, config);
  EXPECT_TRUE(args) << args.error();
  if (!args) return nullptr;
  auto tool = std::make_unique<NodeProcess>(NodeProcess::Program{TOOL_RUNTIME_NODE_PATH}, std::move(*args));
  EXPECT_TRUE(tool->wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"ready"}})"}))
      << tool->log();
  return tool;
}

std::string delivery_of(const rns::identity::Identity& identity) {
  return base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
}

// The default configuration shares the instance: a second program of the same user on the same
// configuration attaches to the first one's and reaches the network only through it. It builds
// none of its own interfaces, not at its start and not when the user adds one, says so in its
// statistics, and messages go both ways through the first program's connection.
TEST(RuntimeProcess, ASecondProgramOnTheSharedInstanceUsesTheFirstOnesConnectionAlone) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  base::TempDir dir("shared_instance_process_test");
  const std::string to_hub = "\n[interfaces]\n" + corvanta::harness::tcp_client("Hub", port);
  const std::string shared = "[reticulum]\nshare_instance = Yes\ninstance_name = " +
                             corvanta::harness::unique_instance_name() + "\n" + to_hub;
  const auto peer_identity = rns::identity::identity_generate();
  const auto second_identity = rns::identity::identity_generate();
  auto peer = start_tool(dir / "peer", peer_identity, "[reticulum]\nshare_instance = No\n" + to_hub);
  auto first = start_tool(dir / "first", rns::identity::identity_generate(), shared);
  auto second = start_tool(dir / "second", second_identity, shared);
  ASSERT_TRUE(peer && first && second);
  EXPECT_TRUE(first->wait_for_line({"RNS initialized: mode=Shared"})) << first->log();
  EXPECT_TRUE(second->wait_for_line({"existing shared instance detected on "})) << second->log();
  EXPECT_TRUE(second->wait_for_line({"RNS initialized: mode=Client"})) << second->log();
  EXPECT_TRUE(second->wait_for_line({R"("event":"stats_update")", R"("shared_instance_client":true)"}))
      << second->log();
  EXPECT_TRUE(first->wait_for_line({R"("event":"stats_update")", R"("shared_instance_client":false)"}))
      << first->log();

  const auto hub_connections = [&] { return hub.count_lines({"accepted TCP connection"}); };
  ASSERT_TRUE(eventually([&] { return hub_connections() >= 2; })) << hub.log();  // the peer's and the first's

  // The user adds the hub in the second program: the file keeps it, no connection is made.
  const std::string add = R"(command add_tcp_connection {"args":{"host":"127.0.0.1","port":)" +
                          std::to_string(port) + R"(,"name":"Second Hub"}})";
  ASSERT_TRUE(second->write_line(add));
  EXPECT_TRUE(second->wait_for_line({R"("command":"add_tcp_connection")", R"("resolved":true)"})) << second->log();
  EXPECT_TRUE(second->wait_for_line({R"("event":"node_operation_status")", R"("operation":"add_tcp")",
                                     R"x("step":"Config saved (using another program's network connection)")x"}))
      << second->log();
  EXPECT_EQ(hub_connections(), 2u) << hub.log();

  ASSERT_TRUE(second->write_line("send " + delivery_of(peer_identity) + " hello from the second program"));
  EXPECT_TRUE(peer->wait_for_line({R"("event":"lxmf_message")", R"("content":"hello from the second program")"},
                                  150s))
      << peer->log() << "\n--- second ---\n" << second->log() << "\n--- first ---\n" << first->log();
  ASSERT_TRUE(peer->write_line("send " + delivery_of(second_identity) + " hello back"));
  EXPECT_TRUE(second->wait_for_line({R"("event":"lxmf_message")", R"("content":"hello back")"}, 150s))
      << second->log() << "\n--- peer ---\n" << peer->log();
  // The peer is on the second program's Peers view.
  EXPECT_TRUE(second->wait_for_line({R"("event":"peers_updated")", delivery_of(peer_identity)})) << second->log();
  EXPECT_EQ(hub_connections(), 2u) << hub.log();
}

TEST(RuntimeNodeTool, PrintsEventsAsJsonLinesAndStopsOnQuitOrSigterm) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n", corvanta::harness::tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();

  size_t runs = 0;
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "quit");
    base::TempDir dir("runtime_node_test");
    auto made = corvanta::harness::prepare_runtime_data_dir(dir / "data", rns::identity::identity_generate());
    ASSERT_TRUE(made) << made.error();
    fs::create_directories(dir / "config");
    const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" +
                               corvanta::harness::tcp_client("Hub", port);
    ASSERT_TRUE(base::write_private_file(dir / "config" / "config", base::as_span(config)));

    const auto started = std::chrono::steady_clock::now();
    NodeProcess tool(NodeProcess::Program{TOOL_RUNTIME_NODE_PATH},
                     {"--data-dir", (dir / "data").string(), "--config", (dir / "config").string()});
    ASSERT_TRUE(tool.wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"ready"}})"})) << tool.log();
    ++runs;
    ASSERT_TRUE(eventually([&] { return hub.count_lines({"accepted TCP connection"}) == runs; })) << hub.log();

    if (by_signal) {
      tool.signal(SIGTERM);
    } else {
      // The send chain: a text that is no destination is refused, a destination gets its id.
      ASSERT_TRUE(tool.write_line("send not-a-hash hi"));
      EXPECT_TRUE(tool.wait_for_line({R"({"command":"send","id":null,"mono_us":)"})) << tool.log();
      ASSERT_TRUE(tool.write_line("send " + std::string(32, 'a') + " hello through the chain"));
      EXPECT_TRUE(tool.wait_for_line({R"({"command":"send","id":")"})) << tool.log();
      ASSERT_TRUE(tool.write_line("quit"));
    }
    EXPECT_TRUE(tool.wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"stopping"}})"}))
        << tool.log();
    EXPECT_TRUE(tool.wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"stopped"}})"}))
        << tool.log();
    EXPECT_EQ(tool.wait_exit(), 0) << tool.log();
    EXPECT_NO_FATAL_FAILURE(expect_stamped_within(tool.log(), started, std::chrono::steady_clock::now()));
    EXPECT_TRUE(eventually([&] { return hub.count_lines({"accepted TCP client disconnected"}) == runs; }))
        << hub.log();
  }
}

}  // namespace
}  // namespace runtime_process_test
