// The Offline Inbox commands on a messenger runtime whose transport answers path and interface
// queries: runtime A (real corvanta.db) on node a of the in-process network, a - t - n, with a
// propagation node's destination at n, all on the manual clock. The commands are called by
// name with JSON argument text, as the page calls them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/task.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/propagation/mode.hpp"
#include "corvanta-runtime/propagation/node_state.hpp"
#include "corvanta-runtime/propagation/probes.hpp"
#include "corvanta-runtime/propagation/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/handlers.hpp"
#include "lxmf-core/propagation/client.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/network.hpp"
#include "tests/harness/runtime_on_node.hpp"

namespace offline_inbox_commands_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::NodeRuntime;
using nlohmann::json;
namespace cc = corvanta::commands;
namespace rt = corvanta::runtime;
namespace pt = corvanta::runtime::propagation_testing;

// Builds the full answer expected from sync_propagation, so that a field too many or too few fails
// the comparison. The outcome appears twice, as "ok" and "success", and "downloaded" is 0 because
// the command answers when a check starts, before anything has been fetched. A failed result would
// repeat its message under "error".
json sync_result(bool ok, bool started, const std::string& message) {
  json out = {{"ok", ok}, {"success", ok}, {"started", started}, {"downloaded", 0}, {"message", message}};
  if (!ok) out["error"] = message;
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each test gets a fresh three-node network with a started runtime on node a. start() puts a
// command on the network's executor and hands back an empty slot; drive() runs the network until a
// condition holds; call() joins the two and parses the answer. Nothing moves between these calls,
// so a test can set up state, or start several commands, before any of them goes on.
class OfflineInboxCommands : public ::testing::Test {
 protected:
  // Both links are made before the runtime starts. The list of built-in nodes is empty unless a
  // derived fixture passes one, so by default the announced inbox is the only propagation node
  // there is to find.
  explicit OfflineInboxCommands(std::vector<corvanta::db::StaticPropNode> statics = {}) : statics_(std::move(statics)) {
    net_.connect(a_, t_);
    net_.connect(t_, n_);
    ra_.emplace(net_, a_, corvanta::harness::NodeRuntimeOptions{.settings = {{"auto_announce_interval", "0"}}});
    ra_->start();
    // The map's key is copied from wrapper.name before the wrapper itself is moved, because a pair
    // builds its first member before its second.
    for (auto& wrapper : cc::propagation_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
  }

  rt::RuntimeState& state() { return ra_->state(); }
  // Starts the command; the slot holds its answer once the network has run it.
  std::shared_ptr<std::optional<Answer>> start(const std::string& name, const json& args) {
    // The slot is shared between the caller and the responder, so an answer that comes after a
    // test has given up waiting still writes to live memory.
    auto answer = std::make_shared<std::optional<Answer>>();
    cc::Responder responder = [answer](Answer given) { *answer = std::move(given); };
    base::spawn(net_.executor(),
                wrappers_.at(name).run_task(cc::CommandContext{ra_->fx().state_ptr()}, args.dump(), std::move(responder)),
                "test command");
    return answer;
  }
  // A command that times out or is rejected is recorded as a test failure and gives null JSON. A
  // test that expects a rejection would therefore have to use start() and read the slot itself.
  json call(const std::string& name, const json& args = json::object()) {
    auto answer = start(name, args);
    EXPECT_TRUE(drive([&] { return answer->has_value(); })) << name;
    if (!answer->has_value() || !(*answer)->resolved) {
      ADD_FAILURE() << name << " " << args.dump() << " -> " << (answer->has_value() ? (*answer)->json : "nothing");
      return nullptr;
    }
    return json::parse((*answer)->json);
  }
  bool drive(const std::function<bool()>& done) { return corvanta::harness::drive_network(net_, done, 60s); }
  size_t events(std::string_view name) { return ra_->fx().emitter().count(name); }
  std::optional<base::Hash16> relay() {
    std::shared_lock lock(state().auto_active_node.mutex);
    return state().auto_active_node.value;
  }
  // The propagation node's announce from n: A learns its path, key and stamp cost.
  void announce_inbox() {
    (void)n_.client().try_register_destination("lxmf.propagation", inbox_, std::nullopt);
    lxmf::PropagationAnnounceInputs inputs;
    inputs.propagation_destination_hash = inbox_;
    inputs.propagation_enabled = true;
    inputs.stamp_cost = 8;
    auto packet = lxmf::build_propagation_announce(inbox_identity_, inputs, *net_.clock());
    // A failed ASSERT leaves this helper but not the test that called it, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(packet);
    n_.send_packet(*packet);
    ASSERT_TRUE(drive([&] {
      std::lock_guard lock(state().discovered_propagation_nodes.mutex);
      return state().discovered_propagation_nodes.value.contains(base::to_hex(inbox_));
    }));
    ASSERT_TRUE(drive([&] { return rt::relay_metadata_known(state(), inbox_); }));
  }
  // Keeps the tick's own download check away for five minutes of the clock.
  void hold_automatic_download() {
    // Needs a started runtime, as lxmf.value is dereferenced unchecked. The time comes from the
    // runtime's own clock, so the pause has to be renewed after steps that may have moved that
    // clock on.
    std::lock_guard lock(state().lxmf.mutex);
    state().lxmf.value->last_auto_download_check = state().clock->now_mono();
  }
  // Gives nullopt while there is no propagation client, so comparing the result with a step also
  // proves that a client exists.
  std::optional<lxmf::DownloadStep> client_step() {
    std::lock_guard lock(state().lxmf.mutex);
    const auto& client = state().lxmf.value->propagation_client;
    return client ? std::optional(client->download_step) : std::nullopt;
  }

  // The order of these members matters. The static list is in place before the network and the
  // runtime are built, and teardown runs in reverse: the runtime goes before the nodes it runs on,
  // and the static list goes last.
  pt::ScopedStaticList statics_;
  rns::harness::TestNetwork net_;
  rns::harness::Node& a_ = net_.add_node("a");
  rns::harness::Node& t_ = net_.add_node("t", {.transport_enabled = true});
  rns::harness::Node& n_ = net_.add_node("n");
  // Optional because the runtime can be built only in the constructor's body, after the nodes have
  // been connected.
  std::optional<NodeRuntime> ra_;
  std::map<std::string, cc::CommandWrapper> wrappers_;
  rns::identity::Identity inbox_identity_ = rns::identity::identity_generate();
  // Derived from inbox_identity_, so it must stay declared after it.
  base::Hash16 inbox_ = rns::identity::destination_hash("lxmf.propagation", inbox_identity_.hash());
};

TEST_F(OfflineInboxCommands, CheckNowStartsOneDownloadOfTwoAtOnceAndAsksForAnUnknownPath) {
  hold_automatic_download();
  ASSERT_NO_FATAL_FAILURE(announce_inbox());
  call("set_propagation_node", {{"hash", " " + upper(base::to_hex(inbox_)) + " "}});
  const json manual = call("set_propagation_mode", {{"mode", "manual"}});
  EXPECT_EQ(manual["propagation_node"], base::to_hex(inbox_));
  // An automatic check at this point would take the client out of Idle, and both calls below would
  // then find a download already running.
  hold_automatic_download();
  ASSERT_EQ(client_step(), lxmf::DownloadStep::Idle);

  ra_->fx().emitter().clear();
  // Both commands are spawned before the network is driven, so they are pending together and
  // compete for the one client.
  auto first = start("sync_propagation", json::object());
  auto second = start("sync_propagation", json::object());
  ASSERT_TRUE(drive([&] { return first->has_value() && second->has_value(); }));
  std::vector<json> answers = {json::parse((*first)->json), json::parse((*second)->json)};
  // Which call wins is not fixed. The one that started the download is moved to the front; if both
  // or neither had started it, one of the comparisons below would fail.
  if (answers[0]["started"] == false) std::swap(answers[0], answers[1]);
  EXPECT_EQ(answers[0], sync_result(true, true, "Offline Inbox check started"));
  EXPECT_EQ(answers[1], sync_result(true, false, "Offline Inbox check already in progress: LinkEstablishing"));
  EXPECT_EQ(client_step(), lxmf::DownloadStep::LinkEstablishing);
  std::vector<std::string> names;
  for (const auto& e : ra_->fx().emitter().events()) {
    if (e.name == "propagation_sync_result" || e.name == "propagation_update") names.push_back(e.name);
  }
  // Each call answers its result before its update; two calls at once may interleave.
  int results = 0, updates = 0;
  for (const auto& name : names) {
    // Checks each prefix of the event list: result, result, update, update passes with counts 1/0,
    // 2/0, 2/1, 2/2, while an update in first place gives 0/1 and fails.
    name == "propagation_sync_result" ? ++results : ++updates;
    EXPECT_LE(updates, results) << "an update before its result";
  }
  EXPECT_EQ(results, 2);
  EXPECT_EQ(updates, 2);

  // A node nobody has heard of: its path is asked for.
  call("set_propagation_node", {{"hash", pt::hex(0x77)}});
  hold_automatic_download();
  // Asking for a path counts as success, although no download has started.
  EXPECT_EQ(call("sync_propagation"), sync_result(true, false, "Offline Inbox path requested"));
}

TEST_F(OfflineInboxCommands, RefreshIsSentThenThrottledFor10Seconds) {
  ASSERT_NO_FATAL_FAILURE(announce_inbox());
  call("set_propagation_mode", {{"mode", "manual"}});
  const json sent = call("refresh_propagation_nodes");
  // The count is 1 because the static list is empty and a single node has been announced.
  EXPECT_EQ(sent, (json{{"kind", "sent"}, {"count", 1}}));
  EXPECT_EQ(ra_->fx().emitter().named("propagation_refresh_started").back().payload, (json{{"count", 1}}));
  net_.advance(3s);
  EXPECT_EQ(call("refresh_propagation_nodes"), (json{{"kind", "throttled"}}));
  // 3 s and 7 s make up the 10 s since the refresh that was sent. The throttled call in between
  // must not have restarted the wait.
  net_.advance(7s);
  EXPECT_EQ(call("refresh_propagation_nodes")["kind"], "sent");
}

// Eight built-in nodes that never answer: a refresh always has one to probe.
class OfflineInboxCommandsWithStatics : public OfflineInboxCommands {
 protected:
  OfflineInboxCommandsWithStatics() : OfflineInboxCommands(statics()) {}
  // Static because it runs as an argument to the base constructor, before any part of the object
  // exists. The hashes are built from the bytes 0x91 to 0x98, so the eight nodes are distinct.
  static std::vector<corvanta::db::StaticPropNode> statics() {
    std::vector<corvanta::db::StaticPropNode> out;
    for (uint8_t i = 1; i <= 8; ++i) out.push_back(pt::static_node(static_cast<uint8_t>(0x90 + i), i));
    return out;
  }
};

TEST_F(OfflineInboxCommandsWithStatics, AModeChangeRefreshesOnlyForANewAutoChoiceThatFavoursStaticNodes) {
  struct Case {
    json before;  // the mode set first, if any
    json args;
    bool refreshed;
  };
  // The order matters, since each case starts from the mode and preference the one before left
  // behind. Case 2 finds "auto" already set by case 1 and stays quiet; case 3 refreshes in the
  // same mode because it names favorStatic; case 4 stores false, so case 5 goes from manual to
  // auto without a refresh; case 6 stores true again, which cases 7 and 8 rely on.
  const std::vector<Case> cases = {
      {{{"mode", "off"}}, {{"mode", "auto"}}, true},
      {nullptr, {{"mode", "auto"}}, false},
      {nullptr, {{"mode", "auto"}, {"favorStatic", true}}, true},
      {nullptr, {{"mode", "auto"}, {"favorStatic", false}}, false},
      // The stored preference is off now.
      {{{"mode", "manual"}}, {{"mode", "auto"}}, false},
      {{{"mode", "off"}}, {{"mode", "auto"}, {"favorStatic", true}}, true},
      {{{"mode", "manual"}}, {{"mode", " auto "}}, true},
      {{{"mode", "off"}}, {{"enabled", true}}, true},
  };
  for (const auto& c : cases) {
    // The last probe is over, and the periodic probe waits: only the command asks for paths.
    net_.advance(21s);
    {
      std::lock_guard lock(state().last_auto_probe_at.mutex);
      state().last_auto_probe_at.value = state().clock->now_mono();
    }
    if (!c.before.is_null()) call("set_propagation_mode", c.before);
    // Counted after the preparing call, so a refresh set off by that call is not charged to the
    // case.
    const size_t before = events("propagation_refresh_started");
    const char* name = c.args.contains("enabled") ? "enable_propagation" : "set_propagation_mode";
    EXPECT_EQ(call(name, c.args)["mode"], "auto");
    EXPECT_EQ(events("propagation_refresh_started") - before, c.refreshed ? 1u : 0u) << c.args.dump();
  }
}

}  // namespace
}  // namespace offline_inbox_commands_test
