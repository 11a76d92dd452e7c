/*
 * Runs the add and update commands through the fixture's call and compares the answer, the
 * configuration text and the reported steps with what is expected. Most tests walk a table of
 * cases, and a round that changes the file or the event log sets them up afresh, so that no case
 * sees the one before it. An add answers before its background task is done, so its tests go on to
 * the last step before they look at the outcome. The Bluetooth tests put a fake driver in place
 * and move the fixture's clock themselves, which makes two minutes of waiting cost no real time.
 */
#include "corvanta-commands/commands/interfaces/lora.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "corvanta-commands/commands/interfaces/ble_rnode.hpp"
#include "corvanta-commands/commands/interfaces/command_testing.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "rns-runtime/config/config.hpp"

namespace corvanta::commands {
namespace {

using interfaces_testing::client_section;
using interfaces_testing::InterfaceCommandTest;
using nlohmann::json;

// Expected files are this text plus the radio's section, so a command that touched the other
// section or the header would fail the comparison. "Keep" is a client section and not a radio,
// which also makes it the name that an update must refuse.
const std::string kLoraBase = "[reticulum]\n  share_instance = No\n\n[interfaces]\n" + client_section("Keep", "10.9.9.9", 4000);

// Takes raw text because some cases cannot be built as a json object, such as the same key given
// twice. For example {"port": "p"} becomes {"args": {"port": "p"}}.
std::string lora_args_text(const std::string& object) { return R"({"args": )" + object + "}"; }

// Each test starts with kLoraBase on disk and no running node. A test that needs a node calls
// running_node or running_node_with and holds the returned transport until its end.
class LoraCommands : public InterfaceCommandTest {
 protected:
  LoraCommands() { write_config(kLoraBase); }

