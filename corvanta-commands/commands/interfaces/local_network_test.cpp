#include "corvanta-commands/commands/interfaces/local_network.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvanta-commands/commands/interfaces/command_testing.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/rns_config/editors.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::commands {
namespace {

using interfaces_testing::InterfaceCommandTest;
using interfaces_testing::section_value;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kLocalBase = "[reticulum]\n  share_instance = No\n\n[interfaces]\n"
                               "  [[Hub]]\n    type = TCPClientInterface\n    target_host = 10.0.0.1\n"
                               "    target_port = 4242\n";

class LocalNetworkCommands : public InterfaceCommandTest {
 protected:
  LocalNetworkCommands() { write_config(kLocalBase); }

  // A running node whose transport answers the interface listing with `rows`.
  testing::FakeTransport& run_node(std::vector<rns::transport::InterfaceStatRpcEntry> rows = {}) {
    const auto config_dir = dir();  // the identity's, before an instance stands in the state
    transport_.emplace(fx_.state());
    rows_ = std::move(rows);
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value->config_dir = config_dir;
    return *transport_;
  }
  // Drives until `done`, answering the transport's requests meanwhile.
  void drive_serving(const std::function<bool()>& done) {
    fx_.drive_until([&] {
      transport_->serve([&](const rns::transport::RpcRequest&) -> std::optional<rns::transport::RpcResponse> {
        return rns::transport::response::InterfaceStats{rows_};
      });
      return done();
    });
  }
  std::vector<uint64_t> deregistered() const {
    std::vector<uint64_t> ids;
    for (const auto& command : transport_->others)
      if (const auto* gone = std::get_if<rns::transport::cmd::DeregisterInterface>(&command))
        ids.push_back(gone->interface_id);
    return ids;
  }

