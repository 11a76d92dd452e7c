#include "corvanta-commands/commands/interfaces/lifecycle.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvanta-commands/commands/interfaces/ble_rnode.hpp"
#include "corvanta-commands/commands/interfaces/command_testing.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::commands {
namespace {

using interfaces_testing::InterfaceCommandTest;
using interfaces_testing::section_value;
using nlohmann::json;

// Every kind once.
const std::string kLifecycleBase =
    "[reticulum]\n  share_instance = No\n\n[interfaces]\n"
    "  [[Host]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n    listen_port = 4001\n"
    "  [[N]]\n    type = TCPClientInterface\n    target_host = 10.0.0.1\n    target_port = 4242\n"
    "  [[Radio]]\n    type = RNodeInterface\n    port = ble://AA:BB:CC:DD:EE:FF\n"
    "  [[Lan]]\n    type = AutoInterface\n    data_port = 5000\n"
    "  [[Far]]\n    type = AutoInterface\n    discovery_scope = galaxy\n    enabled = false\n"
    "  [[Spine]]\n    type = BackboneInterface\n    target_host = 10.0.0.2\n    target_port = 4243\n"
    "  [[Home]]\n    type = BackboneInterface\n    listen_on = 127.0.0.1\n    listen_port = 4002\n";

class LifecycleCommands : public InterfaceCommandTest {
 protected:
  LifecycleCommands() { write_config(kLifecycleBase); }

  // The enabled value of the subsection of `type` named `name` ("" when it has none).
  std::string enabled_of(const std::string& name, const std::string& type) {
    const auto text = config().value();
    const std::string header = "  [[" + name + "]]\n    type = " + type + "\n";
    const auto at = text.find(header);
    if (at == std::string::npos) return "missing";
    const auto end = text.find("  [[", at + header.size());
    const auto body = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const auto key = body.find("enabled = ");
    if (key == std::string::npos) return "";
    return body.substr(key + 10, body.find('\n', key) - key - 10);
  }
};

// A TCP connection and a TCP server both named N: the hint picks which one the command acts on.
TEST_F(LifecycleCommands, TheHintPicksAmongKindsOfTheSameName) {
  write_config("[interfaces]\n"
               "  [[N]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n    listen_port = 4001\n"
               "  [[N]]\n    type = TCPClientInterface\n    target_host = 10.0.0.1\n    target_port = 4242\n");
  struct Case {
    std::optional<std::string> hint;
    std::string group;
  };
  for (const auto& c : {Case{std::nullopt, "tcp_client"}, Case{"tcp_server", "tcp_server"}, Case{"host", "tcp_server"},
                        Case{"tcp", "tcp_client"}, Case{"lora", "tcp_client"}, Case{"rnode", "tcp_client"}}) {
    SCOPED_TRACE(c.hint.value_or("no hint"));
    const auto found = find_interface_any_group(dir(), c.hint, "N");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, c.group);
    const auto plan = resume_plan_of(found->first, found->second);
    ASSERT_TRUE(plan);
    EXPECT_EQ(std::get<InterfaceSpec>(*plan).index(), c.group == "tcp_client" ? 1u : 2u);
  }
  // A file holding one name twice is one the editors will not write: the pause refuses it whole.
  const auto before = config();
  const auto answer = call("pause_interface", {{"args", {{"name", "N"}, {"iface_type", "host"}}}});
  ASSERT_FALSE(answer.resolved);
  EXPECT_EQ(json::parse(answer.json), (json{{"code", "internal_error"}, {"message", "Config write error"}}));
  EXPECT_EQ(config(), before);
}

TEST_F(LifecycleCommands, PauseFindsTheInterfaceAndWritesEnabledFalse) {
  struct Case {
    json args;
    std::string name;
    std::string type;  // the kind paused
  };
  const std::vector<Case> cases = {
      {{{"name", "N"}}, "N", "TCPClientInterface"},
      {{{"name", "Host"}, {"iface_type", "host"}}, "Host", "TCPServerInterface"},
      {{{"name", "N"}, {"iface_type", "  "}}, "N", "TCPClientInterface"},
      {json::array({"Host", "tcp"}), "Host", "TCPServerInterface"},
      {json::array({" Lan "}), "Lan", "AutoInterface"},
      {{{"name", "Spine"}, {"iface_type", nullptr}}, "Spine", "BackboneInterface"},
      {{{"name", "Far"}}, "Far", "AutoInterface"},  // already paused: written again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    write_config(kLifecycleBase);
    fx_.emitter().clear();
    const auto answer = call("pause_interface", {{"args", c.args}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}}));
    EXPECT_EQ(enabled_of(c.name, c.type), "false") << *config();
    final_step("pause_interface");
    const auto reported = steps("pause_interface");
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0]["step"], "Pausing interface...");
    EXPECT_EQ(reported[1]["step"], "Interface paused");
  }
}