  // Writes straight to the identity's row, so a name that an editor might refuse can still be
  // tested. The ASSERT leaves only this helper when it fails; the calling test goes on.
  void set_display_name(const std::string& name) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("UPDATE identities SET display_name = ?1 WHERE hash = ?2");
    stmt->bind(1, name);
    stmt->bind(2, std::string(interfaces_testing::kIdentity));
    ASSERT_TRUE(stmt->step());
  }
  // A running node whose configuration folder is the identity's, as the runtime's start sets it.
  std::unique_ptr<testing::FakeTransport> running_node() {
    const auto home = dir();
    auto transport = std::make_unique<testing::FakeTransport>(fx_.state());
    // Exclusive, because the folder is written into shared state that the commands read too. It is
    // taken after the transport is built and released on return, and rns.value must hold a value
    // by the next line.
    std::unique_lock lock(fx_.state().rns.mutex);
    fx_.state().rns.value->config_dir = home;
    return transport;
  }
  // The same over a configuration `before`, with no event heard yet.
  std::unique_ptr<testing::FakeTransport> running_node_with(const std::string& before) {
    write_config(before);
    auto transport = running_node();
    // Cleared last, so that anything emitted during the set-up is gone and the steps a test
    // indexes begin with those of its own command.
    fx_.emitter().clear();
    return transport;
  }
  // Knows two shapes of rejection. With an empty code the arguments never became a command, and
  // the answer is a plain string searched for the message; otherwise it is an object with a code
  // and a message.
  void expect_rejected(const Answer& answer, const std::string& code, const std::string& message) {
    ASSERT_FALSE(answer.resolved) << answer.json;
    const auto rejection = json::parse(answer.json);
    if (code.empty()) {
      ASSERT_TRUE(rejection.is_string()) << answer.json;
      EXPECT_NE(rejection.get<std::string>().find(message), std::string::npos) << answer.json;
    } else {
      // Compares the whole object, so an additional key in the rejection would fail as well as a
      // wrong text.
      EXPECT_EQ(rejection, (json{{"code", code}, {"message", message}}));
    }
  }
};

// With no region, preset or mode given, the section still names them: americas, medium_fast and
// full.
TEST_F(LoraCommands, AddWithOnlyNameAndPortWritesTheDefaultRadioAndDefersWhileStopped) {
  const auto answer = call("add_lora_interface", {{"args", {{"name", "Radio"}, {"port", "/dev/ttyUSB0"}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  EXPECT_EQ(json::parse(answer.json), (json{{"deferred", true}, {"transport", "serial"}}));
  // The whole file is compared, which also fixes the order of the keys and the blank line before
  // the new section.
  EXPECT_EQ(config(), kLoraBase +
                          "\n  [[Radio]]\n    type = RNodeInterface\n    port = /dev/ttyUSB0\n    mode = full\n"
                          "    frequency = 915000000\n    bandwidth = 250000\n    spreadingfactor = 9\n"
                          "    codingrate = 5\n    txpower = 17\n    enabled = true\n"
                          "    corvanta_region = americas\n    corvanta_preset = medium_fast\n");
  // The backup holds the text as it was before the write, not the new one.
  EXPECT_EQ(backup(), kLoraBase);
  // Called for its effect, with the result dropped: the steps below are complete only once the
  // background task has reported its last one.
  final_step("add_lora");
  std::vector<std::string> seen;
  for (const auto& s : steps("add_lora")) seen.push_back(s["step"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"Writing config...", "Opening serial port...",
                                            "Config saved. Serial open deferred (RNS not ready)."}));
  // A deferred start counts as success: the last step has a null error although no radio was
  // opened.
  EXPECT_EQ(steps("add_lora").back()["error"], nullptr);
  // The interface list is published even with the node stopped, and "Keep" is not counted among
  // the radios.
  EXPECT_EQ(fx_.emitter().named("hub_interfaces_update").back().payload["rnode"].size(), 1u);
}

TEST_F(LoraCommands, RegionAndPresetGiveTheRadioAndThePortPrefixTheTransport) {
  struct Case {
    std::string port;
    std::string transport;
    std::string written_port;
    std::string deferred;
  };
  const std::vector<Case> cases = {
      {"BLE://x", "serial", "BLE://x", "Config saved. Serial open deferred (RNS not ready)."},
      {"ble://x", "ble", "ble://x", "Config saved. BLE connect deferred (RNS not ready)."},
      {"TCP://h", "tcp", "tcp://h:7633", "Config saved. RNode TCP connect deferred (RNS not ready)."},
      {"tcp://[::1]:99", "tcp", "tcp://[::1]:99", "Config saved. RNode TCP connect deferred (RNS not ready)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The round before left a [[Radio]] section behind; without this the add would meet an
    // existing name and the expected text would not match.
    write_config(kLoraBase);
    fx_.emitter().clear();
    const auto answer = call("add_lora_interface", {{"args",
                                                     {{"name", "Radio"},
                                                      {"port", c.port},
                                                      {"region_key", "europe"},
                                                      {"preset_key", "long_fast"},
                                                      {"airtime_limit_short", 33},
                                                      {"airtime_limit_long", 1.5}}}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"deferred", true}, {"transport", c.transport}}));
    // Region and preset decide the radio values, because custom_params is false and the argument
    // defaults are then ignored: 868000000 instead of 915000000, spreading factor 11 instead of 9,
    // power 22 instead of 17. The airtime limits are written as given, 33 without a fraction and
    // 1.5 with one.
    EXPECT_EQ(config(), kLoraBase + "\n  [[Radio]]\n    type = RNodeInterface\n    port = " + c.written_port +
                            "\n    mode = full\n    frequency = 868000000\n    bandwidth = 250000\n"
                            "    spreadingfactor = 11\n    codingrate = 5\n    txpower = 22\n    enabled = true\n"
                            "    airtime_limit_short = 33\n    airtime_limit_long = 1.5\n"
                            "    corvanta_region = europe\n    corvanta_preset = long_fast\n");
    EXPECT_EQ(final_step("add_lora")["step"], c.deferred);
  }
}

// Refusals come at three stages: while the arguments are decoded (empty code), while their values
// are checked (bad_request), and while the section is written (internal_error). Only the last
// stage reports steps.
TEST_F(LoraCommands, RefusedArgumentsLeaveTheFileAsItWas) {
  struct Case {
    std::string what;
    std::string args;
    std::string code;  // "" for a frame rejection
    std::string message;
    bool write_step;  // "Writing config..." and "Failed to write config" reported
  };
  const std::string big(10 * 1024, 'p');
  const std::vector<Case> cases = {
      {"missing port", R"({"name": "R"})", "", "missing field `port`", false},
      {"null name", R"({"name": null, "port": "p"})", "", "invalid args `args`", false},
      {"null custom_params", R"({"port": "p", "custom_params": null})", "", "invalid args `args`", false},
      {"spreading factor 300", R"({"port": "p", "spreading_factor": 300})", "", "invalid args `args`", false},
      {"tx power -129", R"({"port": "p", "tx_power": -129})", "", "invalid args `args`", false},
      {"negative frequency", R"({"port": "p", "frequency": -1})", "", "invalid args `args`", false},
      {"fractional bandwidth", R"({"port": "p", "bandwidth": 1.5})", "", "invalid args `args`", false},
      {"frequency as text", R"({"port": "p", "frequency": "868000000"})", "", "invalid args `args`", false},
      {"airtime as text", R"({"port": "p", "airtime_limit_short": "NaN"})", "", "invalid args `args`", false},
      {"duplicate key", R"({"port": "p", "port": "q"})", "", "invalid args `args`", false},
      {"unclosed bracket", R"({"port": "tcp://[::1"})", "bad_request", "Missing closing ']' in IPv6 TCP host", false},
      {"blank in host", R"({"port": "tcp://ho st:1"})", "bad_request", "Invalid RNode TCP host", false},
      {"port above 65535", R"({"port": "tcp://h:65536"})", "bad_request", "Invalid RNode TCP port: 65536", false},
      {"scheme alone", R"({"port": "tcp://   "})", "bad_request", "Missing RNode TCP host", false},
      {"relay mode", R"({"port": "p", "mode": "relay"})", "bad_request", "Invalid RNode interface mode", false},
      {"airtime above 100", R"({"port": "p", "airtime_limit_short": 100.5})", "bad_request",
       "Invalid short-term airtime limit", false},
      {"custom frequency below range", R"({"port": "p", "custom_params": true, "frequency": 136999999})",
       "bad_request", "Invalid radio frequency", false},
      {"custom spreading factor 13", R"({"port": "p", "custom_params": true, "spreading_factor": 13})",
       "bad_request", "Invalid LoRa spreading factor", false},
      {"unknown region", R"({"port": "p", "region_key": "mars"})", "bad_request", "Invalid radio preset or region",
       false},
      {"blank port", R"({"port": "   "})", "internal_error", "Config write error", true},
      {"blank name", R"({"name": " ", "port": "p"})", "internal_error", "Config write error", true},
      {"name with #", R"({"name": "a#b", "port": "p"})", "internal_error", "Config write error", true},
      {"port with a control character", R"({"port": "/dev/tty\u0001"})", "internal_error", "Config write error",
       true},
      {"port with LF", R"({"port": "/dev/tty\nx = 1"})", "internal_error", "Config write error", true},
      {"port with a comma", R"({"port": "a,b"})", "internal_error", "Config write error", true},
      {"port with a quote", R"({"port": "\"a"})", "internal_error", "Config write error", true},
      {"10 KB port with a control character", R"({"port": "\u0001)" + big + R"("})", "internal_error",
       "Config write error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fx_.emitter().clear();
    expect_rejected(call_text("add_lora_interface", lora_args_text(c.args)), c.code, c.message);
    // Read right after the answer without moving the clock: a refused add reports its steps before
    // it answers.
    const auto reported = steps("add_lora");
    if (c.write_step) {
      ASSERT_EQ(reported.size(), 2u);
      EXPECT_EQ(reported[1]["step"], "Failed to write config");
      EXPECT_EQ(reported[1]["error"], "Config write error");
    } else if (c.code != "internal_error") {
      EXPECT_TRUE(reported.empty());
    }
    // The file is not rewritten between cases, so a refused add that did write something would
    // show here at once.
    EXPECT_EQ(config(), kLoraBase) << "nothing written";
  }
  // A 10 KB port is cut to 256 characters, so its trailing tab never reaches the check.
  fx_.emitter().clear();
  // Counterpart of the 10 KB case above: there the bad character is the first one and is refused,
  // here it follows 10240 others and is cut off, so the add succeeds.
  const auto cut = call_text("add_lora_interface", lora_args_text(R"({"name": "Long", "port": ")" + big + R"(\t"})"));
  EXPECT_TRUE(cut.resolved) << cut.json;
}

// A radio configured by hand, with a mode text this build does not know and a key no
// editor manages.
const std::string kConfiguredRadio =
    "  [[Radio]]\n    type = RNodeInterface\n    port = /dev/ttyUSB0\n    mode = mesh_only\n"
    "    frequency = 868000000\n    flow_control = True\n    discoverable = yes\n    latitude = 52.5\n"
    "    longitude = 13.4\n    discovery_name = Old Name\n";

// An update rebuilds the section under the new name. It carries over the map lines, a mode text it
// does not know and the unmanaged flow_control key, which moves to the end.
TEST_F(LoraCommands, UpdateKeepsOrDropsThePublicMapAndAnUnknownModeText) {
  struct Case {
    std::string what;
    json extra;
    std::string mode_line;
    std::string map_lines;
  };
  const std::string kept = "    discoverable = yes\n    latitude = 52.5\n    longitude = 13.4\n"
                           "    discovery_name = Old Name\n";
  // A missing and a null public_map mean the same, while a disabled one drops all four map lines,
  // the coordinates included. A mode that is given replaces the unknown text, and the short form
  // "GW" is written as "gateway".
  const std::vector<Case> cases = {
      {"no public_map", json::object(), "mesh_only", kept},
      {"public_map null", {{"public_map", nullptr}}, "mesh_only", kept},
      {"public_map disabled", {{"public_map", {{"enabled", false}}}}, "mesh_only", ""},
      {"mode gateway", {{"mode", "GW"}}, "gateway", kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(kLoraBase + kConfiguredRadio);
    fx_.emitter().clear();
    // No region_key is given, so the configured 868000000 is not kept: the region falls back to
    // americas with 915000000, and short_turbo sets bandwidth 500000 and spreading factor 7.
    json args = {{"old_name", "Radio"}, {"name", "Renamed"}, {"port", "/dev/ttyACM0"}, {"preset_key", "short_turbo"}};
    args.update(c.extra);
    const auto answer = call("update_lora_interface", {{"args", args}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}, {"iface_name", "Renamed"}}));
    // Comparing the whole text also proves that the old [[Radio]] section is gone and not left
    // beside the renamed one.
    EXPECT_EQ(config(), kLoraBase + "\n  [[Renamed]]\n    type = RNodeInterface\n    port = /dev/ttyACM0\n    mode = " +
                            c.mode_line +
                            "\n    frequency = 915000000\n    bandwidth = 500000\n    spreadingfactor = 7\n"
                            "    codingrate = 5\n    txpower = 14\n    enabled = true\n" +
                            c.map_lines +
                            "    corvanta_region = americas\n    corvanta_preset = short_turbo\n"
                            "    flow_control = True\n");
    EXPECT_EQ(final_step("update_lora")["step"], "Config saved (RNS not running)");
  }
}

// Several cases hold two faults at once, and the message shows which check runs first. A change in
// the order of the checks changes what the user is told, and fails here.
TEST_F(LoraCommands, UpdateRefusalsFollowTheirOrderAndLeaveTheFile) {
  struct Case {
    std::string what;
    std::string display_name;  // of the active identity
    json args;
    std::string code;
    std::string message;
  };
  const json base = {{"old_name", "Radio"}, {"port", "/dev/ttyUSB0"}};
  // Works on a copy of base, so a case can replace a key or add one without affecting the others.
  const auto with = [&](json extra) {
    json out = base;
    out.update(extra);
    return out;
  };
  // Takes json values and not numbers, so that a coordinate can also be null.
  const auto map = [](json lat, json lon) { return json{{"enabled", true}, {"latitude", lat}, {"longitude", lon}}; };
  // The pairs give this order: port before name, name before mode, radio before mode, mode before
  // map, map before the search for the section. "map before entry" also lacks a display name, yet
  // the missing location is reported, so that is checked earlier. "Keep" exists but is no radio
  // and therefore counts as not found. The bad character in "a=b" shows up only at the write,
  // hence internal_error.
  const std::vector<Case> cases = {
      {"empty name before a bad mode", "Alice", with({{"name", " "}, {"mode", "relay"}}), "bad_request",
       "Name and device required"},
      {"bad port before empty name", "Alice", with({{"name", ""}, {"port", "tcp://[::1"}}), "bad_request",
       "Missing closing ']' in IPv6 TCP host"},
      {"radio before mode", "Alice", with({{"mode", "relay"}, {"preset_key", "nope"}}), "bad_request",
       "Invalid radio preset or region"},
      {"mode before map", "Alice", with({{"mode", "relay"}, {"public_map", map(nullptr, 1)}}), "bad_request",
       "Invalid RNode interface mode"},
      {"latitude 90.5", "Alice", with({{"public_map", map(90.5, 1)}}), "bad_request",
       "Latitude must be between -90 and 90."},
      {"no longitude", "Alice", with({{"public_map", map(10, nullptr)}}), "bad_request",
       "Add a location before enabling public map."},
      {"longitude 180.5", "Alice", with({{"public_map", map(10, 180.5)}}), "bad_request",
       "Longitude must be between -180 and 180."},
      {"no display name", "", with({{"public_map", map(10, 10)}}), "bad_request",
       "Set an identity display name before enabling public map."},
      {"display name with #", "A#B", with({{"public_map", map(10, 10)}}), "bad_request",
       "Identity display name contains unsupported characters."},
      {"display name with LF", "A\nB", with({{"public_map", map(10, 10)}}), "bad_request",
       "Identity display name contains unsupported characters."},
      {"display name with a comma", "Smith, Jo", with({{"public_map", map(10, 10)}}), "bad_request",
       "Identity display name contains unsupported characters."},
      {"map before entry", "", with({{"old_name", "Nope"}, {"public_map", map(10, nullptr)}}), "bad_request",
       "Add a location before enabling public map."},
      {"unknown interface", "Alice", with({{"old_name", "Keep"}}), "bad_request", "Interface not found"},
      {"new name with =", "Alice", with({{"name", "a=b"}}), "internal_error", "Config write error"},
      {"enabled null", "Alice", with({{"public_map", {{"enabled", nullptr}}}}), "",
       "expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_config(kLoraBase + kConfiguredRadio);
    // The display name lives in the database, which rewriting the file does not reset, so it is
    // set for each case.
    set_display_name(c.display_name);
    fx_.emitter().clear();
    expect_rejected(call("update_lora_interface", {{"args", c.args}}), c.code, c.message);
    EXPECT_EQ(config(), kLoraBase + kConfiguredRadio);
    const auto reported = steps("update_lora");
    // The one bad_request here that also reports a step; the others are told only through the
    // answer.
    if (c.message == "Name and device required") {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0]["step"], "Invalid parameters");
      EXPECT_EQ(reported[0]["error"], c.message);
    } else if (c.code == "internal_error") {
      // One step and not two: unlike an add, an update does not report "Writing config..." ahead
      // of the failure.
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0]["step"], "Failed to write config");
    } else {
      EXPECT_TRUE(reported.empty());
    }
  }
}

// The limits themselves are valid: 90 and -180 pass, where 90.5 and 180.5 are refused in the test
// above. The configured "Old Name" gives way to the display name without its surrounding blanks.
TEST_F(LoraCommands, PublicMapTakesTheTrimmedDisplayNameAndTheEdgesOfTheRange) {
  write_config(kLoraBase + kConfiguredRadio);
  set_display_name("  Alice  ");
  const auto answer = call("update_lora_interface",
                           {{"args",
                             {{"old_name", "Radio"},
                              {"name", "Radio"},
                              {"port", "/dev/ttyUSB0"},
                              {"mode", "full"},
                              {"public_map", {{"enabled", true}, {"latitude", 90}, {"longitude", -180}}}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  const auto text = config().value();
  EXPECT_NE(text.find("    discoverable = yes\n    latitude = 90\n    longitude = -180\n"
                      "    discovery_name = Alice\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    mode = mesh_only\n"), std::string::npos) << "full over an unknown text keeps it";
}

// A Bluetooth driver whose radio pairs only when the test says so.
struct FakeBle {
  // Swaps the driver for as long as the object lives and keeps the earlier one to put back. Both
  // functions capture this, so the object must stay where it was created.
  FakeBle() {
    previous = set_ble_rnode_driver(BleRNodeDriver{
        .start = [this](StatePtr, rns::runtime::BleRNodeSettings settings)
            -> asio::awaitable<std::expected<BleRNodeStarted, std::string>> {
          started.push_back(settings.rnode.port);
          // Hands out the same shared objects the test holds, so setting online or recording a
          // failure later reaches the task that is already waiting. The id 42 is what turns up
          // again in the stop list and in the final step.
          co_return BleRNodeStarted{.id = 42, .online = online, .failures = failures};
        },
        .stop = [this](StatePtr, uint64_t id) -> asio::awaitable<void> {
          stopped.push_back(id);
          co_return;
        }});
  }
  // Puts the earlier driver back, so that later tests do not call into a destroyed object.
  ~FakeBle() { set_ble_rnode_driver(std::move(previous)); }
  BleRNodeDriver previous;
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<rns::iface::ble::BleConnectFailures> failures = std::make_shared<rns::iface::ble::BleConnectFailures>();
  std::vector<std::string> started;
  std::vector<uint64_t> stopped;
};

// Takes the mutex even for this read, since a command may change the set at the same time.
bool pending_ble(const std::string& name) {
  auto& set = pending_ble_connects();
  std::lock_guard lock(set.mutex);
  return set.names.contains(name);
}

TEST_F(LoraCommands, ABluetoothRadioThatNeverPairsTimesOutAndOnlyANewSectionGoes) {
  struct Case {
    std::string what;
    std::string before;  // configured before the add
    bool removed;
  };
  // In the second case the add replaces a client section of the same name. The add did not create
  // that section, so the time-out leaves it in the file, now as a radio, and does not stop the
  // interface.
  const std::vector<Case> cases = {
      {"new name", kLoraBase, true},
      {"name held by a TCP client", kLoraBase + client_section("Blue", "h", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the transport, so it is in place before the node exists and is destroyed
    // after it.
    FakeBle ble;
    auto transport = running_node_with(c.before);
    const auto answer = call("add_lora_interface", {{"args", {{"name", "Blue"}, {"port", "ble://AA:BB"}}}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"deferred", true}, {"transport", "ble"}}));
    EXPECT_EQ(pending_ble("Blue"), c.removed) << "marked only when the add created the section";
    // Tests for an empty list first, because back() on an empty vector is undefined.
    const auto finished = [&] {
      const auto all = steps("add_lora");
      return !all.empty() && all.back()["done"] == true;
    };
    // Two minutes of the fixture's time, in the task's own half-second steps.
    for (int i = 0; i < 1000 && !finished(); ++i) {
      transport->serve([](const rns::transport::RpcRequest&) { return std::optional<rns::transport::RpcResponse>(); });
      fx_.advance(std::chrono::milliseconds(500));
    }
    // The loop also ends after 1000 rounds, or 500 seconds of fixture time; this tells a finished
    // task from one that never ended.
    ASSERT_TRUE(finished());
    const auto all = steps("add_lora");
    // Guards the fixed indexes below: the write, the connect and the pairing prompt come first,
    // then the final step.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[1]["step"], "Connecting via Bluetooth\u2026");
    EXPECT_EQ(all[2]["step"], "Pair the radio when prompted \u2014 passkey is on the RNode display");
    EXPECT_EQ(all.back()["step"],
              "BLE pairing timed out for 'Blue'. Check that the RNode is in pairing mode and retry.");
    EXPECT_EQ(all.back()["error"], "pairing_timeout");
    // Counted from the pairing prompt and not from the call; 120 seconds is kBlePairingTimeout.
    EXPECT_GE(all.back()["timestamp"].get<double>() - all[2]["timestamp"].get<double>(), 120.0);
    EXPECT_EQ(ble.started, std::vector<std::string>{"ble://AA:BB"});
    EXPECT_EQ(config()->find("[[Blue]]") == std::string::npos, c.removed);
    EXPECT_EQ(ble.stopped, c.removed ? std::vector<uint64_t>{42} : std::vector<uint64_t>{})
        << "the interface stops with its section";
    const auto published = fx_.emitter().named("hub_interfaces_update");
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().payload["rnode"].size(), c.removed ? 0u : 1u);
  }
}

TEST_F(LoraCommands, ABluetoothRadioWhoseFirstAttemptFailsEndsTheAddWithItsError) {
  struct Case {
    std::string what;
    std::string before;
    bool removed;
    std::string step;
  };
  const std::vector<Case> cases = {
      {"new name", kLoraBase, true, "BLE connect failed for 'Blue'"},
      {"name held by a TCP client", kLoraBase + client_section("Blue", "h", 1), false,
       "Config saved. BLE connect failed for 'Blue'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBle ble;
    auto transport = running_node_with(c.before);
    ASSERT_TRUE(call("add_lora_interface", {{"args", {{"name", "Blue"}, {"port", "ble://AA:00:00:00:00:02"}}}}).resolved);
    // Waits for the third step, the pairing prompt, so that the driver has started and the failure
    // below meets a task that is already waiting.
    fx_.drive_until([&] { return steps("add_lora").size() >= 3; });
    fx_.advance(std::chrono::seconds(8));
    EXPECT_FALSE(steps("add_lora").back()["done"].get<bool>()) << "nothing failed yet";
    ble.failures->record("BLE device not found: AA:00:00:00:00:02. Ensure it is powered on and paired.");
    // At most ten rounds, or 5 seconds. Only about 8 of the 120 seconds have passed before, so the
    // pairing time-out cannot be what ends the task here.
    for (int i = 0; i < 10 && steps("add_lora").back()["done"] != true; ++i) {
      transport->serve([](const rns::transport::RpcRequest&) { return std::optional<rns::transport::RpcResponse>(); });
      fx_.advance(std::chrono::milliseconds(500));
    }
    const auto last = steps("add_lora").back();
    EXPECT_EQ(last["done"], true) << "within a second of the failure, long before the time-out";
    // The step begins with "Config saved." only where the section stays; for a removed one that
    // would be untrue.
    EXPECT_EQ(last["step"], c.step);
    EXPECT_EQ(last["error"], "BLE device not found: AA:00:00:00:00:02. Ensure it is powered on and paired.");
    EXPECT_EQ(config()->find("[[Blue]]") == std::string::npos, c.removed);
    EXPECT_EQ(ble.stopped, c.removed ? std::vector<uint64_t>{42} : std::vector<uint64_t>{});
  }
}

TEST_F(LoraCommands, ABluetoothRadioThatPairsIsReportedActive) {
  FakeBle ble;
  auto transport = running_node();
  const auto answer = call("add_lora_interface", {{"args", {{"name", "Blue"}, {"port", "ble://AA:BB"}}}});
  ASSERT_TRUE(answer.resolved) << answer.json;
  fx_.drive_until([&] { return steps("add_lora").size() >= 3; });
  // 30 seconds without pairing are well inside the 120, so the task must still be waiting when the
  // radio comes online.
  fx_.advance(std::chrono::seconds(30));
  ble.online->store(true);
  const auto last = final_step("add_lora");
  EXPECT_EQ(last["step"], "BLE LoRa interface active (#42)");
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_NE(config()->find("[[Blue]]"), std::string::npos);
  EXPECT_TRUE(ble.stopped.empty());
  // A second add of the name finds its section: the name leaves the pending set.
  EXPECT_TRUE(pending_ble("Blue"));
  // The name was still pending although the radio had paired, so it is this add that takes it out.
  // That holds for a serial port too: what counts is the name, not the transport.
  ASSERT_TRUE(call("add_lora_interface", {{"args", {{"name", "Blue"}, {"port", "/dev/ttyUSB1"}}}}).resolved);
  EXPECT_FALSE(pending_ble("Blue"));
}

}  // namespace
}  // namespace corvanta::commands