  std::optional<testing::FakeTransport> transport_;
  std::vector<rns::transport::InterfaceStatRpcEntry> rows_;
};

rns::transport::InterfaceStatRpcEntry live_row(uint64_t id, std::string name) {
  rns::transport::InterfaceStatRpcEntry row;
  row.id = id;
  row.name = std::move(name);
  return row;
}

TEST_F(LocalNetworkCommands, EnableWritesTheGivenOptionsOrRefusesThemAndKeepsTheFile) {
  struct Case {
    std::string what;
    std::string args;     // the whole argument object
    std::string outcome;  // the lines written after the header; or "bad:<message>", "write", "frame"
  };
  const std::string head = "\n  [[Local Network]]\n    type = AutoInterface\n    enabled = true\n";
  const std::vector<Case> cases = {
      {"no options", R"({})", ""},
      {"null options", R"({"options": null})", ""},
      {"every option", R"({"options": {"group_id": "corvanta-test", "discovery_scope": " SiTe ", "discovery_port": 1000,
          "data_port": 1001, "multicast_address_type": "PERM", "devices": ["veth0", "eth1"],
          "ignored_devices": ["wlan0"], "configured_bitrate": 0}})",
       "    group_id = corvanta-test\n    discovery_scope =  SiTe \n    discovery_port = 1000\n    data_port = 1001\n"
       "    multicast_address_type = PERM\n    devices = veth0,eth1\n    ignored_devices = wlan0\n"
       "    configured_bitrate = 0\n"},
      {"the options as an array of eight", R"({"options": ["g1", null, null, 2000, null, [], null, 9600]})",
       "    group_id = g1\n    data_port = 2000\n    configured_bitrate = 9600\n"},
      {"empty group_id", R"({"options": {"group_id": ""}})", "bad:group_id must be 1-63 characters"},
      {"group_id of 64", R"({"options": {"group_id": ")" + std::string(64, 'g') + R"("}})",
       "bad:group_id must be 1-63 characters"},
      {"group_id with a blank", R"({"options": {"group_id": "a b"}})", "bad:group_id may contain only [A-Za-z0-9_-]"},
      {"discovery_port 0", R"({"options": {"discovery_port": 0}})", "bad:discovery_port and data_port must be 1-65535"},
      {"equal ports", R"({"options": {"discovery_port": 5, "data_port": 5}})",
       "bad:discovery_port and data_port must differ"},
      {"unknown scope", R"({"options": {"discovery_scope": "Galaxy"}})",
       "bad:Invalid discovery_scope: unknown discovery scope: galaxy"},
      {"unknown address type", R"({"options": {"multicast_address_type": "x"}})",
       "bad:Invalid multicast_address_type: unknown multicast address type: x"},
      {"blank name", R"({"name": "   "})", "write"},
      {"name with =", R"({"name": "a=b"})", "write"},
      {"a device entry empty", R"({"options": {"devices": ["eth0", ""]}})", "write"},
      {"a device with ,", R"({"options": {"devices": ["a,b"]}})", "write"},
      {"a device with NUL", R"({"options": {"devices": ["a\u0000b"]}})", "write"},
      {"an ignored device with #", R"({"options": {"ignored_devices": ["a#b"]}})", "write"},
      {"port 65536", R"({"options": {"data_port": 65536}})", "frame"},
      {"port -1", R"({"options": {"data_port": -1}})", "frame"},
      {"port as text", R"({"options": {"data_port": "1"}})", "frame"},
      {"nested device", R"({"options": {"devices": [["eth0"]]}})", "frame"},
      {"duplicate key", R"({"options": {"group_id": "a", "group_id": "b"}})", "frame"},
      {"nine values", R"({"options": [null, null, null, null, null, null, null, null, null]})", "frame"},
      {"options of the wrong type", R"({"options": "all"})", "frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(kLocalBase);
    fx_.emitter().clear();
    const auto answer = call_text("enable_auto_interface", c.args);
    if (c.outcome.starts_with("bad:") || c.outcome == "write" || c.outcome == "frame") {
      ASSERT_FALSE(answer.resolved) << answer.json;
      EXPECT_EQ(config(), kLocalBase) << "the file as before";
      const auto reported = steps("enable_auto");
      if (c.outcome == "frame") {
        EXPECT_TRUE(json::parse(answer.json).is_string()) << answer.json;
        EXPECT_TRUE(reported.empty());
      } else if (c.outcome == "write") {
        EXPECT_EQ(json::parse(answer.json), (json{{"code", "internal_error"}, {"message", "Config write error"}}));
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0]["step"], "Failed");
      } else {
        EXPECT_EQ(json::parse(answer.json), (json{{"code", "bad_request"}, {"message", c.outcome.substr(4)}}));
        EXPECT_TRUE(reported.empty());
      }
      continue;
    }
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}}));
    EXPECT_EQ(config(), kLocalBase + head + c.outcome);
    const auto last = final_step("enable_auto");
    EXPECT_EQ(last["step"], "Config saved (RNS not running)");
    EXPECT_TRUE(last["error"].is_null());
  }
}

TEST_F(LocalNetworkCommands, TheRunningSettingsFollowTheOptionsAndTheDefaults) {
  const auto plain = auto_config_of("Local Network", {});
  EXPECT_EQ(plain.group_id, "reticulum");
  EXPECT_EQ(plain.discovery_port, 29716);
  EXPECT_EQ(plain.data_port, 42671);
  EXPECT_EQ(plain.discovery_scope, rns::iface::DiscoveryScope::Link);
  EXPECT_EQ(plain.multicast_address_type, rns::iface::MulticastAddressType::Temporary);
  EXPECT_FALSE(plain.devices);
  EXPECT_FALSE(plain.configured_bitrate);

  const auto given = auto_config_of("Lan", {.group_id = "g", .discovery_scope = " SiTe ", .devices = std::vector<std::string>{"veth0"}});
  EXPECT_EQ(given.name, "Lan");
  EXPECT_EQ(given.discovery_scope, rns::iface::DiscoveryScope::Site);
  EXPECT_EQ(given.devices, std::vector<std::string>{"veth0"});
  EXPECT_FALSE(auto_config_of("Lan", {.devices = std::vector<std::string>{}}).devices)
      << "an empty list writes no line, and the running interface does as the next start will";
}