TEST_F(LifecycleCommands, RefusalsAnswerWithoutAStepAndLeaveTheFile) {
  struct Case {
    std::string command;
    std::string args;  // the text of "args"
    std::string outcome;  // "code:message", or "frame"
  };
  const std::vector<Case> cases = {
      {"pause_interface", R"({"name": "  "})", "bad_request:Interface name required"},
      {"resume_interface", R"({"name": ""})", "bad_request:Interface name required"},
      {"pause_interface", R"({"name": "Nobody"})", "bad_request:Interface not found"},
      {"resume_interface", R"(["Nobody", "tcp"])", "bad_request:Interface not found"},
      {"resume_interface", R"({"name": "Far"})", "bad_request:Unsupported interface"},
      {"pause_interface", R"([])", "frame"},
      {"resume_interface", R"(["N", "tcp", "extra"])", "frame"},
      {"resume_interface", R"(["N", 5])", "frame"},
      {"pause_interface", R"({"name": 5})", "frame"},
      {"pause_interface", R"({"iface_type": "tcp"})", "frame"},
      {"pause_interface", R"({"name": "N", "name": "Lan"})", "frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    fx_.emitter().clear();
    const auto answer = call_text(c.command, R"({"args": )" + c.args + "}");
    ASSERT_FALSE(answer.resolved) << answer.json;
    if (c.outcome == "frame") {
      EXPECT_TRUE(json::parse(answer.json).is_string()) << answer.json;
    } else {
      const auto colon = c.outcome.find(':');
      EXPECT_EQ(json::parse(answer.json),
                (json{{"code", c.outcome.substr(0, colon)}, {"message", c.outcome.substr(colon + 1)}}));
    }
    EXPECT_EQ(config(), kLifecycleBase);
    EXPECT_TRUE(fx_.emitter().named("node_operation_status").empty());
  }
}

TEST_F(LifecycleCommands, ResumeWithoutANodeWritesEnabledAndSaysSo) {
  ASSERT_TRUE(call("pause_interface", {{"args", {{"name", "Home"}}}}).resolved);
  final_step("pause_interface");
  EXPECT_EQ(enabled_of("Home", "BackboneInterface"), "false");
  const auto answer = call("resume_interface", {{"args", {{"name", "Home"}, {"iface_type", "host"}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}}));
  EXPECT_EQ(enabled_of("Home", "BackboneInterface"), "true");
  const auto last = final_step("resume_interface");
  EXPECT_EQ(last["step"], "Config saved (RNS not running)");
  EXPECT_TRUE(last["error"].is_null());
  EXPECT_EQ(steps("resume_interface").front()["step"], "Resuming interface...");
}

TEST_F(LifecycleCommands, ResumePlansFollowTheEntryKind) {
  const auto lan = resume_plan_of("auto", json{{"name", "Lan"}, {"data_port", "5000"}, {"devices", " a , ,b "}});
  ASSERT_TRUE(lan);
  const auto& config = std::get<rns::iface::AutoInterfaceConfig>(*lan);
  EXPECT_EQ(config.discovery_port, 29716);
  EXPECT_EQ(config.data_port, 5000);
  EXPECT_EQ(config.devices, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<rns::iface::AutoInterfaceConfig>(*resume_plan_of("auto", json::object())).name, "Local Network");
  EXPECT_FALSE(resume_plan_of("auto", json{{"name", "X"}, {"multicast_address_type", "odd"}}));
  EXPECT_FALSE(resume_plan_of("tcp_client", json{{"name", "X"}, {"target_host", "h"}}));
  const auto server = resume_plan_of("tcp_server", json{{"name", "S"}});
  ASSERT_TRUE(server);
  EXPECT_EQ(std::get<TcpServerSpec>(std::get<InterfaceSpec>(*server)).port, 4242);
  EXPECT_EQ(plan_name(*server), "S");
}

// Two public hubs under transport mode "on": a paused connection to the second cannot come
// back while the first is enabled; one paused as "interface_enabled = false" does not count.
TEST_F(LifecycleCommands, ResumingASecondPublicHubUnderTransportIsRefused) {
  const auto hubs = runtime::public_hubs();
  ASSERT_GE(hubs.size(), 3u);
  ASSERT_NE(hubs[0].label, hubs[2].label);
  const auto client = [](const std::string& name, const runtime::PublicHub& hub, const std::string& extra) {
    return "  [[" + name + "]]\n    type = TCPClientInterface\n    target_host = " + std::string(hub.host) +
           "\n    target_port = " + std::to_string(hub.port) + "\n" + extra;
  };
  ASSERT_TRUE(db::set_setting(*fx_.state().db, "transport_mode", "on"));
  struct Case {
    std::string what;
    std::string first_state;
    bool refused;
  };
  for (const auto& c : {Case{"first enabled", "", true},
                        Case{"first paused", "    enabled = false\n", false},
                        Case{"first paused by its other key", "    interface_enabled = false\n", false}}) {
    SCOPED_TRACE(c.what);
    const std::string text = "[reticulum]\n  enable_transport = Yes\n\n[interfaces]\n" +
                             client("First", hubs[0], c.first_state) + client("Second", hubs[2], "    enabled = false\n");
    write_config(text);
    const auto answer = call("resume_interface", {{"args", {{"name", "Second"}}}});
    if (c.refused) {
      ASSERT_FALSE(answer.resolved);
      EXPECT_EQ(json::parse(answer.json),
                (json{{"code", "conflict"}, {"message", "Disable Transport Mode before connecting to more than 1 public server."}}));
      EXPECT_EQ(config(), text) << "the connection stays paused";
    } else {
      ASSERT_TRUE(answer.resolved) << answer.json;
      EXPECT_EQ(section_value(config().value(), "Second", "enabled"), "true");
      final_step("resume_interface");
    }
  }
}

TEST_F(LifecycleCommands, AResumeWhoseStartFailsIsPausedAgain) {
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = busy.local_endpoint().port();
  const auto config_dir = dir();
  testing::FakeTransport transport(fx_.state());
  transport.end();  // nothing live to stop
  {
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value->config_dir = config_dir;
    fx_.state().rns.value->next_interface_id = rns::iface::new_interface_id_counter();
  }
  write_config("[interfaces]\n  [[Busy]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n    listen_port = " +
               std::to_string(port) + "\n    enabled = false\n");
  ASSERT_TRUE(call("resume_interface", {{"args", {{"name", "Busy"}}}}).resolved);
  const auto last = final_step("resume_interface");
  EXPECT_EQ(last["step"], "Resume failed");
  EXPECT_NE(last["error"].get<std::string>().find("TCP server spawn failed: "), std::string::npos) << last;
  EXPECT_EQ(section_value(config().value(), "Busy", "enabled"), "false");
}

TEST_F(LifecycleCommands, PausingABluetoothRadioStopsItThroughTheBluetoothSide) {
  const auto config_dir = dir();
  testing::FakeTransport transport(fx_.state());
  {
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value->config_dir = config_dir;
  }
  std::vector<uint64_t> stopped;
  BleRNodeDriver driver = ble_rnode_driver();
  driver.stop = [&](std::shared_ptr<runtime::RuntimeState>, uint64_t id) -> asio::awaitable<void> {
    stopped.push_back(id);
    co_return;
  };
  const BleRNodeDriver previous = set_ble_rnode_driver(driver);
  ASSERT_TRUE(call("pause_interface", {{"args", {{"name", "Radio"}, {"iface_type", "rnode"}}}}).resolved);
  fx_.drive_until([&] {
    transport.serve([](const rns::transport::RpcRequest&) -> std::optional<rns::transport::RpcResponse> {
      rns::transport::InterfaceStatRpcEntry row;
      row.id = 5;
      row.name = "Radio";
      return rns::transport::response::InterfaceStats{{row}};
    });
    const auto reported = steps("pause_interface");
    return !reported.empty() && reported.back()["done"] == true;
  });
  set_ble_rnode_driver(previous);
  EXPECT_EQ(stopped, std::vector<uint64_t>{5});
  bool deregistered = false;
  for (const auto& command : transport.others)
    if (const auto* gone = std::get_if<rns::transport::cmd::DeregisterInterface>(&command))
      deregistered = deregistered || gone->interface_id == 5;
  EXPECT_TRUE(deregistered);
  EXPECT_EQ(enabled_of("Radio", "RNodeInterface"), "false");
}

}  // namespace
}  // namespace corvanta::commands
