// The LoRa commands end to end: runtimes A and B, each on its own data directory and
// corvanta.db, start with no interface; their commands, called by name through their
// dispatchers, put them on simulated RNode radios (pseudo-terminals and a loopback TCP
// endpoint, or one that stands for a native Bluetooth bridge) while they run. A message crosses
// only while both radios share a channel. Each identity's Reticulum configuration is read from
// disk after every command.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/ble/ble_commands.hpp"
#include "corvanta-commands/commands/interfaces/tcp_connections.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-runtime/start/hooks.hpp"
#include "corvanta-runtime/start/network.hpp"
#include "rns-runtime/config/config.hpp"
#include "rns-runtime/reticulum.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/rnode_sim.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace lora_commands_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::CommandRuntime;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace fs = std::filesystem;

// Puts two runtimes on simulated RNode radios by command and compares three witnesses: the status
// events, the simulator's view of each radio and the configuration text. The first test adds,
// retunes, fails to move and removes serial radios, with one more on a TCP endpoint; the second
// reaches A's radio through a bridge endpoint and disconnects it. Both build on TwoRuntimes, which
// sets B's interface ids apart before anything starts. Answers come before the work is done, so
// the tests wait for events or radio state before they check results.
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

// The "node_operation_status" payloads of `operation` that ended a change, in order.
std::vector<json> finals(CommandRuntime& r, const std::string& operation) {
  // Keeps the whole history and not just the last entry, so a test can ask for a particular
  // change, such as A's second add_lora.
  std::vector<json> out;
  for (const auto& e : r.fx->emitter().named("node_operation_status"))
    if (e.payload["operation"] == operation && e.payload["done"] == true) out.push_back(e.payload);
  return out;
}

// An empty result means that B has stored no text under this id yet; the waits compare with the
// text sent and so go on.
std::string inbound_content(RuntimeFixture& fx, const std::string& id) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT content FROM messages WHERE id = ?1 AND direction = 'inbound'");
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}

// The port of the subsection `name` as the node reads it; "" when there is none.
std::string configured_port(const std::string& text, const std::string& name) {
  // Text that does not parse, a missing section, a missing key and a value that is not text all
  // end in an empty string, which cannot equal the device path the caller expects.
  const auto parsed = rns::runtime::parse_config(text);
  const auto* found = parsed ? rns::runtime::interface_section(*parsed, name) : nullptr;
  if (!found) return "";
  const auto it = found->values.find("port");
  if (it == found->values.end() || !it->second.is_text()) return "";
  return std::get<rns::runtime::ConfigValue::Text>(it->second.value);
}

// Rebuilds the section the LoRa commands are expected to write, down to the blanks: mode stands
// before the radio lines, enabled after them, and the region and preset keys come last. The
// callers compare whole files, so a change of key order in the writer has to be matched here.
std::string section(const std::string& name, const std::string& port, const std::string& radio_lines,
                    const std::string& keys) {
  return "\n  [[" + name + "]]\n    type = RNodeInterface\n    port = " + port + "\n    mode = full\n" + radio_lines +
         "    enabled = true\n" + keys;
}

// The settings expected for region europe with preset long_fast; the simulator's state is checked
// against the same numbers.
const std::string kLongFast =
    "    frequency = 868000000\n    bandwidth = 250000\n    spreadingfactor = 11\n    codingrate = 5\n"
    "    txpower = 22\n";
// The frequency is that of kLongFast. Bandwidth (500000 against 250000) and spreading factor (7
// against 11) set the two channels apart.
const std::string kShortTurbo =
    "    frequency = 868000000\n    bandwidth = 500000\n    spreadingfactor = 7\n    codingrate = 5\n"
    "    txpower = 14\n";

// The radios' stop handles are process-wide, by interface id; each instance counts its ids
// from 1. The program's one instance never meets another, but A and B share this process: B's
// ids start elsewhere, or A's stops would detach B's radio.
corvanta::runtime::InstanceStarter starter_from_id(uint64_t first_id) {
  // The lambda holds the number by value, so the starter stays valid after this function has
  // returned.
  return [first_id](rns::runtime::InstanceEnvironment env, fs::path config_dir, base::ShutdownSignal shutdown,
                    rns::runtime::SharedFlag app_foreground) {
    // With 1001, B's interfaces are numbered 1001, 1002 and so on while A counts from 1, so the
    // two ranges stay apart as long as A makes no more than 1000 interfaces.
    env.first_interface_id = first_id;
    return rns::runtime::start_reticulum_instance(std::move(env), std::move(config_dir), std::nullopt,
                                                  std::move(shutdown), std::move(app_foreground));
  };
}