TEST_F(LocalNetworkCommands, EnablingTwiceKeepsOneSectionWithTheSecondOptions) {
  ASSERT_TRUE(call("enable_auto_interface", {{"name", "Lan"}, {"options", {{"group_id", "first"}}}}).resolved);
  final_step("enable_auto");
  ASSERT_TRUE(call("enable_auto_interface", {{"name", " Lan "}, {"options", {{"data_port", 5000}}}}).resolved);
  final_step("enable_auto");
  const auto text = config().value();
  size_t headers = 0;
  for (size_t at = text.find("[[Lan]]"); at != std::string::npos; at = text.find("[[Lan]]", at + 1)) ++headers;
  EXPECT_EQ(headers, 1u) << text;
  EXPECT_EQ(section_value(text, "Lan", "data_port"), "5000");
  EXPECT_EQ(section_value(text, "Lan", "group_id"), std::nullopt);
  EXPECT_EQ(section_value(text, "Hub", "target_port"), "4242");
}

TEST_F(LocalNetworkCommands, DisableRemovesEveryLocalNetworkOrTheNamedSectionOnly) {
  const std::string two_auto = kLocalBase +
                               "  [[Lan A]]\n    type = AutoInterface\n"
                               "  [[Lan B]]\n    type = AutoInterface\n    group_id = x\n";
  struct Case {
    std::string what;
    json args;
    std::vector<std::string> gone;
  };
  for (const auto& c : {Case{"no name", json::object(), {"Lan A", "Lan B"}},
                        Case{"a blank name", {{"name", "  "}}, {"Lan A", "Lan B"}},
                        Case{"one name", {{"name", " Lan B "}}, {"Lan B"}},
                        Case{"a name of another kind", {{"name", "Hub"}}, {"Hub"}}}) {
    SCOPED_TRACE(c.what);
    write_config(two_auto);
    fx_.emitter().clear();
    const auto answer = call("disable_auto_interface", c.args);
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}}));
    const auto text = config().value();
    for (const std::string name : {"Lan A", "Lan B", "Hub"}) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(section_value(text, name, "type").has_value(), !gone) << name;
    }
    EXPECT_EQ(final_step("disable_auto")["step"], "Local Network disabled");
  }
  write_config(kLocalBase);
  ASSERT_TRUE(call("disable_auto_interface", json::object()).resolved);
  EXPECT_EQ(config(), kLocalBase) << "nothing to remove writes nothing";
  EXPECT_EQ(final_step("disable_auto")["step"], "Local Network disabled");
}

TEST_F(LocalNetworkCommands, DisableDeregistersTheLiveInterfacesOfTheRemovedNames) {
  write_config(kLocalBase + "  [[Lan]]\n    type = AutoInterface\n");
  run_node({live_row(3, "Hub"), live_row(4, "Lan"), live_row(6, "Lan")});
  ASSERT_TRUE(call("disable_auto_interface", json::object()).resolved);
  drive_serving([&] { return !steps("disable_auto").empty(); });
  EXPECT_EQ(deregistered(), (std::vector<uint64_t>{4, 6}));
}

