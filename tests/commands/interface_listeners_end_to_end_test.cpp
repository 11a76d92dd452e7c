// The listener commands end to end: runtime B hosts a TCP or backbone listener added by
// command, runtime A reaches it by command with the same access code, and a third runtime with
// another passphrase connects but exchanges nothing. Moving B's listener onto a port that a
// plain socket of the test holds fails and rolls back; A's messages pass before and after.
// Each runtime has its own data directory, corvanta.db and Reticulum configuration on disk.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace interface_listeners_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::CommandRuntime;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;

// Drives both listener kinds through one shared scenario: each test fills a Route with the names
// and arguments that differ, and run_route does the rest on three fresh runtimes. A sends to B
// once after joining, once after a failed move of the listener and once after a failed second add.
// Commands answer before their change is done, so the outcome is read from status events, and a
// count of ended changes tells a new outcome from an older one. The rollback checks rest on the
// text of B's section, taken before the first failure.
std::vector<corvanta::commands::CommandWrapper> commands() {
  auto out = corvanta::commands::interface_commands();
  for (auto& wrapper : corvanta::commands::send_commands()) out.push_back(std::move(wrapper));
  return out;
}

// A port held by a listening socket of the test, so that a listener cannot bind it.
class BusyPort {
 public:
  // Binding to port 0 lets the system pick a free port, and getsockname then tells which one it
  // was. The socket stays bound and listening for the life of the object, so an ordinary bind to
  // the same address and port fails.
  BusyPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // EXPECT and not ASSERT, because ASSERT returns from the enclosing function and GoogleTest
    // does not allow that in a constructor.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    // The length goes in as the size of the buffer and comes back as the size of the address
    // written.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time and could free the port while the other
  // object still counts on it.
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

 private:
  int fd_;

 public:
  // Held in host byte order, as ntohs gives it, ready for use in the JSON arguments.
  uint16_t port = 0;
};

// The last "node_operation_status" payload of `operation` that ended its change.
std::optional<json> final_step(CommandRuntime& r, const std::string& operation) {
  // Stays empty until a change has ended. The whole payload is kept, since the callers read the
  // error beside the step.
  std::optional<json> last;
  for (const auto& e : r.fx->emitter().named("node_operation_status"))
    if (e.payload["operation"] == operation && e.payload["done"] == true) last = e.payload;
  return last;
}

// Counts ended changes, failed ones included, and so serves as a mark: with the count from before
// a command, a higher one means that the command's own change has ended.
size_t finished(CommandRuntime& r, const std::string& operation) {
  size_t n = 0;
  for (const auto& e : r.fx->emitter().named("node_operation_status"))
    if (e.payload["operation"] == operation && e.payload["done"] == true) ++n;
  return n;
}

// A message that is not there yet gives an empty text, and the caller polls until that changes.
std::string inbound_content(RuntimeFixture& fx, const std::string& id) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT content FROM messages WHERE id = ?1 AND direction = 'inbound'");
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

// Reads the file afresh on each call, so results from before and after a change can be compared.
// Two empty results would compare equal, which is why run_route first asserts that the section
// exists.
std::optional<std::string> section_of(CommandRuntime& r, const std::string& name) {
  const auto text = corvanta::runtime::read_rns_config_text(corvanta::runtime::rns_config_dir(r.fx->state()));
  return text ? corvanta::commands::interface_subsection_text(*text, name) : std::nullopt;
}

// How a listener kind is added, updated and joined, and what it reports.
struct Route {
  std::string add_listener;     // command
  std::string update_listener;  // command
  // The name used in the status events, which can differ from the command's: add_tcp_server
  // reports as add_server.
  std::string add_operation;
  std::string update_operation;
  std::string add_client;  // command
  std::string client_operation;
  // Goes into a regular expression as it stands, so it must hold no character with a special
  // meaning there.
  std::string listening;  // the start text of the listener
  // A function and not fixed arguments, because A and C join the same listener with different
  // passphrases.
  std::function<json(const std::string& name, uint16_t port, const std::string& passphrase)> client_args;
};

