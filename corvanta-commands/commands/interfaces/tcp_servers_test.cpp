/*
 * Calls the add, update and remove commands of the TCP and backbone listeners by name and checks
 * three things for each: the answer, the text of the config file, and the steps and events
 * emitted. Most tests run with the node stopped, so an accepted change ends in the file and in a
 * final step that says so. The last test skips the commands and drives the start task itself, with
 * a starter that fails on one port. Tables of cases rewrite the file before each case, so no case
 * sees what an earlier one wrote.
 */
#include "corvanta-commands/commands/interfaces/tcp_servers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/text/utf8.hpp"
#include "corvanta-commands/commands/interfaces/backbone_servers.hpp"
#include "corvanta-commands/commands/interfaces/command_testing.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/rns_config/sections.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-runtime/config/config.hpp"

namespace corvanta::commands {
namespace {

using interfaces_testing::InterfaceCommandTest;
using interfaces_testing::section_value;
using nlohmann::json;

// One TCP listener that no add case names. The text ends with a newline inside [interfaces], so a
// test can append further subsections to it directly, and a refused command can be checked by
// comparing the whole file with it.
const std::string kServerBase = "[reticulum]\n  share_instance = No\n\n[interfaces]\n"
                          "  [[Keep]]\n    type = TCPServerInterface\n    listen_ip = 10.0.0.1\n    listen_port = 4000\n";

class ServerCommands : public InterfaceCommandTest {
 protected:
  // Gives each test the base file to start from; tests that need other entries write the file
  // again.
  ServerCommands() { write_config(kServerBase); }
};

// An empty argument object is enough, since no field of the add record is required. The TCP
// listener is compared as a whole file, the backbone listener by its subsection.
TEST_F(ServerCommands, AddWithNoArgumentsWritesTheDefaultListenerAndReportsNotRunning) {
  const auto answer = call("add_tcp_server", {{"args", json::object()}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}, {"iface_name", "TCP Server"}}));
  // Comparing the whole text shows that the existing entries stay as they were, that a blank line
  // comes before the new subsection, and that no access-code keys are written when none were
  // given.
  EXPECT_EQ(config(), kServerBase + "\n  [[TCP Server]]\n    type = TCPServerInterface\n    listen_ip = 0.0.0.0\n"
                              "    listen_port = 4242\n    enabled = true\n");
  EXPECT_EQ(final_step("add_server")["step"], "Config saved (RNS not running)");
  // Once the last step has been reported, the interfaces have been published twice for this one
  // add.
  EXPECT_EQ(fx_.emitter().count("hub_interfaces_update"), 2u);

  // This add runs on the file that already holds "TCP Server" on port 4242 and is accepted with
  // the same port: the command does not compare ports between entries.
  const auto backbone = call("add_backbone_server", {{"args", json::object()}});
  ASSERT_TRUE(backbone.resolved) << backbone.json;
  EXPECT_EQ(json::parse(backbone.json)["iface_name"], "Backbone Server");
  // The argument is called listen_ip for both kinds, but a backbone entry stores the address under
  // listen_on.
  EXPECT_NE(config()->find("\n  [[Backbone Server]]\n    type = BackboneInterface\n    listen_on = 0.0.0.0\n"
                           "    listen_port = 4242\n    enabled = true\n"),
            std::string::npos)
      << *config();
  EXPECT_EQ(final_step("add_backbone_server")["step"], "Config saved (RNS not running)");
}