// A start that fails or takes too long leaves the file as it was before the enable: the
// section it replaced comes back and, when it ran, starts again.
TEST_F(LocalNetworkCommands, AFailedOrAbandonedStartPutsBackWhatItReplaced) {
  const std::string tuned = "  [[Lan]]\n    type = AutoInterface\n    enabled = true\n    group_id = tuned\n";
  struct Case {
    std::string what;
    std::string before;  // the Lan section before the enable
    bool slow;           // the start outlasts the limit
    std::string step;
    std::string error;
    std::vector<std::string> started;  // the group of every start
    std::optional<std::string> group_after;
  };
  const std::vector<Case> cases = {
      {"a failed start replacing a running section", tuned, false, "Spawn failed", "Auto interface spawn failed: busy",
       {"new", "tuned"}, "tuned"},
      {"a failed start replacing a paused section", tuned + "    interface_enabled = false\n", false, "Spawn failed",
       "Auto interface spawn failed: busy", {"new"}, "tuned"},
      {"a failed start of a new section", "", false, "Spawn failed", "Auto interface spawn failed: busy", {"new"},
       std::nullopt},
      {"a start past the limit", tuned, true, "Spawn timed out",
       "Local Network spawn timed out; check network permissions", {"new", "tuned"}, "tuned"},
  };
  run_node();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(kLocalBase + c.before);
    fx_.emitter().clear();
    transport_->others.clear();
    const auto text = config().value();
    std::optional<ReplacedAutoSection> replaced;
    if (!c.before.empty()) {
      replaced = ReplacedAutoSection{.section = *interface_subsection_text(text, "Lan")};
      if (c.before == tuned) replaced->plan = auto_config_from_entry(json{{"name", "Lan"}, {"group_id", "tuned"}});
    }
    ASSERT_TRUE(runtime::add_interface_to_config(dir(), "Lan", "  [[Lan]]\n    type = AutoInterface\n"));
    std::vector<std::string> started;
    AutoSpawner spawn = [&](StatePtr state, rns::iface::AutoInterfaceConfig wanted)
        -> asio::awaitable<rns::runtime::RuntimeSpawnResult> {
      started.push_back(wanted.group_id);
      if (wanted.group_id != "new") co_return 8;
      if (!c.slow) co_return std::unexpected(std::string("Auto interface spawn failed: busy"));
      co_await state->timers.sleep_for(kAutoSpawnLimit + 5s);
      co_return 7;
    };
    auto settings = auto_config_of("Lan", {.group_id = "new"});
    auto task = fx_.start(enable_auto_interface_task(fx_.state_ptr(), settings, dir(), replaced, spawn));
    drive_serving([&] { return task.ready(); });
    const auto last = steps("enable_auto").back();
    EXPECT_EQ(last["step"], c.step);
    EXPECT_EQ(last["error"], c.error);
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(section_value(config().value(), "Lan", "group_id"), c.group_after) << *config();
    EXPECT_EQ(section_value(config().value(), "Hub", "target_port"), "4242");
    if (c.slow) {
      // The abandoned start ends later and registers: what it registered is removed at once.
      drive_serving([&] { return !deregistered().empty(); });
      EXPECT_EQ(deregistered(), std::vector<uint64_t>{7});
    }
  }
}

TEST_F(LocalNetworkCommands, AStartWithinTheLimitReportsEnabled) {
  run_node({live_row(2, "Lan")});
  write_config(kLocalBase + "  [[Lan]]\n    type = AutoInterface\n");
  AutoSpawner spawn = [](StatePtr state, rns::iface::AutoInterfaceConfig) -> asio::awaitable<rns::runtime::RuntimeSpawnResult> {
    co_await state->timers.sleep_for(kAutoSpawnLimit - 1s);
    co_return 9;
  };
  auto task = fx_.start(enable_auto_interface_task(fx_.state_ptr(), auto_config_of("Lan", {}), dir(), std::nullopt, spawn));
  drive_serving([&] { return task.ready(); });
  EXPECT_EQ(steps("enable_auto").back()["step"], "Local Network enabled");
  EXPECT_EQ(deregistered(), std::vector<uint64_t>{2}) << "the running interface of the name is stopped first";
  EXPECT_TRUE(section_value(config().value(), "Lan", "type"));
}

}  // namespace
}  // namespace corvanta::commands
