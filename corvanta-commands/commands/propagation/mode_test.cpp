#include "corvanta-commands/commands/propagation/mode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/propagation/fixture_testing.hpp"
#include "corvanta-runtime/propagation/testing.hpp"

namespace corvanta::commands::mode_command_test {
namespace {

using namespace propagation_testing;
using nlohmann::json;
namespace pt = runtime::propagation_testing;

const std::string kNode = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

base::Hash16 node_hash(const std::string& hex) {
  base::Hash16 out{};
  const auto bytes = base::from_hex(hex);
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

json bad_request(std::string_view message) {
  return json{{"code", "bad_request"}, {"message", std::string(message)}};
}

class PropagationModeCommandTest : public PropagationCommandTest {};

TEST_F(PropagationModeCommandTest, ModeTextIsTrimmedAndComparedExactly) {
  struct Case {
    std::string mode;
    std::optional<std::string> stored;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {" manual ", "manual"},
      {"\t auto\n", "auto"},
      {"\u00a0off\u3000", "off"},
      {"Auto", std::nullopt},
      {"MANUAL", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string("off\0", 4), std::nullopt},
      {"o ff", std::nullopt},
      {"manual\u200b", std::nullopt},
      {"\"auto\"", std::nullopt},
      {std::string(10240, 'a'), std::nullopt},
      {"auto" + std::string(10240, ' ') + "x", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string before = column("propagation_mode");
    const size_t events = updates();
    if (c.stored) {
      const json payload = ok("set_propagation_mode", {{"mode", c.mode}});
      EXPECT_EQ(payload["mode"], *c.stored) << c.mode;
      EXPECT_EQ(column("propagation_mode"), *c.stored) << c.mode;
    } else {
      EXPECT_EQ(refused("set_propagation_mode", {{"mode", c.mode}}), bad_request(kModeRefusedText)) << c.mode.size();
      EXPECT_EQ(column("propagation_mode"), before);
      EXPECT_EQ(updates(), events);
    }
  }
}

TEST_F(PropagationModeCommandTest, ArgumentsOfTheWrongShapeAreTheFramesRefusal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"set_propagation_mode", R"({"mode": 3})"},
      {"set_propagation_mode", R"({"mode": null})"},
      {"set_propagation_mode", R"({})"},
      {"set_propagation_mode", R"({"mode": ["auto"]})"},
      {"set_propagation_mode", R"({"mode": "auto", "favorStatic": "yes"})"},
      {"set_propagation_mode", R"({"mode": "auto", "mode": "off"})"},
      {"enable_propagation", R"({"enabled": "false"})"},
      {"enable_propagation", R"({"enabled": 0})"},
      {"enable_propagation", R"({})"},
      {"set_propagation_node", R"({"hash": 12})"},
      {"set_propagation_node", R"({"hash": ["a1"]})"},
      {"set_propagation_node", R"({"hash": "a", "hash": "b"})"},
  };
  const std::string mode = column("propagation_mode");
  for (const auto& [name, args] : cases) {
    const json answer = refused_text(name, args);
    ASSERT_TRUE(answer.is_string()) << args;
    EXPECT_TRUE(answer.get<std::string>().starts_with("invalid args `")) << answer;
    EXPECT_NE(answer.get<std::string>().find("for command `" + name + "`"), std::string::npos) << answer;
  }
  EXPECT_EQ(column("propagation_mode"), mode);
  EXPECT_EQ(column("propagation_node"), "");
  EXPECT_EQ(updates(), 0u);
}

TEST_F(PropagationModeCommandTest, EnablingIsAutoAndDisablingIsOffInThePayloadTheRowAndTheManager) {
  json payload = ok("enable_propagation", {{"enabled", true}});
  EXPECT_EQ(payload["mode"], "auto");
  EXPECT_EQ(column("propagation_enabled"), "1");
  EXPECT_TRUE(manager().propagation_enabled);

  set_relay(pt::node(0x21));
  payload = ok("enable_propagation", {{"enabled", false}});
  EXPECT_EQ(payload["mode"], "off");
  EXPECT_EQ(payload["enabled"], false);
  EXPECT_EQ(column("propagation_mode"), "off");
  EXPECT_EQ(column("propagation_enabled"), "0");
  EXPECT_FALSE(manager().propagation_enabled);
  EXPECT_EQ(relay(), std::nullopt);
}

TEST_F(PropagationModeCommandTest, FavorStaticIsStoredOnlyWhenGiven) {
  ok("set_propagation_mode", {{"mode", "auto"}, {"favorStatic", false}});
  EXPECT_EQ(column("propagation_auto_favor_static"), "0");
  ok("set_propagation_mode", {{"mode", "manual"}, {"favorStatic", nullptr}});
  EXPECT_EQ(column("propagation_auto_favor_static"), "0");
  const json payload = ok("set_propagation_mode", {{"mode", "auto"}, {"favorStatic", true}});
  EXPECT_EQ(column("propagation_auto_favor_static"), "1");
  EXPECT_EQ(payload["favor_static"], true);
}

TEST_F(PropagationModeCommandTest, ANodeHashMustBe32HexCharactersAndIsKeptInLowerCase) {
  struct Case {
    std::string hash;
    std::optional<std::string> stored;  // nothing: refused
  };
  std::string one_bad = kNode;
  one_bad[17] = 'g';
  std::string with_nul = kNode;
  with_nul[5] = '\0';
  std::string fullwidth;
  for (int i = 0; i < 32; ++i) fullwidth += "\uff11";  // FULLWIDTH DIGIT ONE
  std::string arabic_indic;
  for (int i = 0; i < 32; ++i) arabic_indic += "\u0663";
  std::string long_hex;
  while (long_hex.size() < 10240) long_hex += kNode;
  const std::vector<Case> cases = {
      {"  " + upper(kNode) + "\t", kNode},
      {kNode.substr(0, 16) + upper(kNode.substr(16)), kNode},
      // Cut to 128 characters before the trim: the blanks and the tail fall away.
      {kNode + std::string(200, ' ') + "zz", kNode},
      {"", ""},
      {"   ", ""},
      {kNode.substr(1), std::nullopt},
      {kNode + "0", std::nullopt},
      {one_bad, std::nullopt},
      {"0x" + kNode.substr(2), std::nullopt},
      {"0x" + kNode, std::nullopt},
      {with_nul, std::nullopt},
      {fullwidth, std::nullopt},
      {arabic_indic, std::nullopt},
      {long_hex, std::nullopt},
      {kNode.substr(0, 16) + " " + kNode.substr(16, 15), std::nullopt},
  };
  for (const auto& c : cases) {
    ok("set_propagation_node", {{"hash", "ffffffffffffffffffffffffffffffff"}});
    const size_t events = updates();
    if (c.stored) {
      const json payload = ok("set_propagation_node", {{"hash", c.hash}});
      EXPECT_EQ(column("propagation_node"), *c.stored) << c.hash;
      EXPECT_EQ(payload["mode"], "auto");
      EXPECT_EQ(updates(), events + 1);
    } else {
      EXPECT_EQ(refused("set_propagation_node", {{"hash", c.hash}}), bad_request(kNodeHashRefusedText)) << c.hash.size();
      EXPECT_EQ(column("propagation_node"), "ffffffffffffffffffffffffffffffff");
      EXPECT_EQ(updates(), events);
    }
  }
}

TEST_F(PropagationModeCommandTest, ANodeSetInAutoIsOnlyStoredAndTakenUpWhenManualIsChosen) {
  ok("set_propagation_mode", {{"mode", "auto"}});
  ok("set_propagation_node", {{"hash", " " + upper(kNode) + " "}});
  EXPECT_EQ(manager_node(), std::nullopt);
  EXPECT_EQ(column("propagation_node"), kNode);

  set_relay(pt::node(0x22));
  const json payload = ok("set_propagation_mode", {{"mode", " manual "}});
  EXPECT_EQ(manager_node(), node_hash(kNode));
  EXPECT_EQ(manager().router.outbound_propagation_node, node_hash(kNode));
  EXPECT_TRUE(manager().propagation_enabled);
  EXPECT_EQ(relay(), std::nullopt);
  EXPECT_EQ(payload["mode"], "manual");
  EXPECT_EQ(payload["propagation_node"], kNode);
  EXPECT_EQ(payload["auto_active_node"], nullptr);
  EXPECT_EQ(column("propagation_enabled"), "1");
}

TEST_F(PropagationModeCommandTest, AnEmptyNodeInManualRestartsTheClientWithoutANode) {
  ok("set_propagation_node", {{"hash", kNode}});
  ok("set_propagation_mode", {{"mode", "manual"}});
  ASSERT_EQ(manager_node(), node_hash(kNode));
  set_relay(pt::node(0x23));
  const json payload = ok("set_propagation_node", {{"hash", ""}});
  EXPECT_EQ(manager_node(), std::nullopt);
  EXPECT_EQ(manager().router.outbound_propagation_node, std::nullopt);
  EXPECT_EQ(relay(), std::nullopt);
  EXPECT_EQ(column("propagation_node"), "");
  EXPECT_EQ(payload["propagation_node"], nullptr);
}

TEST_F(PropagationModeCommandTest, ManualModeUsesOnlyAStoredTextOf32HexDigits) {
  struct Case {
    std::string stored;
    std::optional<std::string> node;  // what the manager runs with, and the row afterwards
  };
  const std::vector<Case> cases = {
      {"not a node", std::nullopt},
      {std::string(32, 'z'), std::nullopt},
      {kNode.substr(1) + " ", std::nullopt},
      // A row from before hashes were folded.
      {upper(kNode), kNode},
  };
  for (const auto& c : cases) {
    ok("set_propagation_mode", {{"mode", "off"}});
    fx_.exec("UPDATE identities SET propagation_node = '" + c.stored + "'");
    ok("set_propagation_mode", {{"mode", "manual"}});
    if (c.node) {
      EXPECT_EQ(manager_node(), node_hash(*c.node)) << c.stored;
      EXPECT_EQ(column("propagation_node"), *c.node);
    } else {
      EXPECT_EQ(manager_node(), std::nullopt) << c.stored;
      EXPECT_EQ(column("propagation_node"), c.stored);
    }
  }
}

TEST_F(PropagationModeCommandTest, EveryChangeEndsWithItsOwnUpdateAndAutoMayAddOne) {
  struct Step {
    std::string name;
    json args;
    std::function<void()> before;
    size_t events;
  };
  const std::vector<Step> steps = {
      {"get_propagation_status", json::object(), nullptr, 0},
      {"set_propagation_mode", {{"mode", "off"}}, nullptr, 1},
      // No candidate: the status is published before the command's own.
      {"set_propagation_mode", {{"mode", "auto"}}, nullptr, 2},
      // A new choice announces itself.
      {"set_propagation_mode", {{"mode", "auto"}}, [this] { add_candidate(0x31); }, 2},
      // The same choice again: only the command's own.
      {"set_propagation_mode", {{"mode", "auto"}}, nullptr, 1},
      {"set_propagation_node", {{"hash", kNode}}, nullptr, 1},
      {"set_propagation_mode", {{"mode", "manual"}}, nullptr, 1},
      {"set_propagation_node", {{"hash", ""}}, nullptr, 1},
      {"enable_propagation", {{"enabled", false}}, nullptr, 1},
  };
  for (const auto& step : steps) {
    if (step.before) step.before();
    const size_t before = updates();
    const json payload = ok(step.name, step.args);
    EXPECT_EQ(updates() - before, step.events) << step.name << " " << step.args.dump();
    // The answer is the status as the last event showed it.
    if (step.events > 0) {
      EXPECT_EQ(fx_.emitter().named("propagation_update").back().payload, payload) << step.name;
    }
  }
  EXPECT_EQ(relay(), std::nullopt);
}

TEST_F(PropagationModeCommandTest, AutoModeAppliesTheBestCandidate) {
  add_candidate(0x32, 3);
  add_candidate(0x33, 1);
  const json payload = ok("set_propagation_mode", {{"mode", "auto"}, {"favorStatic", false}});
  EXPECT_EQ(relay(), pt::node(0x33));
  EXPECT_EQ(manager_node(), pt::node(0x33));
  EXPECT_EQ(payload["auto_active_node"], pt::hex(0x33));
  EXPECT_EQ(payload["propagation_node"], pt::hex(0x33));
}

TEST_F(PropagationModeCommandTest, AFailedModeWriteIsRefusedAndTheRunningChoiceStays) {
  ok("set_propagation_node", {{"hash", kNode}});
  ok("set_propagation_mode", {{"mode", "manual"}});
  fx_.exec("CREATE TRIGGER refuse_mode BEFORE UPDATE OF propagation_mode ON identities "
           "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  const size_t events = updates();
  const json refusal = {{"code", "database_unavailable"}, {"message", "Failed to save Offline Inbox mode: disk is full"}};
  EXPECT_EQ(refused("set_propagation_mode", {{"mode", "off"}}), refusal);
  EXPECT_EQ(refused("enable_propagation", {{"enabled", false}}), refusal);
  EXPECT_EQ(refused("set_propagation_mode", {{"mode", "auto"}, {"favorStatic", false}}), refusal);
  EXPECT_EQ(column("propagation_mode"), "manual");
  EXPECT_EQ(column("propagation_auto_favor_static"), "1");
  EXPECT_TRUE(manager().propagation_enabled);
  EXPECT_EQ(manager_node(), node_hash(kNode));
  EXPECT_EQ(updates(), events);
  EXPECT_EQ(ok("get_propagation_status")["mode"], "manual");
}

TEST_F(PropagationModeCommandTest, AFailedNodeWriteIsRefusedAndChangesNothing) {
  ok("set_propagation_node", {{"hash", kNode}});
  ok("set_propagation_mode", {{"mode", "manual"}});
  fx_.exec("CREATE TRIGGER refuse_node BEFORE UPDATE OF propagation_node ON identities "
           "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  const size_t events = updates();
  EXPECT_EQ(refused("set_propagation_node", {{"hash", ""}}),
            (json{{"code", "internal_error"},
                  {"message", "Failed to save Offline Inbox node: propagation_node: disk is full"}}));
  EXPECT_EQ(manager_node(), node_hash(kNode));
  EXPECT_EQ(column("propagation_node"), kNode);
  EXPECT_EQ(updates(), events);
}

class PropagationModeWithoutManagerTest : public PropagationCommandTest {
 protected:
  PropagationModeWithoutManagerTest() : PropagationCommandTest(false) {}
};

TEST_F(PropagationModeWithoutManagerTest, TheRowChangesAndTheCommandsStillAnswer) {
  set_relay(pt::node(0x24));
  EXPECT_EQ(ok("set_propagation_node", {{"hash", kNode}})["mode"], "auto");
  const json payload = ok("set_propagation_mode", {{"mode", "manual"}});
  EXPECT_EQ(payload["mode"], "manual");
  EXPECT_EQ(payload["propagation_node"], kNode);
  EXPECT_EQ(payload["enabled"], false);
  EXPECT_EQ(relay(), std::nullopt);
  EXPECT_EQ(ok("enable_propagation", {{"enabled", false}})["mode"], "off");
  EXPECT_EQ(column("propagation_enabled"), "0");
  EXPECT_EQ(updates(), 3u);
}

}  // namespace
}  // namespace corvanta::commands::mode_command_test