// Each case sends one argument text and names its outcome: the name that ends up in the file, or
// one of three refusals that differ in answer and in reported steps.
TEST_F(ServerCommands, ArgumentsAreNormalisedOrRefusedAndARefusalWritesNothing) {
  struct Case {
    std::string what;
    std::string command;
    std::string args;  // the text of "args"
    std::string outcome;  // the name written; "write" for a write error; "frame" for a decoding error;
                          // "address" for a listen address refused in a sentence
    std::vector<std::pair<std::string, std::optional<std::string>>> values = {};
  };
  // Names are cut to 64 characters, so 70 times "n" is stored as 64 times "n" rather than refused.
  const std::string long_name(70, 'n');
  // Far beyond the 64 characters kept of a listen address; the case expects a cut value, not an
  // error.
  const std::string big(10 * 1024, 'a');
  // Names are cut first and trimmed afterwards: 60 "x", six blanks and "zz" make 68 characters,
  // the cut to 64 leaves four trailing blanks, and the trim leaves 60 "x". A record may also come
  // as an array, matched to the fields in their declared order; the TCP record has seven, so eight
  // elements are refused. An access-code size of 100 is left out of the file while the rest of the
  // entry is written, whereas -1 already fails in decoding. A blank device counts as no device.
  const std::vector<Case> cases = {
      {"name of 70 characters", "add_tcp_server", R"({"name": ")" + long_name + R"("})", std::string(64, 'n')},
      {"name with blanks", "add_tcp_server", R"({"name": "  Mine  "})", "Mine"},
      {"name cut then trimmed", "add_tcp_server", R"({"name": ")" + std::string(60, 'x') + R"(      zz"})",
       std::string(60, 'x')},
      {"name with =", "add_tcp_server", R"({"name": "a=b"})", "write"},
      {"name with #", "add_tcp_server", R"({"name": "a#b"})", "write"},
      {"name with [", "add_tcp_server", R"({"name": "a[b"})", "write"},
      {"name with ]", "add_tcp_server", R"({"name": "a]b"})", "write"},
      {"blank name", "add_tcp_server", R"({"name": "   "})", "write"},
      {"blank listen_ip", "add_tcp_server", R"({"listen_ip": "  "})", "write"},
      {"listen_ip with LF", "add_tcp_server", R"({"listen_ip": "a\nb"})", "write"},
      {"listen_ip with #", "add_tcp_server", R"({"listen_ip": "a#b"})", "write"},
      {"listen_ip that reads as a list", "add_tcp_server", R"({"listen_ip": "a,b"})", "write"},
      {"10 KB listen_ip is cut", "add_tcp_server", R"({"name": "Big", "listen_ip": ")" + big + R"("})", "Big",
       {{"listen_ip", std::string(64, 'a')}}},
      {"IPv6 in brackets", "add_tcp_server", R"({"name": "Six", "listen_ip": "[::1]"})", "Six",
       {{"listen_ip", "[::1]"}}},
      {"IPv6 with a scope", "add_tcp_server", R"({"name": "Scoped", "listen_ip": "fe80::1%lo"})", "Scoped",
       {{"listen_ip", "fe80::1%lo"}}},
      {"a cut-off IPv4 address", "add_tcp_server", R"({"listen_ip": "127."})", "address"},
      {"an IPv4 part above 255", "add_tcp_server", R"({"listen_ip": " 999.1.1.1 "})", "address"},
      {"an IPv6 address of nine groups", "add_tcp_server", R"({"listen_ip": "1:2:3:4:5:6:7:8:9"})", "address"},
      {"a backbone server's cut-off address", "add_backbone_server", R"({"listen_ip": "10.0.0"})", "address"},
      {"port 0", "add_tcp_server", R"({"name": "Zero", "listen_port": 0})", "Zero", {{"listen_port", "0"}}},
      {"port 65536", "add_tcp_server", R"({"listen_port": 65536})", "frame"},
      {"port -1", "add_tcp_server", R"({"listen_port": -1})", "frame"},
      {"port 1.5", "add_tcp_server", R"({"listen_port": 1.5})", "frame"},
      {"port as text", "add_tcp_server", R"({"listen_port": "4242"})", "frame"},
      {"port null", "add_tcp_server", R"({"listen_port": null})", "frame"},
      {"port true", "add_tcp_server", R"({"listen_port": true})", "frame"},
      {"name null", "add_tcp_server", R"({"name": null})", "frame"},
      {"duplicate key", "add_tcp_server", R"({"name": "a", "name": "b"})", "frame"},
      {"ifac size -1", "add_tcp_server", R"({"ifac_size": -1})", "frame"},
      {"the record as an array", "add_tcp_server", R"(["Arr", "127.0.0.1", 4001])", "Arr",
       {{"listen_port", "4001"}, {"listen_ip", "127.0.0.1"}}},
      {"an array too long", "add_tcp_server", R"(["a", "b", 1, true, "n", "p", 8, 9])", "frame"},
      {"padded network name, no passphrase, size 100", "add_tcp_server",
       R"({"name": "Code", "ifac_enabled": true, "ifac_network_name": "  net  ", "ifac_size": 100})", "Code",
       {{"network_name", "net"}, {"passphrase", std::nullopt}, {"ifac_size", std::nullopt}}},
      {"passphrase with #", "add_tcp_server", R"({"ifac_enabled": true, "ifac_passphrase": "a#b"})", "write"},
      {"device with #", "add_backbone_server", R"({"device": "eth#0"})", "write"},
      {"device blank", "add_backbone_server", R"({"name": "NoDev", "device": "  "})", "NoDev",
       {{"device", std::nullopt}, {"prefer_ipv6", std::nullopt}}},
      {"device and prefer_ipv6", "add_backbone_server",
       R"({"name": "Dev", "device": " eth0 ", "prefer_ipv6": true, "listen_ip": "127.0.0.1"})", "Dev",
       {{"device", "eth0"}, {"prefer_ipv6", "true"}, {"listen_on", "127.0.0.1"}}},
      {"device of the wrong type", "add_backbone_server", R"({"device": 5})", "frame"},
      {"prefer_ipv6 null", "add_backbone_server", R"({"prefer_ipv6": null})", "frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(kServerBase);
    // Events are counted per case below, so those of the case before must go.
    fx_.emitter().clear();
    // The operation text in the reported steps is not the command name: add_tcp_server reports as
    // "add_server".
    const std::string operation = c.command == "add_tcp_server" ? "add_server" : "add_backbone_server";
    // The arguments go in as raw text because a JSON value built here could not carry a duplicate
    // key to the decoder.
    const auto answer = call_text(c.command, R"({"args": )" + c.args + "}");
    // All three refusals share these checks: the file is unchanged to the byte and no interfaces
    // update is published.
    if (c.outcome == "frame" || c.outcome == "write" || c.outcome == "address") {
      ASSERT_FALSE(answer.resolved) << answer.json;
      EXPECT_EQ(config(), kServerBase) << "the file as before";
      EXPECT_EQ(fx_.emitter().count("hub_interfaces_update"), 0u);
      const auto reported = steps(operation);
      if (c.outcome == "address") {
        const std::string typed(base::trim_white_space(json::parse(c.args)["listen_ip"].get<std::string>()));
        EXPECT_EQ(json::parse(answer.json),
                  (json{{"code", "bad_request"},
                        {"message", "\u201c" + typed +
                                        "\u201d is not an address this computer can listen on: write four numbers "
                                        "from 0 to 255 with dots between them, such as 0.0.0.0 (every network) or "
                                        "127.0.0.1 (this computer only)."}}));
        // The address is refused before the operation reports anything, so there is no "Failed"
        // step to go with the answer.
        EXPECT_TRUE(reported.empty());
      } else if (c.outcome == "frame") {
        // A decoding error is answered with a bare JSON string, not with an object holding a code
        // and a message.
        EXPECT_TRUE(json::parse(answer.json).is_string()) << answer.json;
        EXPECT_TRUE(reported.empty());
      } else {
        EXPECT_EQ(json::parse(answer.json), (json{{"code", "internal_error"}, {"message", "Config write error"}}));
        // Unlike the other two refusals, this one comes after reporting has begun: exactly one
        // step, which carries the same text as the answer. The assertion stops the test before an
        // empty list is indexed.
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0]["step"], "Failed");
        EXPECT_EQ(reported[0]["error"], "Config write error");
      }
      continue;
    }
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json)["iface_name"], c.outcome);
    const auto text = config().value();
    EXPECT_EQ(section_value(text, c.outcome, "enabled"), "true") << text;
    // A case value of nullopt means that the key must be absent from the subsection, not that it
    // is empty.
    for (const auto& [key, value] : c.values) EXPECT_EQ(section_value(text, c.outcome, key), value) << key;
    // The neighbouring listener must survive each accepted add.
    EXPECT_EQ(section_value(text, "Keep", "listen_port"), "4000");
    final_step(operation);
  }
}

// Covers what an update takes from the stored entry and what it takes from the arguments, and
// which old or new names it refuses.
TEST_F(ServerCommands, UpdateCarriesTheAccessCodeByTheFlagAndKeepsUnmanagedLines) {
  // "Coded" has a full access code, a comment and a key the listener does not manage. "Wide"
  // stores a size that the write check refuses, and "Client" is an entry of another kind.
  const std::string stored = kServerBase +
                             "  [[Coded]]\n    # mine\n    type = TCPServerInterface\n    listen_ip = 1.1.1.1\n"
                             "    listen_port = 5000\n    network_name = net\n    passphrase = pw\n    ifac_size = 16\n"
                             "    announce_rate_target = 3600\n"
                             "  [[Wide]]\n    type = TCPServerInterface\n    ifac_size = 99\n"
                             "  [[Client]]\n    type = TCPClientInterface\n    target_host = h\n    target_port = 1\n";
  // Without a refusal the update must succeed, and the values are then read from "Coded".
  struct Case {
    std::string what;
    json args;
    std::optional<json> refusal;
    std::vector<std::pair<std::string, std::optional<std::string>>> values = {};
  };
  // Starts from a complete update of "Coded" and lets the case override or add keys, such as a new
  // name.
  const auto args = [](json extra) {
    json a = {{"old_name", "Coded"}, {"name", "Coded"}, {"listen_ip", "2.2.2.2"}, {"listen_port", 5001}};
    a.update(extra);
    return a;
  };
  // Without the flag the stored code is kept whole, and false drops it whole. With true the code
  // comes from the arguments, except that a missing size falls back to the stored one: passphrase
  // "new" alone gives no network name and size 16. "Wide" sends no code at all and still fails,
  // because its stored 99 is carried over and then checked. An entry of another kind answers
  // exactly like a missing name.
  const std::vector<Case> cases = {
      {"flag absent keeps the code", args(json::object()), std::nullopt,
       {{"network_name", "net"}, {"passphrase", "pw"}, {"ifac_size", "16"}, {"listen_ip", "2.2.2.2"},
        {"announce_rate_target", "3600"}}},
      {"flag false drops it", args({{"ifac_enabled", false}}), std::nullopt,
       {{"network_name", std::nullopt}, {"passphrase", std::nullopt}, {"ifac_size", std::nullopt}}},
      {"flag true without size keeps the size", args({{"ifac_enabled", true}, {"ifac_passphrase", "new"}}),
       std::nullopt, {{"network_name", std::nullopt}, {"passphrase", "new"}, {"ifac_size", "16"}}},
      {"a name held by another kind", {{"old_name", "Client"}, {"name", "Client"}},
       json{{"code", "bad_request"}, {"message", "Interface not found"}}},
      {"a missing name", {{"old_name", "Nope"}}, json{{"code", "bad_request"}, {"message", "Interface not found"}}},
      {"stored size 99", {{"old_name", "Wide"}, {"name", "Wide"}},
       json{{"code", "internal_error"}, {"message", "Config write error"}}},
      {"blank old name", {{"old_name", " "}}, json{{"code", "bad_request"}, {"message", "Name required"}}},
      {"renamed onto a TCP client", args({{"name", "Client"}}),
       json{{"code", "conflict"}, {"message", "An interface with this name already exists"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(stored);
    const auto answer = call("update_tcp_server", {{"args", c.args}});
    if (c.refusal) {
      ASSERT_FALSE(answer.resolved);
      EXPECT_EQ(json::parse(answer.json), *c.refusal);
      // A refused update leaves the file identical, including its comments and the order of its
      // lines.
      EXPECT_EQ(config(), stored);
      continue;
    }
    ASSERT_TRUE(answer.resolved) << answer.json;
    const auto text = config().value();
    for (const auto& [key, value] : c.values) EXPECT_EQ(section_value(text, "Coded", key), value) << key;
    // The subsection is written anew: unmanaged keys such as announce_rate_target are carried
    // over, comment lines are not.
    EXPECT_EQ(text.find("# mine"), std::string::npos) << "the comment inside goes";
    EXPECT_EQ(final_step("update_server")["step"], "Config saved (RNS not running)");
  }
}

// An entry may hold its address under listen_ip; an update must replace that key with listen_on
// and not leave both.
TEST_F(ServerCommands, BackboneUpdateRewritesAHandWrittenListenIpAsListenOn) {
  write_config(kServerBase + "  [[BB]]\n    type = BackboneInterface\n    listen_ip = 3.3.3.3\n    listen_port = 7\n"
                       "    device = eth1\n    prefer_ipv6 = yes\n    mode = gateway\n");
  // Device and prefer_ipv6 are left out of the arguments on purpose, to show that they are not
  // filled in from the stored entry.
  const auto answer =
      call("update_backbone_server", {{"args", {{"old_name", "BB"}, {"name", "BB"}, {"listen_ip", "4.4.4.4"}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  const auto text = config().value();
  EXPECT_EQ(section_value(text, "BB", "listen_on"), "4.4.4.4");
  EXPECT_EQ(section_value(text, "BB", "listen_ip"), std::nullopt);
  EXPECT_EQ(section_value(text, "BB", "device"), std::nullopt) << "no stored value carries over";
  EXPECT_EQ(section_value(text, "BB", "prefer_ipv6"), std::nullopt);
  // The key mode is not managed by the listener, so it survives, while device and prefer_ipv6 are
  // managed and go when not given.
  EXPECT_EQ(section_value(text, "BB", "mode"), "gateway");
  EXPECT_EQ(final_step("update_backbone_server")["step"], "Config saved (RNS not running)");

  // "Keep" exists, but as a TCP listener, so the backbone command does not find it.
  const auto other_kind = call("update_backbone_server", {{"args", {{"old_name", "Keep"}}}});
  ASSERT_FALSE(other_kind.resolved);
  EXPECT_EQ(json::parse(other_kind.json)["message"], "Interface not found");
}

// Removing is lenient about a name that is not there and strict about a blank one.
TEST_F(ServerCommands, RemoveAnswersForMissingAndBlankNamesWhileTheNodeIsStopped) {
  // An unknown name is answered and reported just like a successful removal, and the file stays
  // unchanged.
  const auto missing = call("remove_tcp_server", {{"name", "Nope"}});
  ASSERT_TRUE(missing.resolved) << missing.json;
  EXPECT_EQ(json::parse(missing.json), (json{{"queued", true}}));
  EXPECT_EQ(final_step("remove_server")["step"], "Connection removed.");
  EXPECT_EQ(config(), kServerBase);

  // A blank name is refused with the write error, and the operation reports "Failed".
  const auto blank = call("remove_backbone_server", {{"name", "  "}});
  ASSERT_FALSE(blank.resolved);
  EXPECT_EQ(json::parse(blank.json)["message"], "Config write error");
  EXPECT_EQ(steps("remove_backbone_server").back()["step"], "Failed");

  // The first removal used the same operation text, so its steps must be cleared before the next
  // ones are read.
  fx_.emitter().clear();
  // The name is trimmed before the lookup, so " Keep " removes "Keep".
  ASSERT_TRUE(call("remove_tcp_server", {{"name", " Keep "}}).resolved);
  EXPECT_EQ(final_step("remove_server")["step"], "Connection removed.");
  EXPECT_EQ(section_value(config().value(), "Keep", "listen_port"), std::nullopt);
  EXPECT_TRUE(fx_.emitter().named("network_event").empty()) << "a listener's removal logs nothing";
}

// A listener that cannot start leaves the file as it was before its add: the listener it
// replaced comes back and starts again.
TEST_F(ServerCommands, AFailedStartPutsBackTheReplacedListenerAndStartsIt) {
  const auto config_dir = dir();  // the identity's, before an instance stands in the state
  testing::FakeTransport transport(fx_.state());
  transport.end();  // no live interface to stop
  {
    // Gives the instance the folder read above, so that it and the test's config file agree. The
    // block ends the lock before the task is driven.
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value->config_dir = config_dir;
  }
  struct Case {
    std::string what;
    std::string name;
    bool replaced;
  };
  // One case has an old listener to restore; in the other the name is new, so the failed entry is
  // only taken out.
  for (const Case& c : {Case{"replacing Keep", "Keep", true}, Case{"a new name", "Fresh", false}}) {
    SCOPED_TRACE(c.what);
    write_config(kServerBase);
    fx_.emitter().clear();
    // Read before the add below, so that the replaced section is the original one with port 4000.
    const auto text = config().value();
    std::optional<ReplacedListener> replaced;
    if (c.replaced)
      replaced = ReplacedListener{*interface_subsection_text(text, "Keep"), TcpServerSpec{"Keep", "10.0.0.1", 4000, {}}};
    // The task expects the new listener to be in the file already, so the test does the write that
    // comes before it.
    ASSERT_TRUE(runtime::add_interface_to_config(dir(), c.name,
                                                 runtime::tcp_server_lines(c.name, "127.0.0.1", 9, {})));
    std::vector<std::string> started;
    // Fails for port 9 only, so the restored listener on port 4000 does start. Each attempt is
    // noted as name@port before the outcome is decided.
    auto starter = [&](StatePtr, InterfaceSpec spec) -> asio::awaitable<StartResult> {
      const auto& s = std::get<TcpServerSpec>(spec);
      started.push_back(s.name + "@" + std::to_string(s.port));
      if (s.port == 9) co_return std::unexpected(std::string("TCP server spawn failed: Address already in use"));
      co_return std::string("TCP server listening (#4)");
    };
    fx_.drive(start_listener_task(fx_.state_ptr(), tcp_server_kind(), dir(), TcpServerSpec{c.name, "127.0.0.1", 9, {}},
                                  replaced, starter));
    // The last step stays the failure of the new listener, even when the old one has been started
    // again after it.
    const auto last = steps("add_server").back();
    EXPECT_EQ(last["step"], "Failed to start");
    EXPECT_EQ(last["error"], "TCP server spawn failed: Address already in use");
    const auto after = config().value();
    EXPECT_EQ(section_value(after, "Keep", "listen_port"), "4000") << after;
    EXPECT_EQ(section_value(after, "Fresh", "listen_port"), std::nullopt);
    EXPECT_EQ(section_value(after, "Keep", "listen_ip"), "10.0.0.1");
    // The order matters: the new listener is tried first, and the old one is started only after
    // that failure.
    const std::vector<std::string> expected =
        c.replaced ? std::vector<std::string>{"Keep@9", "Keep@4000"} : std::vector<std::string>{"Fresh@9"};
    EXPECT_EQ(started, expected);
    // Both cases end with "Keep" as the single TCP listener in the last published update.
    const auto published = fx_.emitter().named("hub_interfaces_update").back().payload;
    EXPECT_EQ(published["tcp_server"].size(), 1u) << "published again without the failed listener";
  }
}

}  // namespace
}  // namespace corvanta::commands