// Runtimes A and B on the commands given, both started; B's interface ids start at 1001.
struct TwoRuntimes {
  explicit TwoRuntimes(const std::vector<corvanta::commands::CommandWrapper>& wrappers)
      : a("", wrappers), b("", wrappers) {
    // Has to come before start_runtime, which uses the starter; set afterwards, B's instance would
    // already be counting from 1.
    b.fx->set_instance_starter(starter_from_id(1001));
    a.fx->start_runtime();
    b.fx->start_runtime();
  }
  // Both runtimes take part in each wait, whichever one is watched, because a message needs its
  // sender and its receiver to run. The result is false when 90 seconds pass first.
  bool run_until(const std::function<bool()>& done) { return corvanta::harness::run_all_until(all, done, 90s); }
  Answer invoke(CommandRuntime& r, const std::string& name, const json& args) {
    return corvanta::harness::call_command(r.dispatcher, all, name, args, 60s);
  }

  CommandRuntime a;
  CommandRuntime b;
  // Members are initialized in the order of their declaration, so this list has to stay below a
  // and b, whose fixtures it points to.
  const std::vector<RuntimeFixture*> all{a.fx.get(), b.fx.get()};
};

TEST(LoraCommandsEndToEnd, RadiosAddedWhileRunningCarryAMessageFollowTheirPresetRollBackAndGo) {
  // Declared before the runtimes and therefore destroyed after them, so the radios still exist
  // while the runtimes go away.
  rns::harness::RNodeSimulator sim;
  // The number returned is the radio's index in the simulator and serves both pty_path and state.
  const size_t radio_a = sim.add_pty_radio();
  const size_t radio_b = sim.add_pty_radio();
  TwoRuntimes pair(commands());
  CommandRuntime& a = pair.a;
  CommandRuntime& b = pair.b;
  // Waits until `count` changes of the operation have ended and gives the payload of exactly that
  // one: 1 is A's move to the new preset, 2 its failed move to a missing device. On a timeout the
  // failure is recorded and the result is null.
  const auto last_final = [&](CommandRuntime& r, const std::string& operation, size_t count) {
    EXPECT_TRUE(pair.run_until([&] { return finals(r, operation).size() >= count; })) << operation;
    const auto seen = finals(r, operation);
    return seen.size() >= count ? seen[count - 1] : json();
  };
  const auto send = [&](const std::string& content) {
    const Answer sent =
        pair.invoke(a, "send_lxmf_message", {{"args", {{"dest_hash", b.delivery_hex()}, {"content", content}}}});
    EXPECT_TRUE(sent.resolved) << sent.json;
    // A refused command has no msg_id, so the id stays empty and the failure is reported without
    // an exception from the JSON library.
    const std::string id = sent.resolved ? json::parse(sent.json)["msg_id"].get<std::string>() : "";
    EXPECT_TRUE(pair.run_until([&] { return inbound_content(*b.fx, id) == content; })) << content;
  };

  const fs::path dir_a = config_dir(a);
  // Both whole-file comparisons in this test expect this text followed by a single section.
  const std::string old_a = file_text(dir_a / "config");
  // The two arrays run in parallel: index 0 is A with its radio, index 1 is B with its own.
  const size_t radios[] = {radio_a, radio_b};
  CommandRuntime* runtimes[] = {&a, &b};
  for (size_t i = 0; i < 2; ++i) {
    CommandRuntime& r = *runtimes[i];
    // No radio numbers are passed; the command derives them from the region and preset keys, and
    // the simulator shows below what became of them.
    const Answer answer = pair.invoke(r, "add_lora_interface",
                                 {{"args",
                                   {{"name", "Radio"},
                                    {"port", sim.pty_path(radios[i])},
                                    {"region_key", "europe"},
                                    {"preset_key", "long_fast"}}}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"deferred", true}, {"transport", "serial"}}));
    const auto done = last_final(r, "add_lora", 1);
    // The text goes on with the interface id, which differs between the runtimes, so only the part
    // before the number is compared.
    EXPECT_TRUE(done["step"].get<std::string>().starts_with("RNode interface active (#")) << done;
    EXPECT_EQ(done["error"], nullptr);
    const auto steps = r.fx->emitter().named("node_operation_status");
    // Guards the index in the next check, which would otherwise read past the end.
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[1].payload["step"], "Opening serial port...");
  }
  ASSERT_TRUE(pair.run_until([&] { return sim.state(radio_a).on && sim.state(radio_b).on; }));
  const auto on_air = sim.state(radio_a);
  EXPECT_EQ(on_air.frequency, 868000000u);
  EXPECT_EQ(on_air.bandwidth, 250000u);
  EXPECT_EQ(on_air.spreading_factor, 11);
  EXPECT_EQ(on_air.coding_rate, 5);
  EXPECT_EQ(on_air.txpower, 22);
  // The file records the chosen region and preset beside the numbers they led to.
  const std::string keys = "    corvanta_region = europe\n    corvanta_preset = long_fast\n";
  EXPECT_EQ(file_text(dir_a / "config"), old_a + section("Radio", sim.pty_path(radio_a), kLongFast, keys));

  corvanta::harness::report_online(*a.fx, "Radio");
  corvanta::harness::report_online(*b.fx, "Radio");
  ASSERT_TRUE(pair.run_until([&] {
    return corvanta::harness::knows(*a.fx, b.delivery_hex()) && corvanta::harness::seen(*a.fx, b.delivery_hex());
  }));
  send("over the air");

  // A moves to another preset: the simulator airs nothing between different channels, until B
  // follows.
  const json turbo = {{"old_name", "Radio"}, {"name", "Radio"}, {"region_key", "europe"}, {"preset_key", "short_turbo"}};
  for (size_t i = 0; i < 2; ++i) {
    CommandRuntime& r = *runtimes[i];
    json args = turbo;
    // The shared arguments leave out the port, because each runtime has its own device; the rest
    // is equal, so both end on one channel.
    args["port"] = sim.pty_path(radios[i]);
    const Answer answer = pair.invoke(r, "update_lora_interface", {{"args", args}});
    ASSERT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(json::parse(answer.json), (json{{"queued", true}, {"iface_name", "Radio"}}));
    const auto done = last_final(r, "update_lora", 1);
    EXPECT_TRUE(done["step"].get<std::string>().starts_with("RNode interface active (#")) << done;
    // Being on is not enough, as that already held with the old settings; the new spreading factor
    // shows that the change reached the radio.
    ASSERT_TRUE(pair.run_until([&] { return sim.state(radios[i]).spreading_factor == 7 && sim.state(radios[i]).on; }));
    // True only in A's pass, when B has had no update yet; in B's pass its radio is already at 7.
    if (i == 0) {
      EXPECT_EQ(sim.state(radio_b).spreading_factor, 11) << "B still on the old channel";
    }
  }
  EXPECT_EQ(sim.state(radio_a).bandwidth, 500000u);
  const std::string turbo_keys = "    corvanta_region = europe\n    corvanta_preset = short_turbo\n";
  // Again the old text plus one section: the update has replaced the long_fast lines and not added
  // a second Radio.
  EXPECT_EQ(file_text(dir_a / "config"), old_a + section("Radio", sim.pty_path(radio_a), kShortTurbo, turbo_keys));
  send("on the new channel");

  // An update onto a device that is not there fails, and the radio as it was comes back.
  json missing = turbo;
  // A path in A's own configuration directory, so no real device on the machine can happen to
  // match it.
  missing["port"] = (dir_a / "no-such-tty").string();
  ASSERT_TRUE(pair.invoke(a, "update_lora_interface", {{"args", missing}}).resolved);
  const auto failed = last_final(a, "update_lora", 2);
  EXPECT_EQ(failed["step"], "Update failed");
  const std::string error = failed["error"].is_string() ? failed["error"].get<std::string>() : "";
  // The cause comes first and the rollback's outcome after it; with interface 4 the message would
  // end in ". Rolled back: RNode interface active (#4).".
  EXPECT_NE(error.find(". Rolled back: RNode interface active (#"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with(").")) << error;
  // The rollback covers the file as well as the running radio: the section names A's real device
  // again.
  EXPECT_EQ(configured_port(file_text(dir_a / "config"), "Radio"), sim.pty_path(radio_a));
  ASSERT_TRUE(pair.run_until([&] { return sim.state(radio_a).on; }));
  // Arrives only if the restored radio is back on short_turbo, the channel B has moved to.
  send("after the rollback");

  // An RNode on a TCP endpoint.
  const uint16_t sim_port = sim.listen_tcp();
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(sim_port);
  const Answer tcp = pair.invoke(a, "add_lora_interface", {{"args", {{"name", "Net"}, {"port", endpoint}}}});
  ASSERT_TRUE(tcp.resolved) << tcp.json;
  EXPECT_EQ(json::parse(tcp.json), (json{{"deferred", true}, {"transport", "tcp"}}));
  // The second ended add_lora of A; the first was its serial radio.
  const auto tcp_done = last_final(a, "add_lora", 2);
  EXPECT_TRUE(tcp_done["step"].get<std::string>().starts_with("RNode TCP interface active (#")) << tcp_done;
  // Two radios on pseudo-terminals and a third that appears once A's interface has connected to
  // the endpoint.
  ASSERT_TRUE(sim.wait_for_radios(3));

  // Removal closes the radio's port: the radio goes back to idle.
  const Answer removed = pair.invoke(a, "remove_lora_interface", {{"name", "Radio"}});
  ASSERT_TRUE(removed.resolved) << removed.json;
  EXPECT_EQ(json::parse(removed.json), (json{{"queued", true}}));
  EXPECT_EQ(last_final(a, "remove_lora", 1)["step"], "Connection removed.");
  EXPECT_TRUE(pair.run_until([&] { return !sim.state(radio_a).on; }));
  const auto parsed = rns::runtime::parse_config(file_text(dir_a / "config"));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(rns::runtime::interface_section(*parsed, "Radio"));
  // The other section must still be there, so a removal that takes too much is noticed.
  EXPECT_TRUE(rns::runtime::interface_section(*parsed, "Net"));

  a.fx->shutdown_runtime();
  b.fx->shutdown_runtime();
}

