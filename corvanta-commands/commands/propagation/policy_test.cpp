#include "corvanta-commands/commands/propagation/policy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "corvanta-commands/commands/propagation/fixture_testing.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/propagation/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "lxmf-core/propagation/store.hpp"

namespace corvanta::commands::policy_command_test {
namespace {

using namespace propagation_testing;
using nlohmann::json;

class PolicyCommandTest : public PropagationCommandTest {
 protected:
  PolicyCommandTest() {
    auto hosted = std::make_shared<lxmf::SharedPropagationNode>();
    hosted->node = lxmf::new_in_memory_propagation_node({.stamp_cost = 16}, runtime::propagation_testing::node(0x61));
    std::lock_guard lock(fx_.state().propagation_node.mutex);
    fx_.state().propagation_node.value = hosted;
  }
  std::optional<uint8_t> router_inbound_cost() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return manager().router.config.inbound_stamp_cost;
  }
  bool router_hosting() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return manager().router.config.propagation_hosting;
  }
  uint8_t router_hosted_cost() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return manager().router.config.propagation_stamp_cost;
  }
  uint8_t hosted_node_cost() {
    auto hosted = fx_.state().propagation_node.value;
    std::lock_guard lock(hosted->mutex);
    return hosted->node.config.stamp_cost;
  }
  void no_interface_online() {
    runtime::store_interface_stats_snapshot(
        fx_.state(), json{{"interface_stats", {{"interfaces", json::array({{{"name", "Hub"}, {"online", false}}})}}}});
  }
};

TEST_F(PolicyCommandTest, StampSettingsAreStoredAppliedToTheRouterAndShown) {
  struct Case {
    json args;
    std::string enforce;
    std::string cost;
    std::optional<uint8_t> router;
  };
  const std::vector<Case> cases = {
      {{{"enforce", true}}, "1", "8", 8},
      {{{"enforce", false}}, "0", "0", std::nullopt},
      // Enforced with cost 0: the router asks nothing, the payload still shows it on.
      {{{"enforce", true}, {"required_cost", 0}}, "1", "0", std::nullopt},
      {{{"enforce", true}, {"required_cost", 32}}, "1", "32", 32},
      {{{"enforce", true}, {"required_cost", nullptr}}, "1", "8", 8},
      {{{"enforce", false}, {"required_cost", 12}}, "0", "12", std::nullopt},
      {json::object(), "0", "0", std::nullopt},
      {{{"enforce", true}, {"unknown", "ignored"}}, "1", "8", 8},
      {json::array({true, 12}), "1", "12", 12},
      {json::array({true}), "1", "8", 8},
  };
  for (const auto& c : cases) {
    const size_t events = updates();
    const json payload = ok("set_stamp_settings", {{"args", c.args}});
    EXPECT_EQ(setting("enforce_stamps"), c.enforce) << c.args.dump();
    EXPECT_EQ(setting("required_stamp_cost"), c.cost) << c.args.dump();
    EXPECT_EQ(router_inbound_cost(), c.router) << c.args.dump();
    EXPECT_EQ(payload["enforce_stamps"], c.enforce == "1");
    EXPECT_EQ(payload["required_stamp_cost"], std::stoi(c.cost));
    EXPECT_EQ(updates(), events + 1);
    EXPECT_EQ(fx_.emitter().named("propagation_update").back().payload, payload);
  }
}

TEST_F(PolicyCommandTest, HostingIsStoredAppliedToRouterAndNodeAndShown) {
  struct Case {
    json args;
    std::string enabled;
    std::string cost;
  };
  const std::vector<Case> cases = {
      {{{"enabled", true}, {"stamp_cost", 8}}, "1", "8"},
      // Without a cost the hosted one stays.
      {{{"enabled", true}}, "1", "8"},
      {{{"enabled", false}, {"stamp_cost", 12}}, "0", "12"},
      {json::array({true}), "1", "12"},
      {json::array({true, 32}), "1", "32"},
      {{{"stamp_cost", 0}}, "0", "0"},
  };
  for (const auto& c : cases) {
    const json payload = ok("set_propagation_hosting", {{"args", c.args}});
    EXPECT_EQ(setting("propagation_node_hosting_enabled"), c.enabled) << c.args.dump();
    EXPECT_EQ(setting("propagation_node_stamp_cost"), c.cost) << c.args.dump();
    EXPECT_EQ(router_hosting(), c.enabled == "1");
    EXPECT_EQ(router_hosted_cost(), std::stoi(c.cost));
    EXPECT_EQ(hosted_node_cost(), std::stoi(c.cost));
    EXPECT_EQ(payload["hosting_enabled"], c.enabled == "1");
    EXPECT_EQ(payload["local_node_stamp_cost"], std::stoi(c.cost));
  }
}

