#include "corvanta-commands/commands/interfaces/backbone_connections.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvanta-commands/commands/interfaces/command_testing.hpp"
#include "corvanta-commands/commands/interfaces/pipeline.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-interface/interface.hpp"
#include "rns-runtime/config/config.hpp"

namespace corvanta::commands {
namespace {

using interfaces_testing::InterfaceCommandTest;
using interfaces_testing::section_value;
using nlohmann::json;

const std::string kConnectionBase = "[reticulum]\n  share_instance = No\n\n[interfaces]\n"
                          "  [[Srv]]\n    type = TCPServerInterface\n    listen_port = 4000\n";

class BackboneConnectionCommands : public InterfaceCommandTest {
 protected:
  BackboneConnectionCommands() { write_config(kConnectionBase); }
};

TEST_F(BackboneConnectionCommands, NamesFollowTheDefaultRuleAndOptionsWriteTheirLines) {
  struct Case {
    std::string what;
    std::string args;
    std::string outcome;  // the name; "bad" for "Host and port required"; "write"; "frame"
    std::vector<std::pair<std::string, std::optional<std::string>>> values = {};
  };
  const std::vector<Case> cases = {
      {"no name", R"({"host": "H", "port": 4242})", "Backbone to H:4242"},
      {"name Backbone", R"({"host": " H ", "port": 4242, "name": "Backbone"})", "Backbone to H:4242"},
      {"blank name", R"({"host": "H", "port": 4242, "name": "  "})", "Backbone to H:4242"},
      {"name backbone", R"({"host": "H", "port": 4242, "name": "backbone"})", "backbone"},
      {"IPv6 host without a name", R"({"host": "[::1]", "port": 4242})", "write"},
      {"connect_timeout null", R"({"host": "H", "port": 1, "name": "T0", "connect_timeout": null})", "T0",
       {{"connect_timeout", std::nullopt}}},
      {"connect_timeout 30 and options",
       R"({"host": "H", "port": 1, "name": "T1", "connect_timeout": 30, "max_reconnect_tries": 5,
           "prefer_ipv6": true})",
       "T1", {{"connect_timeout", "30"}, {"max_reconnect_tries", "5"}, {"prefer_ipv6", "true"}}},
      {"connect_timeout -1", R"({"host": "H", "port": 1, "connect_timeout": -1})", "frame"},
      {"connect_timeout as text", R"({"host": "H", "port": 1, "connect_timeout": "30"})", "frame"},
      {"max_reconnect_tries 1.5", R"({"host": "H", "port": 1, "max_reconnect_tries": 1.5})", "frame"},
      {"i2p_tunneled null", R"({"host": "H", "port": 1, "i2p_tunneled": null})", "frame"},
      {"port 0", R"({"host": "H", "port": 0})", "bad"},
      {"port 65536", R"({"host": "H", "port": 65536})", "bad"},
      {"port -1", R"({"host": "H", "port": -1})", "bad"},
      {"port as text", R"({"host": "H", "port": "1"})", "frame"},
      {"missing port", R"({"host": "H"})", "frame"},
      {"blank host", R"({"host": "  ", "port": 1})", "bad"},
      {"host of 300 characters", R"({"host": ")" + std::string(300, 'h') + R"(", "port": 1, "name": "Long"})",
       "Long", {{"target_host", std::string(256, 'h')}}},
      {"host with #", R"({"host": "a#b", "port": 1})", "write"},
      {"a TCP server's name", R"({"host": "H", "port": 1, "name": "Srv"})", "conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(kConnectionBase);
    fx_.emitter().clear();
    const auto answer = call_text("add_backbone_connection", R"({"args": )" + c.args + "}");
    if (c.outcome == "bad" || c.outcome == "write" || c.outcome == "frame" || c.outcome == "conflict") {
      ASSERT_FALSE(answer.resolved) << answer.json;
      EXPECT_EQ(config(), kConnectionBase);
      const auto reported = steps("add_backbone");
      const auto rejection = json::parse(answer.json);
      if (c.outcome == "frame") {
        EXPECT_TRUE(rejection.is_string());
        EXPECT_TRUE(reported.empty());
      } else if (c.outcome == "conflict") {
        EXPECT_EQ(rejection["code"], "conflict");
        EXPECT_TRUE(reported.empty());
      } else {
        const std::string message = c.outcome == "bad" ? "Host and port required" : "Config write error";
        EXPECT_EQ(rejection["message"], message);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0]["step"], c.outcome == "bad" ? "Invalid parameters" : "Failed to save config");
        EXPECT_EQ(reported[0]["error"], message);
      }
      continue;
    }
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}, {"iface_name", c.outcome}}));
    const auto text = config().value();
    EXPECT_EQ(section_value(text, c.outcome, "type"), "BackboneInterface") << text;
    for (const auto& [key, value] : c.values) EXPECT_EQ(section_value(text, c.outcome, key), value) << key;
    EXPECT_EQ(final_step("add_backbone")["step"], "Config saved (RNS not running)");
  }
  // Twice the same default name: one subsection, replaced.
  write_config(kConnectionBase);
  ASSERT_TRUE(call("add_backbone_connection", {{"args", {{"host", "H"}, {"port", 4242}}}}).resolved);
  ASSERT_TRUE(call("add_backbone_connection", {{"args", {{"host", "H"}, {"port", 4242}}}}).resolved);
  const auto text = config().value();
  EXPECT_EQ(text.find("[[Backbone to H:4242]]"), text.rfind("[[Backbone to H:4242]]"));
}