std::vector<corvanta::commands::CommandWrapper> commands_with_ble() {
  auto out = commands();
  for (auto& wrapper : corvanta::commands::ble_commands()) out.push_back(std::move(wrapper));
  return out;
}

// Every "node_operation_status" payload of `operation`, in order.
std::vector<json> steps(CommandRuntime& r, const std::string& operation) {
  // Unlike finals, this keeps the steps still under way, so index 0 can be the opening message and
  // index 1 the outcome.
  std::vector<json> out;
  for (const auto& e : r.fx->emitter().named("node_operation_status"))
    if (e.payload["operation"] == operation) out.push_back(e.payload);
  return out;
}

// A's RNode radio reached the way a native Bluetooth bridge offers it, on a loopback TCP port
// (the simulator's endpoint); B's on a pseudo-terminal on the same channel.
TEST(BleCommandsEndToEnd, BridgedRadioCarriesAMessageAndItsDisconnectRemovesOnlyIt) {
  rns::harness::RNodeSimulator sim;
  const size_t radio_b = sim.add_pty_radio();
  // The endpoint has no radio until a client connects. A's connection comes after B's radio was
  // made, so A's radio gets index 1, the one the checks below read.
  const uint16_t bridge_port = sim.listen_tcp();
  TwoRuntimes pair(commands_with_ble());
  CommandRuntime& a = pair.a;
  CommandRuntime& b = pair.b;

  // Without a pairing there is no passkey to take, the second time neither.
  for (int i = 0; i < 2; ++i) {
    // The second call shows that a refusal leaves nothing behind that could pass for a pairing.
    const Answer refused = pair.invoke(a, "submit_ble_rnode_passkey", {{"passkey", 123456}});
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(json::parse(refused.json), (json{{"code", "not_found"}, {"message", "No BLE pairing in progress"}}));
  }

  const json radio = {{"frequency", 868000000}, {"bandwidth", 250000}, {"spreading_factor", 11},
                      {"coding_rate", 5},       {"tx_power", 22}};
  json add = radio;
  add["name"] = "Radio";
  add["port"] = sim.pty_path(radio_b);
  // Takes the place of the region and preset keys: the radio numbers are given directly, and they
  // are the ones A's bridge passes, so both radios share a channel.
  add["custom_params"] = true;
  // Only the acceptance is checked here; the later wait for sim.state(radio_b).on covers the work
  // itself.
  ASSERT_TRUE(pair.invoke(b, "add_lora_interface", {{"args", add}}).resolved);

  // A's section as the LoRa command writes a Bluetooth radio: the disconnect removes it.
  const fs::path dir_a = corvanta::runtime::rns_config_dir(a.fx->state());
  {
    // The stream is closed at the end of this inner block, so the section is on disk before the
    // file is read back.
    std::ofstream out(dir_a / "config", std::ios::app);
    out << "\n  [[BLE Radio]]\n    type = RNodeInterface\n    port = ble://AA:BB:CC:DD:EE:FF\n    enabled = false\n";
  }
  const std::string with_section = file_text(dir_a / "config");

  json bridge = radio;
  // The runtime connects to this loopback port, while "port" carries the Bluetooth address. The
  // name equals that of the section written above, and the disconnect is later asked for by it.
  bridge["tcp_port"] = bridge_port;
  bridge["name"] = "BLE Radio";
  bridge["port"] = "ble://AA:BB:CC:DD:EE:FF";
  const Answer queued = pair.invoke(a, "ble_rnode_bridge_ready", {{"args", bridge}});
  ASSERT_TRUE(queued.resolved) << queued.json;
  EXPECT_EQ(json::parse(queued.json), (json{{"queued", true}}));
  ASSERT_TRUE(pair.run_until([&] { return steps(a, "add_lora").size() >= 2; }));
  const auto added = steps(a, "add_lora");
  EXPECT_EQ(added[0]["step"], "BLE connected, initializing RNode...");
  EXPECT_EQ(added[0]["done"], false);
  EXPECT_TRUE(added[1]["step"].get<std::string>().starts_with("BLE LoRa interface active (#")) << added[1];
  EXPECT_EQ(added[1]["error"], nullptr);
  EXPECT_EQ(file_text(dir_a / "config"), with_section) << "the bridge writes no configuration";
  // The order of the conditions matters: the radio with index 1 is read only after the count shows
  // that it exists.
  ASSERT_TRUE(pair.run_until([&] { return sim.radio_count() == 2 && sim.state(1).on && sim.state(radio_b).on; }));
  EXPECT_EQ(sim.state(1).frequency, 868000000u);
  EXPECT_EQ(sim.state(1).spreading_factor, 11);

  // The interface names differ, BLE Radio on A and Radio on B, as each runtime knows only its own.
  corvanta::harness::report_online(*a.fx, "BLE Radio");
  corvanta::harness::report_online(*b.fx, "Radio");
  ASSERT_TRUE(pair.run_until([&] {
    return corvanta::harness::knows(*a.fx, b.delivery_hex()) && corvanta::harness::seen(*a.fx, b.delivery_hex());
  }));
  const Answer sent =
      pair.invoke(a, "send_lxmf_message", {{"args", {{"dest_hash", b.delivery_hex()}, {"content", "over the bridge"}}}});
  ASSERT_TRUE(sent.resolved) << sent.json;
  const std::string id = json::parse(sent.json)["msg_id"].get<std::string>();
  EXPECT_TRUE(pair.run_until([&] { return inbound_content(*b.fx, id) == "over the bridge"; }));

  ASSERT_TRUE(pair.invoke(a, "disconnect_ble_rnode", {{"name", "BLE Radio"}}).resolved);
  // Two events are awaited because both the opening and the closing text are checked by index.
  ASSERT_TRUE(pair.run_until([&] { return steps(a, "disconnect_ble_rnode").size() >= 2; }));
  const auto gone = steps(a, "disconnect_ble_rnode");
  EXPECT_EQ(gone[0]["step"], "Disconnecting BLE LoRa...");
  EXPECT_EQ(gone[1]["step"], "BLE LoRa disconnected");
  // Searching for the bracketed heading is enough, since the section cannot exist without it.
  EXPECT_EQ(file_text(dir_a / "config").find("[[BLE Radio]]"), std::string::npos);
  ASSERT_TRUE(pair.run_until([&] { return !sim.state(1).on; })) << "the radio is detached";

  a.fx->shutdown_runtime();
  b.fx->shutdown_runtime();
}

}  // namespace
}  // namespace lora_commands_end_to_end_test
