// The Local Network commands end to end on a real link. This program lives in a network
// namespace of its own (made in main, before any thread starts, so every thread and child is
// in it); a corvanta-node with an AutoInterface runs in a second one, joined to it by a veth
// pair. The runtime has a real corvanta.db and its per-identity Reticulum configuration on
// disk; its commands arrive as JSON text through the shell's dispatcher; carrier changes are
// made with ip(8) on the veth end. Without root, or where namespaces are refused, it skips.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/sync/oneshot.hpp"
#include "base/sync/shutdown.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/auto_events.hpp"
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"
#include "corvanta-commands/commands/network/network_commands.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-transport/rpc.hpp"
#include "rns-transport/transport_client.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace local_network_netns_test {

// Whether main moved the program into a network namespace of its own, and why not.
bool g_own_namespace = false;
std::string g_why_not = "not tried";

namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::CommandRuntime;
using corvanta::harness::NodeProcess;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace fs = std::filesystem;
namespace rt = rns::transport;

constexpr std::string_view kRuntimeLink = "ln0";
constexpr std::string_view kNodeLink = "ln1";
constexpr std::string_view kRuntimeV4 = "10.214.0.1";

bool run_quietly(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
  return std::system((line + " >/dev/null 2>&1").c_str()) == 0;
}

// The node's namespace and the veth pair into it; deleted with the object.
class NodeNamespace {
 public:
  NodeNamespace() : name_("corvanta-ln-" + std::to_string(::getpid())) {
    created_ = run_quietly({"ip", "netns", "add", name_});
    if (!created_) return;
    const std::string runtime_link(kRuntimeLink), node_link(kNodeLink);
    // No duplicate address detection and no generated addresses: the test's own addresses are
    // usable at once and are the only ones.
    const std::string sysctls =
        "net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.default.addr_gen_mode=1";
    ready_ = run_quietly({"sysctl", "-q", "-w", sysctls}) &&
             run_quietly({"ip", "netns", "exec", name_, "sysctl", "-q", "-w", sysctls}) &&
             run_quietly({"ip", "-n", name_, "link", "set", "lo", "up"}) &&
             run_quietly({"ip", "link", "add", runtime_link, "type", "veth", "peer", "name", node_link, "netns", name_}) &&
             run_quietly({"ip", "addr", "add", "fe80::a0/64", "dev", runtime_link, "nodad"}) &&
             run_quietly({"ip", "addr", "add", std::string(kRuntimeV4) + "/24", "dev", runtime_link}) &&
             run_quietly({"ip", "-n", name_, "addr", "add", "fe80::b0/64", "dev", node_link, "nodad"}) &&
             run_quietly({"ip", "link", "set", runtime_link, "up"}) &&
             run_quietly({"ip", "-n", name_, "link", "set", node_link, "up"});
  }
  ~NodeNamespace() {
    if (created_) run_quietly({"ip", "netns", "delete", name_});
  }
  NodeNamespace(const NodeNamespace&) = delete;
  NodeNamespace& operator=(const NodeNamespace&) = delete;

  bool ready() const { return ready_; }
  std::vector<std::string> launcher() const {
    return {"ip", "netns", "exec", name_, "env", "SPDLOG_LEVEL=info,rns_interface::auto=debug"};
  }
  bool set_runtime_link(bool up) const {
    return run_quietly({"ip", "link", "set", std::string(kRuntimeLink), up ? "up" : "down"});
  }
  // Link-local addresses go with the link: the test's own comes back by hand.
  bool restore_runtime_address() const {
    return run_quietly({"ip", "addr", "add", "fe80::a0/64", "dev", std::string(kRuntimeLink), "nodad"});
  }

 private:
  std::string name_;
  bool created_ = false;
  bool ready_ = false;
};

std::vector<corvanta::commands::CommandWrapper> ln_commands() {
  auto out = corvanta::commands::interface_commands();
  for (auto& wrapper : corvanta::commands::network_commands()) out.push_back(std::move(wrapper));
  return out;
}

std::string ln_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The "node_operation_status" steps of `operation`, in order.
std::vector<std::string> ln_steps(CommandRuntime& r, const std::string& operation) {
  std::vector<std::string> steps;
  for (const auto& e : r.fx->emitter().named("node_operation_status"))
    if (e.payload["operation"] == operation) steps.push_back(e.payload["step"]);
  return steps;
}

size_t ln_finished(CommandRuntime& r, const std::string& operation) {
  size_t n = 0;
  for (const auto& e : r.fx->emitter().named("node_operation_status"))
    if (e.payload["operation"] == operation && e.payload["done"] == true) ++n;
  return n;
}

// The "ok" values of the runtime link's "auto_carrier_state" reports, in order.
std::vector<bool> ln_carrier_reports(CommandRuntime& r) {
  std::vector<bool> out;
  for (const auto& e : r.fx->emitter().named("auto_carrier_state")) {
    EXPECT_EQ(e.payload["platform"], "linux") << e.payload.dump();
    if (e.payload["nic"] == kRuntimeLink) out.push_back(e.payload["ok"].get<bool>());
  }
  return out;
}