TEST_F(BackboneConnectionCommands, UpdateWritesOnlyTheGivenOptionsAndReenablesAPausedConnection) {
  const std::string stored = kConnectionBase +
                             "  [[Peer]]\n    type = BackboneInterface\n    target_host = p\n    target_port = 9\n"
                             "    enabled = false\n    prefer_ipv6 = true\n    connect_timeout = 5\n"
                             "    passphrase = pw\n    bitrate = 1000\n"
                             "  [[Hand]]\n    type = BackboneInterface\n    target_host = x\n";
  write_config(stored);
  const auto answer =
      call("update_backbone_connection", {{"args", {{"old_name", "Peer"}, {"host", "q"}, {"port", 10}, {"name", "Peer"}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  const auto text = config().value();
  EXPECT_EQ(section_value(text, "Peer", "enabled"), "true");
  EXPECT_EQ(section_value(text, "Peer", "target_host"), "q");
  EXPECT_EQ(section_value(text, "Peer", "prefer_ipv6"), std::nullopt);
  EXPECT_EQ(section_value(text, "Peer", "connect_timeout"), std::nullopt);
  EXPECT_EQ(section_value(text, "Peer", "passphrase"), "pw") << "the access code stays without the flag";
  EXPECT_EQ(section_value(text, "Peer", "bitrate"), "1000");
  EXPECT_EQ(final_step("update_backbone")["step"], "Config saved (RNS not running)");

  for (const auto& [old_name, message] : std::vector<std::pair<std::string, std::string>>{
           {"Hand", "Invalid Backbone config"}, {"Srv", "Interface not found"}, {"Nope", "Interface not found"}}) {
    const auto before = config();
    const auto refused =
        call("update_backbone_connection", {{"args", {{"old_name", old_name}, {"host", "h"}, {"port", 1}}}});
    ASSERT_FALSE(refused.resolved);
    EXPECT_EQ(json::parse(refused.json)["message"], message);
    EXPECT_EQ(config(), before);
  }
}

TEST_F(BackboneConnectionCommands, RemoveOfMissingAndBlankNames) {
  const auto missing = call("remove_backbone_connection", {{"name", "Nope"}});
  ASSERT_TRUE(missing.resolved);
  EXPECT_EQ(final_step("remove_backbone")["step"], "Connection removed.");
  EXPECT_EQ(config(), kConnectionBase);
  const auto blank = call("remove_backbone_connection", {{"name", ""}});
  ASSERT_FALSE(blank.resolved);
  EXPECT_EQ(json::parse(blank.json), (json{{"code", "internal_error"}, {"message", "Config write error"}}));
  EXPECT_EQ(steps("remove_backbone").back()["step"], "Failed");
}

// A connection marked for I2P would otherwise go out directly and show the user's address.
class I2pConnections : public BackboneConnectionCommands {
 protected:
  I2pConnections() : transport_(fx_.state()) {
    transport_.end();
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value->config_dir = config_dir_;
    fx_.state().rns.value->next_interface_id = rns::iface::new_interface_id_counter();
  }
  std::filesystem::path config_dir_ = dir();
  testing::FakeTransport transport_;
};

TEST_F(I2pConnections, AddAndUpdateRefuseToConnectOutsideI2pAndKeepTheSection) {
  runtime::enable_network_log(fx_.state(), true);
  const auto added = call("add_backbone_connection",
                          {{"args", {{"host", "127.0.0.1"}, {"port", 9}, {"name", "Hidden"}, {"i2p_tunneled", true}}}});
  ASSERT_TRUE(added.resolved) << added.json;
  const auto last = final_step("add_backbone");
  EXPECT_EQ(last["step"], "Config saved, connect failed");
  EXPECT_EQ(last["error"], std::string(kI2pRefusedText));
  EXPECT_EQ(section_value(config().value(), "Hidden", "i2p_tunneled"), "true");

  write_config(kConnectionBase + "  [[Open]]\n    type = BackboneInterface\n    target_host = 127.0.0.1\n    target_port = 9\n");
  const auto updated = call("update_backbone_connection", {{"args",
                                                             {{"old_name", "Open"},
                                                              {"host", "127.0.0.1"},
                                                              {"port", 9},
                                                              {"name", "Open"},
                                                              {"i2p_tunneled", true}}}});
  ASSERT_TRUE(updated.resolved) << updated.json;
  const auto reported = [&] {
    final_step("update_backbone");
    return steps("update_backbone");
  }();
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0]["step"], "Restarting interface...");
  EXPECT_EQ(reported[1]["step"], "Config saved, connect failed");
  EXPECT_EQ(reported[1]["error"], std::string(kI2pRefusedText));
  EXPECT_EQ(section_value(config().value(), "Open", "i2p_tunneled"), "true") << "no rollback to the clear";

  // The pipeline's own start refuses it too, as a resume would reach it.
  const auto started = fx_.drive(start_interface_from_spec(
      fx_.state_ptr(), BackboneClientSpec{.name = "R", .host = "127.0.0.1", .port = 9, .i2p_tunneled = true}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::string(kI2pRefusedText));
}

}  // namespace
}  // namespace corvanta::commands