TEST_F(PolicyCommandTest, CostsAboveTheLimitAndMalformedRecordsChangeNothing) {
  struct Case {
    std::string name;
    std::string args;
    json want;  // the AppError; null for the frame's refusal
  };
  const json cost_refusal = {{"code", "bad_request"}, {"message", std::string(kStampCostRefusedText)}};
  const std::vector<Case> cases = {
      {"set_stamp_settings", R"({"args": {"enforce": true, "required_cost": 33}})", cost_refusal},
      {"set_stamp_settings", R"({"args": [false, 255]})", cost_refusal},
      {"set_propagation_hosting", R"({"args": {"enabled": true, "stamp_cost": 33}})", cost_refusal},
      {"set_stamp_settings", R"({"args": {"required_cost": 256}})", nullptr},
      {"set_stamp_settings", R"({"args": {"required_cost": -1}})", nullptr},
      {"set_stamp_settings", R"({"args": {"required_cost": 1.5}})", nullptr},
      {"set_stamp_settings", R"({"args": {"required_cost": "8"}})", nullptr},
      {"set_stamp_settings", R"({"args": {"enforce": "yes"}})", nullptr},
      {"set_stamp_settings", R"({"args": {"enforce": null}})", nullptr},
      {"set_stamp_settings", R"({"args": [true, 1, 2]})", nullptr},
      {"set_stamp_settings", R"({"args": 5})", nullptr},
      {"set_stamp_settings", R"({})", nullptr},
      {"set_stamp_settings", R"({"args": {"enforce": true, "enforce": false}})", nullptr},
      {"set_propagation_hosting", R"({"args": {"stamp_cost": -1}})", nullptr},
      {"set_propagation_hosting", R"({"args": {"enabled": 1}})", nullptr},
      {"set_propagation_hosting", R"({"args": [true, 8, 0]})", nullptr},
      {"set_propagation_hosting", R"({"args": {"enabled": true, "stamp_cost": 4, "stamp_cost": 5}})", nullptr},
  };
  for (const auto& c : cases) {
    const json answer = refused_text(c.name, c.args);
    if (c.want.is_null()) {
      ASSERT_TRUE(answer.is_string()) << c.args;
      EXPECT_TRUE(answer.get<std::string>().starts_with("invalid args `args` for command `" + c.name + "`")) << answer;
    } else {
      EXPECT_EQ(answer, c.want) << c.args;
    }
  }
  for (const char* key : {"enforce_stamps", "required_stamp_cost", "propagation_node_hosting_enabled",
                          "propagation_node_stamp_cost"}) {
    EXPECT_EQ(setting(key), std::nullopt) << key;
  }
  EXPECT_FALSE(fx_.state().enforce_stamps.load());
  EXPECT_EQ(fx_.state().propagation_stamp_cost.load(), 16);
  EXPECT_EQ(hosted_node_cost(), 16);
  EXPECT_EQ(updates(), 0u);
}

TEST_F(PolicyCommandTest, AStoredHostedCostAboveTheLimitIsRefusedWhenNoCostIsGiven) {
  fx_.state().propagation_stamp_cost.store(40);
  EXPECT_EQ(refused("set_propagation_hosting", {{"args", {{"enabled", true}}}}),
            (json{{"code", "bad_request"}, {"message", std::string(kStampCostRefusedText)}}));
  EXPECT_FALSE(fx_.state().propagation_hosting_enabled.load());
  EXPECT_EQ(ok("set_propagation_hosting", {{"args", {{"enabled", true}, {"stamp_cost", 10}}}})["local_node_stamp_cost"],
            10);
}

TEST_F(PolicyCommandTest, AFailedSettingsWriteIsRefusedAndTheRunningPolicyStays) {
  fx_.exec("CREATE TRIGGER refuse_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  EXPECT_EQ(refused("set_stamp_settings", {{"args", {{"enforce", true}}}}),
            (json{{"code", "database_unavailable"}, {"message", "Failed to save stamp settings: disk is full"}}));
  EXPECT_EQ(refused("set_propagation_hosting", {{"args", {{"enabled", true}, {"stamp_cost", 8}}}}),
            (json{{"code", "database_unavailable"}, {"message", "Failed to save hosting settings: disk is full"}}));
  EXPECT_FALSE(fx_.state().enforce_stamps.load());
  EXPECT_EQ(fx_.state().required_stamp_cost.load(), 0);
  EXPECT_FALSE(fx_.state().propagation_hosting_enabled.load());
  EXPECT_EQ(fx_.state().propagation_stamp_cost.load(), 16);
  EXPECT_EQ(router_inbound_cost(), std::nullopt);
  EXPECT_EQ(hosted_node_cost(), 16);
  EXPECT_EQ(updates(), 0u);
}

TEST_F(PolicyCommandTest, WithNoInterfaceOnlineTheCommandsAnswerAndTheAnnounceIsSkipped) {
  no_interface_online();
  base::log::ScopedLevel level(runtime::kRuntimeLogTarget, base::log::Level::info);
  base::log::Capture logs;
  EXPECT_EQ(ok("set_stamp_settings", {{"args", {{"enforce", true}}}})["required_stamp_cost"], 8);
  EXPECT_EQ(logs.count("announce skipped: no interfaces online"), 1u);
  EXPECT_EQ(ok("set_propagation_hosting", {{"args", {{"enabled", true}}}})["hosting_enabled"], true);
  EXPECT_EQ(logs.count("announce skipped: no interfaces online"), 2u);
  // Turning hosting off does not try to announce at all.
  EXPECT_EQ(ok("set_propagation_hosting", {{"args", {{"enabled", false}}}})["hosting_enabled"], false);
  EXPECT_EQ(logs.count("announce skipped: no interfaces online"), 2u);
}

}  // namespace
}  // namespace corvanta::commands::policy_command_test
