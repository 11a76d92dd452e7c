// The TCP connection commands end to end: runtimes A and B, each on its own data directory and
// corvanta.db, start with no connection to a corvanta-node on loopback; their commands, called
// by name through their dispatchers, connect them to it while they run. Each identity's
// Reticulum configuration is read from disk after every command.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-runtime/config/config.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace interface_commands_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::CommandRuntime;
using corvanta::harness::NodeProcess;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the TCP connection commands against a live node and checks the results in three places: the
// status events a runtime emits, the node's log and the configuration file on disk. A command's
// answer says only that the change is queued, so the test waits for the closing status event
// before it looks further. The single test goes through add, message, restart and removal in that
// order, and each stage needs the state the one before it left behind. The command set joins the
// interface commands with the sending ones, since the connection is proved by a message that
// crosses it.
std::vector<corvanta::commands::CommandWrapper> commands() {
  auto out = corvanta::commands::interface_commands();
  for (auto& wrapper : corvanta::commands::send_commands()) out.push_back(std::move(wrapper));
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path config_dir(CommandRuntime& r) { return corvanta::runtime::rns_config_dir(r.fx->state()); }

// The last "node_operation_status" step of `operation` that ended its change; "" before one.
std::string final_step(CommandRuntime& r, const std::string& operation) {
  // Later matches overwrite earlier ones, so a second run of the same operation would replace the
  // result of the first; steps still under way are passed over.
  std::string last;
  for (const auto& e : r.fx->emitter().named("node_operation_status"))
    if (e.payload["operation"] == operation && e.payload["done"] == true) last = e.payload["step"];
  return last;
}

// An empty text stands for a message not stored yet, which suits polling because the test sends
// text that is not empty.
std::string inbound_content(RuntimeFixture& fx, const std::string& id) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT content FROM messages WHERE id = ?1 AND direction = 'inbound'");
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

// A missing row and a NULL count both give 0, so a result of 1 also proves that the row exists.
int64_t history_uses(RuntimeFixture& fx, uint16_t port) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT times_used FROM connection_history WHERE host = '127.0.0.1' AND port = ?1");
  stmt->bind(1, static_cast<int64_t>(port));
  if (!stmt->step().value_or(false)) return 0;
  return stmt->column_int(0).value_or(0);
}

TEST(InterfaceCommandsEndToEnd, ConnectionsAddedWhileRunningCarryAMessageSurviveARestartAndGo) {
  const uint16_t port = corvanta::harness::free_port();
  // With transport enabled the node passes traffic on between its two clients, which have no
  // direct connection to each other.
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", port));
  CommandRuntime a("", commands()), b("", commands());
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  a.fx->start_runtime();
  b.fx->start_runtime();
  const std::vector<RuntimeFixture*> all{a.fx.get(), b.fx.get()};
  const auto run_until = [&](const std::function<bool()>& done) {
    return corvanta::harness::run_all_until(all, done, 90s);
  };
  const auto invoke = [&](CommandRuntime& r, const std::string& name, const json& args) {
    return corvanta::harness::call_command(r.dispatcher, all, name, args, 60s);
  };

  // The text from before the first command is the base for the exact comparisons: the add must
  // append to it and leave a copy of it in config.backup.
  const fs::path dir_a = config_dir(a);
  const std::string old_a = file_text(dir_a / "config");
  const std::string name = "127.0.0.1:" + std::to_string(port);
  for (CommandRuntime* r : {&a, &b}) {
    const Answer answer = invoke(*r, "add_tcp_connection", {{"args", {{"host", "127.0.0.1"}, {"port", port}}}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}, {"iface_name", name}}));
    ASSERT_TRUE(run_until([&] { return !final_step(*r, "add_tcp").empty(); }));
    EXPECT_EQ(final_step(*r, "add_tcp"), "Connection added");
  }
  // A and B open one connection each, hence two lines. The count runs on over the whole log, which
  // is why the restart below waits for a third.
  ASSERT_TRUE(run_until([&] { return hub.count_lines_now({"accepted TCP connection"}) >= 2; })) << hub.log();
  const std::string section = "\n  [[" + name + "]]\n    type = TCPClientInterface\n    target_host = 127.0.0.1\n" +
                              "    target_port = " + std::to_string(port) + "\n    enabled = true\n";
  EXPECT_EQ(file_text(dir_a / "config"), old_a + section);
  EXPECT_EQ(file_text(dir_a / "config.backup"), old_a);

  corvanta::harness::report_online(*b.fx, name);
  ASSERT_TRUE(run_until([&] {
    return corvanta::harness::knows(*a.fx, b.delivery_hex()) && corvanta::harness::seen(*a.fx, b.delivery_hex());
  })) << hub.log();
  const Answer sent = invoke(a, "send_lxmf_message",
                             {{"args", {{"dest_hash", b.delivery_hex()}, {"content", "over the new connection"}}}});
  ASSERT_TRUE(sent.resolved) << sent.json;
  // The id in A's answer is also the key in B's database, so the wait below looks for this very
  // message.
  const std::string id = json::parse(sent.json)["msg_id"];
  ASSERT_TRUE(run_until([&] { return !inbound_content(*b.fx, id).empty(); })) << hub.log();
  EXPECT_EQ(inbound_content(*b.fx, id), "over the new connection");

  // The section read back by A's next start brings the interface up unchanged.
  const std::string before_restart = file_text(dir_a / "config");
  // No command is given between stop and start, so A's new connection comes from the stored
  // section alone.
  a.fx->shutdown_runtime();
  a.fx->start_runtime();
  ASSERT_TRUE(run_until([&] { return hub.count_lines_now({"accepted TCP connection"}) >= 3; })) << hub.log();
  EXPECT_EQ(file_text(dir_a / "config"), before_restart);

  // Counted after the restart, which can itself have made the node log a disconnect; the removal
  // has to add a line beyond this number.
  const size_t left_before = hub.count_lines({"accepted TCP client disconnected"});
  const Answer removed = invoke(a, "remove_tcp_connection", {{"name", name}});
  ASSERT_TRUE(removed.resolved) << removed.json;
  EXPECT_EQ(json::parse(removed.json), (json{{"queued", true}}));
  ASSERT_TRUE(run_until([&] { return !final_step(a, "remove_tcp").empty(); }));
  EXPECT_EQ(final_step(a, "remove_tcp"), "Connection removed.");
  ASSERT_TRUE(run_until([&] { return hub.count_lines_now({"accepted TCP client disconnected"}) > left_before; }))
      << hub.log();
  // Parsed rather than compared with old_a, so the check does not depend on the blank lines a
  // removal leaves.
  const auto parsed = rns::runtime::parse_config(file_text(dir_a / "config"));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(rns::runtime::interface_section(*parsed, name));
  // The single add made this 1, and neither the restart nor the removal may change it.
  EXPECT_EQ(history_uses(*a.fx, port), 1) << "the history row stays";

  a.fx->shutdown_runtime();
  b.fx->shutdown_runtime();
}

}  // namespace
}  // namespace interface_commands_end_to_end_test