asio::awaitable<std::vector<std::string>> ln_query_interfaces(rt::TransportInbox inbox) {
  std::vector<std::string> names;
  auto [reply_tx, reply_rx] = base::oneshot<rt::RpcResponse>();
  rt::TransportCommand command = rt::cmd::Rpc{rt::request::GetInterfaceStats{}, std::move(reply_tx)};
  auto sent = co_await inbox.send(std::move(command));
  if (!sent) co_return names;
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return names;
  if (const auto* stats = std::get_if<rt::response::InterfaceStats>(&*answer))
    for (const auto& row : stats->rows) names.push_back(row.name);
  co_return names;
}

// How many of the transport's interfaces carry the name `name` or belong to it (its peers).
size_t ln_registered(CommandRuntime& r, const std::string& name) {
  auto inbox = corvanta::runtime::running_transport_inbox(r.fx->state());
  if (!inbox) return 0;
  size_t n = 0;
  for (const auto& registered : r.fx->run(ln_query_interfaces(*inbox)))
    if (registered == name || registered.starts_with(name + "/") || registered.starts_with(name + " ")) ++n;
  return n;
}

TEST(LocalNetworkNamespace, EnablePauseResumeDisableAndRestartOnARealLink) {
  if (!g_own_namespace) GTEST_SKIP() << g_why_not;
  const NodeNamespace ns;
  ASSERT_TRUE(ns.ready()) << "could not set up the node's network namespace and veth pair with ip(8)";

  NodeProcess node("  share_instance = No\n",
                   "  [[Link]]\n    type = AutoInterface\n    group_id = corvanta-test\n    devices = " +
                       std::string(kNodeLink) + "\n",
                   {"--announce", "corvanta.test.node"}, ns.launcher());
  ASSERT_TRUE(node.wait_for_line({"Reticulum instance started"})) << node.log();
  const auto announced = node.wait_for_line({"test destination announced"});
  ASSERT_TRUE(announced) << node.log();
  const std::string node_dest = corvanta::harness::field_of(*announced, "dest");

  CommandRuntime r("", ln_commands());
  r.fx->start_runtime();
  const base::ShutdownSignal relay_stop;
  auto relay = r.fx->start(corvanta::commands::relay_auto_interface_events_until(r.fx->state_ptr(), relay_stop));
  const std::vector<RuntimeFixture*> all{r.fx.get()};
  const auto run_until = [&](const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    return corvanta::harness::run_all_until(all, done, limit);
  };
  const auto invoke = [&](const std::string& name, const json& args) {
    const Answer answer = corvanta::harness::call_command(r.dispatcher, all, name, args, 60s);
    EXPECT_TRUE(answer.resolved) << name << ": " << answer.json;
    return answer.json.empty() ? json() : json::parse(answer.json);
  };
  const auto step_after = [&](const std::string& operation, size_t before) {
    EXPECT_TRUE(run_until([&] { return ln_finished(r, operation) > before; })) << operation;
    const auto steps = ln_steps(r, operation);
    return steps.empty() ? std::string() : steps.back();
  };
  // The node's announce reaches the runtime over the link: a path request from the runtime is
  // answered with it.
  const auto hears_node = [&] {
    for (int attempt = 0; attempt < 12; ++attempt) {
      (void)invoke("request_path", {{"hash", node_dest}});
      json path;
      if (run_until(
              [&] {
                path = invoke("api_path_query", {{"destHash", node_dest}});
                return path.value("has_path", false);
              },
              5s))
        return path.value("interface", "").starts_with("Local Network");
    }
    return false;
  };
  const fs::path config = corvanta::runtime::rns_config_dir(r.fx->state()) / "config";

  // Enabled on the veth end with the node's group: the node is heard over it.
  EXPECT_EQ(invoke("enable_auto_interface",
                   {{"options", {{"devices", {std::string(kRuntimeLink)}}, {"group_id", "corvanta-test"}}}}),
            (json{{"queued", true}}));
  EXPECT_EQ(step_after("enable_auto", 0), "Local Network enabled");
  EXPECT_GE(ln_registered(r, "Local Network"), 1u);
  EXPECT_TRUE(hears_node()) << node.log();
  EXPECT_TRUE(node.wait_for_line({"auto: peer discovered/refreshed", "peer=fe80::a0"})) << node.log();

  // The adapters of this namespace, in byte order of their names.
  const json adapters = invoke("api_list_network_interfaces", json::object())["interfaces"];
  ASSERT_EQ(adapters.size(), 2u) << adapters.dump();
  EXPECT_EQ(adapters[0]["name"], kRuntimeLink);
  EXPECT_EQ(adapters[0]["addr_v4"], kRuntimeV4);
  EXPECT_EQ(adapters[0]["addr_v6_link_local"], "fe80::a0");
  EXPECT_EQ(adapters[0]["is_loopback"], false);
  EXPECT_EQ(adapters[1]["name"], "lo");
  EXPECT_EQ(adapters[1]["addr_v4"], "127.0.0.1");
  EXPECT_EQ(adapters[1]["is_loopback"], true);

  // The link goes down and comes back (with its address, which the kernel drops on the way
  // down): the NIC leaves silently, and on its return its carrier is reported lost until its
  // own beacons are heard again, then ok.
  ASSERT_TRUE(run_until([&] { return !ln_carrier_reports(r).empty(); })) << "no first carrier report";
  EXPECT_EQ(ln_carrier_reports(r).back(), true);
  const size_t before_down = ln_carrier_reports(r).size();
  ASSERT_TRUE(ns.set_runtime_link(false));
  // Two watcher passes of the runtime's time see the NIC gone.
  const auto down_at = r.fx->clock().now_mono();
  EXPECT_TRUE(run_until([&] { return r.fx->clock().now_mono() - down_at > 10s; }));
  ASSERT_TRUE(ns.set_runtime_link(true));
  ASSERT_TRUE(ns.restore_runtime_address());
  EXPECT_TRUE(run_until([&] {
    const auto reports = ln_carrier_reports(r);
    return reports.size() > before_down + 1 && reports.back();
  }, 90s)) << "carrier loss and return not reported";
  const auto reports = ln_carrier_reports(r);
  EXPECT_EQ(std::vector<bool>(reports.begin() + static_cast<std::ptrdiff_t>(before_down), reports.end()),
            (std::vector<bool>{false, true}));

  // Paused: out of the transport, "enabled = false" in the file, and so after a restart.
  EXPECT_EQ(invoke("pause_interface", {{"args", {{"name", "Local Network"}}}}), (json{{"queued", true}}));
  EXPECT_EQ(step_after("pause_interface", 0), "Interface paused");
  EXPECT_EQ(ln_steps(r, "pause_interface"), (std::vector<std::string>{"Pausing interface...", "Interface paused"}));
  EXPECT_EQ(ln_registered(r, "Local Network"), 0u);
  EXPECT_EQ(invoke("api_path_query", {{"destHash", node_dest}}).value("has_path", true), false)
      << "paths out of a paused interface go with it";
  EXPECT_NE(ln_file_text(config).find("    enabled = false\n"), std::string::npos) << ln_file_text(config);
  const std::string paused_file = ln_file_text(config);
  r.fx->shutdown_runtime();
  r.fx->start_runtime();
  EXPECT_EQ(ln_registered(r, "Local Network"), 0u) << "a paused section stays down after a restart";
  EXPECT_EQ(ln_file_text(config), paused_file);

  // Resumed: back in the transport, and the node is heard again.
  EXPECT_EQ(invoke("resume_interface", {{"args", {{"name", "Local Network"}}}}), (json{{"queued", true}}));
  const std::string resumed = step_after("resume_interface", 0);
  EXPECT_TRUE(std::regex_match(resumed, std::regex("Local Network interface active \\(#[0-9]+\\)"))) << resumed;
  EXPECT_GE(ln_registered(r, "Local Network"), 1u);
  EXPECT_TRUE(hears_node()) << node.log();

  // A second Local Network on other ports, then a disable without a name: both go, from the
  // file and from the transport, and a restart starts neither.
  EXPECT_EQ(invoke("enable_auto_interface",
                   {{"name", "Second"},
                    {"options",
                     {{"devices", {std::string(kRuntimeLink)}},
                      {"group_id", "corvanta-second"},
                      {"discovery_port", 29816},
                      {"data_port", 42771}}}}),
            (json{{"queued", true}}));
  EXPECT_EQ(step_after("enable_auto", 1), "Local Network enabled");
  EXPECT_GE(ln_registered(r, "Second"), 1u);
  EXPECT_EQ(invoke("disable_auto_interface", json::object()), (json{{"queued", true}}));
  EXPECT_EQ(step_after("disable_auto", 0), "Local Network disabled");
  EXPECT_EQ(ln_registered(r, "Local Network"), 0u);
  EXPECT_EQ(ln_registered(r, "Second"), 0u);
  EXPECT_EQ(ln_file_text(config).find("AutoInterface"), std::string::npos) << ln_file_text(config);
  r.fx->shutdown_runtime();
  r.fx->start_runtime();
  EXPECT_EQ(ln_registered(r, "Local Network") + ln_registered(r, "Second"), 0u);

  relay_stop.trigger();
  EXPECT_TRUE(run_until([&] { return relay.ready(); }));
  r.fx->shutdown_runtime();
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait_exit(), 0) << node.log();
}

}  // namespace
}  // namespace local_network_netns_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Before any thread: the namespace belongs to the thread that makes it and to what it starts.
  using local_network_netns_test::g_own_namespace;
  using local_network_netns_test::g_why_not;
  if (::geteuid() != 0) {
    g_why_not = "creating network namespaces needs root";
  } else if (::unshare(CLONE_NEWNET) != 0) {
    g_why_not = "this machine refuses a network namespace of our own";
  } else {
    g_own_namespace = std::system("ip link set lo up >/dev/null 2>&1") == 0;
    if (!g_own_namespace) g_why_not = "could not bring up lo in our network namespace";
  }
  return RUN_ALL_TESTS();
}
