#include "corvanta-commands/commands/interfaces/transport_mode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "corvanta-commands/commands/interfaces/command_testing.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-db/settings.hpp"
#include "corvanta-runtime/rns_config/store.hpp"
#include "corvanta-runtime/runtime_state.hpp"

namespace corvanta::commands {
namespace {

using interfaces_testing::client_section;
using interfaces_testing::InterfaceCommandTest;
using nlohmann::json;

std::string hub_client(const std::string& name, size_t hub, bool enabled = true) {
  const auto h = runtime::public_hubs()[hub];
  return client_section(name, std::string(h.host), h.port) + (enabled ? "" : "    enabled = no\n");
}

const std::string kRNode = "  [[Radio]]\n    type = RNodeInterface\n    port = /dev/ttyUSB0\n";

class TransportModeCommands : public InterfaceCommandTest {
 protected:
  // Makes the state hold a client instance of another program's shared instance.
  void become_shared_instance_client() {
    transport_.emplace(fx_.state());
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value->mode = rns::runtime::InstanceMode::Client;
    fx_.state().rns.value->config_dir = config_dir_;
  }
  std::optional<testing::FakeTransport> transport_;
  std::filesystem::path config_dir_ = dir();
};

TEST_F(TransportModeCommands, ModeFollowsNetworkInterfacesHubsAndTheSharedInstance) {
  struct Case {
    std::string what;
    json args;
    std::string interfaces;
    bool client = false;
    std::optional<json> status;  // nothing: refused with `refusal`
    json refusal = nullptr;
    std::optional<bool> file_enable;
  };
  const json conflict = {{"code", "conflict"},
                         {"message", "Transport Mode can't be enabled while connected to more than 1 public server."}};
  const json bad = {{"code", "bad_request"}, {"message", "transport mode must be off | auto | on"}};
  const auto status = [](const char* mode, bool enabled, bool configured, bool suppressed) {
    return json{{"mode", mode}, {"enabled", enabled}, {"configured_enabled", configured}, {"suppressed", suppressed}};
  };
  const std::string two_hubs = hub_client("H1", 0) + hub_client("H2", 2);
  const std::vector<Case> cases = {
      {"on, trimmed", {{"mode", " on "}}, "", false, status("on", true, true, false), nullptr, true},
      {"ON is refused", {{"mode", "ON"}}, "", false, std::nullopt, bad},
      {"empty is refused", {{"mode", ""}}, "", false, std::nullopt, bad},
      {"on with two hubs", {{"mode", "on"}}, two_hubs, false, std::nullopt, conflict},
      {"one hub and another host of it count once", {{"mode", "on"}}, hub_client("H1", 0) + hub_client("H1b", 1),
       false, status("on", true, true, false), nullptr, true},
      {"a disabled second hub does not count", {{"mode", "on"}}, hub_client("H1", 0) + hub_client("H2", 2, false),
       false, status("on", true, true, false), nullptr, true},
      {"off with two hubs", {{"mode", "off"}}, two_hubs, false, status("off", false, false, false), nullptr, false},
      {"auto on wifi with a trailing blank and one hub", {{"mode", "auto"}, {"network_type", "Wifi "}},
       hub_client("H1", 0), false, status("auto", true, true, false), nullptr, true},
      {"auto without a network type counts as unknown", {{"mode", "auto"}}, hub_client("H1", 0), false,
       status("auto", true, true, false), nullptr, true},
      {"auto with an enabled radio", {{"mode", "auto"}}, hub_client("H1", 0) + kRNode, false,
       status("auto", false, false, false), nullptr, false},
      {"auto with only disabled entries", {{"mode", "auto"}}, hub_client("H1", 0, false), false,
       status("auto", false, false, false), nullptr, false},
      {"auto on cellular with two hubs", {{"mode", "auto"}, {"network_type", "cellular"}}, two_hubs, false,
       status("auto", false, false, false), nullptr, false},
      {"auto on wifi with two hubs", {{"mode", "auto"}, {"network_type", "wifi"}}, two_hubs, false, std::nullopt,
       conflict},
      {"on as a shared-instance client", {{"mode", "on"}}, "", true, status("on", false, true, true), nullptr, true},
      {"auto as a shared-instance client", {{"mode", "auto"}}, hub_client("H1", 0), true,
       status("auto", false, true, true), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config("[reticulum]\n  enable_transport = False\n\n[interfaces]\n" + c.interfaces);
    fx_.exec("DELETE FROM settings");
    fx_.emitter().clear();
    transport_.reset();
    {
      std::unique_lock lock(fx_.state().rns.mutex);
      fx_.state().rns.value.reset();
    }
    if (c.client) become_shared_instance_client();
    const auto before = config();
    const auto answer = call("set_transport_mode", {{"args", c.args}});
    if (!c.status) {
      ASSERT_FALSE(answer.resolved) << answer.json;
      EXPECT_EQ(json::parse(answer.json), c.refusal);
      EXPECT_EQ(config(), before);
      EXPECT_FALSE(db::get_setting(fx_.db(), "transport_mode"));
      continue;
    }
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), *c.status);
    EXPECT_EQ(fx_.emitter().named("transport_mode_updated").back().payload, *c.status);
    EXPECT_EQ(runtime::config_enable_transport(dir()), *c.file_enable);
    EXPECT_EQ(db::get_setting(fx_.db(), "transport_mode"), c.status->at("mode").get<std::string>());
    EXPECT_EQ(db::get_setting(fx_.db(), "transport_network_type"), c.args.value("network_type", "unknown"));
    if (transport_) {
      transport_->serve([](const auto&) { return std::nullopt; });
      ASSERT_EQ(transport_->others.size(), 1u);
      const auto* sent = std::get_if<rns::transport::cmd::SetTransportEnabled>(&transport_->others[0]);
      ASSERT_TRUE(sent);
      EXPECT_FALSE(sent->enabled) << "a client's transport stays off";
    }
  }
}

TEST_F(TransportModeCommands, NetworkTypeChangesMoveOnlyModeAuto) {
  write_config("[reticulum]\n  enable_transport = True\n\n[interfaces]\n" + hub_client("H1", 0));
  fx_.exec("INSERT INTO settings (key, value) VALUES ('transport_mode', 'on')");
  auto answer = call("network_type_changed", {{"args", {{"network_type", "cellular"}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(json::parse(answer.json), (json{{"mode", "on"}, {"updated", false}}));
  EXPECT_EQ(db::get_setting(fx_.db(), "transport_network_type"), "cellular");
  EXPECT_EQ(fx_.emitter().count("transport_mode_updated"), 0u);
  EXPECT_TRUE(runtime::config_enable_transport(dir()));

  fx_.exec("UPDATE settings SET value = 'auto' WHERE key = 'transport_mode'");
  answer = call("network_type_changed", {{"args", json::object()}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(json::parse(answer.json)["configured_enabled"], true);
  EXPECT_EQ(db::get_setting(fx_.db(), "transport_network_type"), "unknown");
  EXPECT_EQ(fx_.emitter().count("transport_mode_updated"), 1u);

  const auto malformed = call("network_type_changed", {{"args", 5}});
  ASSERT_FALSE(malformed.resolved);
  EXPECT_NE(malformed.json.find("NetworkTypeArgs"), std::string::npos) << malformed.json;
}

TEST_F(TransportModeCommands, StoredModeReadsBackOrFallsBackToTheConfiguration) {
  write_config("[reticulum]\n  enable_transport = True\n");
  struct Case {
    std::optional<std::string> stored;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "on"}, {" auto ", "auto"}, {"AUTO", "on"}, {"off", "off"}}) {
    fx_.exec("DELETE FROM settings");
    if (c.stored) {
      ASSERT_TRUE(db::set_setting(fx_.db(), "transport_mode", *c.stored));
    }
    EXPECT_EQ(load_transport_mode(fx_.state()), c.expected) << c.stored.value_or("<none>");
  }
}

}  // namespace
}  // namespace corvanta::commands