void run_route(const Route& route) {
  CommandRuntime a("", commands()), b("", commands()), c("", commands());
  a.fx->start_runtime();
  b.fx->start_runtime();
  c.fx->start_runtime();
  const std::vector<RuntimeFixture*> all{a.fx.get(), b.fx.get(), c.fx.get()};
  const auto run_until = [&](const std::function<bool()>& done) {
    return corvanta::harness::run_all_until(all, done, 90s);
  };
  const auto invoke = [&](CommandRuntime& r, const std::string& name, const json& args) {
    return corvanta::harness::call_command(r.dispatcher, all, name, args, 60s);
  };
  // Waits until more than `before` changes of the operation have ended and gives the latest
  // payload. A timeout is recorded as a failure, and the result is then whatever payload there is,
  // or null.
  const auto step_after = [&](CommandRuntime& r, const std::string& operation, size_t before) {
    EXPECT_TRUE(run_until([&] { return finished(r, operation) > before; })) << operation;
    return final_step(r, operation).value_or(json());
  };

  const uint16_t port = corvanta::harness::free_port();
  // Kept whole, because the move and the second add below both start from a copy of these
  // arguments.
  const json listener = {{"name", "Hub"},
                         {"listen_ip", "127.0.0.1"},
                         {"listen_port", port},
                         {"ifac_enabled", true},
                         {"ifac_network_name", "corvanta-test"},
                         {"ifac_passphrase", "right words"}};
  const Answer added = invoke(b, route.add_listener, {{"args", listener}});
  ASSERT_TRUE(added.resolved) << added.json;
  EXPECT_EQ(json::parse(added.json), (json{{"queued", true}, {"iface_name", "Hub"}}));
  EXPECT_EQ(step_after(b, route.add_operation, 0)["step"], "Started");
  // The reference for both failures: after each of them B's section must read exactly like this.
  const auto hub_section = section_of(b, "Hub");
  ASSERT_TRUE(hub_section);

  // Both joins are expected to report success. The access code guards the packets and not the TCP
  // connection, so C's wrong passphrase shows only in what it fails to exchange later.
  for (auto [r, passphrase] : {std::pair{&a, "right words"}, std::pair{&c, "wrong words"}}) {
    const Answer joined = invoke(*r, route.add_client, {{"args", route.client_args("ToB", port, passphrase)}});
    ASSERT_TRUE(joined.resolved) << joined.json;
    EXPECT_EQ(step_after(*r, route.client_operation, 0)["step"], "Connection added");
  }
  corvanta::harness::report_online(*a.fx, "ToB");
  // C is reported online like the others, so its later silence comes from the passphrase and not
  // from a step left out.
  corvanta::harness::report_online(*c.fx, "ToB");
  corvanta::harness::report_online(*b.fx, "Hub");
  // Both directions are awaited, so the listener has carried traffic each way before the messages
  // start.
  ASSERT_TRUE(run_until([&] {
    return corvanta::harness::knows(*a.fx, b.delivery_hex()) && corvanta::harness::seen(*a.fx, b.delivery_hex()) &&
           corvanta::harness::knows(*b.fx, a.delivery_hex());
  }));

  // Looks the message up in B's database by the id from A's answer, then compares the content.
  // Each call passes its own text, so a message from an earlier call cannot satisfy the
  // comparison.
  const auto send = [&](const std::string& content) {
    const Answer sent =
        invoke(a, "send_lxmf_message", {{"args", {{"dest_hash", b.delivery_hex()}, {"content", content}}}});
    ASSERT_TRUE(sent.resolved) << sent.json;
    const std::string id = json::parse(sent.json)["msg_id"];
    ASSERT_TRUE(run_until([&] { return !inbound_content(*b.fx, id).empty(); })) << content;
    EXPECT_EQ(inbound_content(*b.fx, id), content);
  };
  send("through the listener");
  // An absence cannot be waited for, so it is checked once a message has already crossed the same
  // listener.
  EXPECT_FALSE(corvanta::harness::knows(*c.fx, b.delivery_hex())) << "another passphrase hears nothing";
  EXPECT_FALSE(corvanta::harness::knows(*b.fx, c.delivery_hex())) << "and is heard by nobody";

  // Onto a port held by someone else: the update fails and the old listener comes back.
  BusyPort busy;
  json moved = listener;
  // old_name selects the listener to change, while name, still Hub from the copy, is the one it
  // keeps; only the port moves.
  moved["old_name"] = "Hub";
  moved["listen_port"] = busy.port;
  moved.erase("ifac_enabled");
  const Answer updated = invoke(b, route.update_listener, {{"args", moved}});
  ASSERT_TRUE(updated.resolved) << updated.json;
  const auto failed = step_after(b, route.update_operation, 0);
  EXPECT_EQ(failed["step"], "Update failed");
  // The error may be null, and reading null as a string throws; the empty text lets the next check
  // fail and print instead.
  const std::string error = failed["error"].is_string() ? failed["error"].get<std::string>() : "";
  // The message must end with the outcome of the rollback. For the TCP route a matching tail is ".
  // Rolled back: TCP server listening (#7).", with any digits as the number.
  EXPECT_TRUE(std::regex_search(error, std::regex("\\. Rolled back: " + route.listening + " \\(#[0-9]+\\)\\.$")))
      << error;
  EXPECT_EQ(section_of(b, "Hub"), hub_section) << "B's section reads as before";
  // A gets no command to reconnect, so this passes only if its client finds the restored listener
  // by itself.
  send("after the rollback");
  EXPECT_FALSE(corvanta::harness::knows(*c.fx, b.delivery_hex()));

  // An add under the same name that cannot bind takes nothing from the user: the listener it
  // replaced is put back and listens again.
  json again = listener;
  again["listen_port"] = busy.port;
  const Answer readded = invoke(b, route.add_listener, {{"args", again}});
  ASSERT_TRUE(readded.resolved) << readded.json;
  // The mark is 1 because the first add has already ended; with 0 its old "Started" payload would
  // come back at once.
  const auto refused = step_after(b, route.add_operation, 1);
  EXPECT_EQ(refused["step"], "Failed to start");
  // dump() gives text for any JSON type, so the search works on a null error too and simply finds
  // nothing.
  EXPECT_NE(refused["error"].dump().find("spawn failed"), std::string::npos) << refused.dump();
  EXPECT_EQ(section_of(b, "Hub"), hub_section);
  send("after the failed add");

  a.fx->shutdown_runtime();
  b.fx->shutdown_runtime();
  c.fx->shutdown_runtime();
}

TEST(InterfaceListenersEndToEnd, ATcpServerCarriesMessagesWithItsAccessCodeAndSurvivesAFailedMove) {
  // Designated initializers must follow the order in which Route declares its fields.
  run_route({.add_listener = "add_tcp_server",
             .update_listener = "update_tcp_server",
             .add_operation = "add_server",
             .update_operation = "update_server",
             .add_client = "add_tcp_connection",
             .client_operation = "add_tcp",
             .listening = "TCP server listening",
             .client_args = [](const std::string& name, uint16_t port, const std::string& passphrase) {
               return json{{"host", "127.0.0.1"},     {"port", port},
                           {"name", name},            {"ifac_enabled", true},
                           {"ifac_network_name", "corvanta-test"}, {"ifac_passphrase", passphrase}};
             }});
}

TEST(InterfaceListenersEndToEnd, ABackboneServerCarriesMessagesWithItsAccessCodeAndSurvivesAFailedMove) {
  // Here the listener's events carry the same names as its commands, unlike those of the TCP
  // server, while the client command add_backbone_connection still reports under the shorter
  // add_backbone.
  run_route({.add_listener = "add_backbone_server",
             .update_listener = "update_backbone_server",
             .add_operation = "add_backbone_server",
             .update_operation = "update_backbone_server",
             .add_client = "add_backbone_connection",
             .client_operation = "add_backbone",
             .listening = "Backbone server listening",
             .client_args = [](const std::string& name, uint16_t port, const std::string& passphrase) {
               return json{{"host", "127.0.0.1"},     {"port", port},
                           {"name", name},            {"ifac_enabled", true},
                           {"ifac_network_name", "corvanta-test"}, {"ifac_passphrase", passphrase}};
             }});
}

}  // namespace
}  // namespace interface_listeners_end_to_end_test
