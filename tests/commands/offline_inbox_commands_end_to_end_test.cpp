// The Offline Inbox commands end to end: runtimes A, B and H, each on its own data directory and
// corvanta.db, TCP clients of one corvanta-node over loopback, their commands called by name
// through their dispatchers. H hosts an inbox at stamp cost 8; A and B choose it by hand; A's
// message for the absent B waits there, and B fetches it with "Check Now" when it returns.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_testing.hpp"
#include "base/bytes.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-commands/commands/propagation/mode.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/command_args.hpp"
#include "corvanta-runtime/propagation/probes.hpp"
#include "corvanta-runtime/propagation/testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "rns-identity/destination.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace offline_inbox_commands_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::CommandRuntime;
using corvanta::harness::LoopbackHub;
using corvanta::harness::reached;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace rt = corvanta::runtime;

std::vector<corvanta::commands::CommandWrapper> commands() {
  auto out = corvanta::commands::propagation_commands();
  for (auto& wrapper : corvanta::commands::send_commands()) out.push_back(std::move(wrapper));
  return out;
}

json answer_of(const Answer& answer) {
  EXPECT_TRUE(answer.resolved) << answer.json;
  return answer.resolved ? json::parse(answer.json) : json();
}

std::string text_of(RuntimeFixture& fx, const std::string& sql) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("NULL");
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct HostedEntry {
  size_t count = 0;
  unsigned stamp_bits = 0;
};

HostedEntry hosted(CommandRuntime& node) {
  std::shared_ptr<lxmf::SharedPropagationNode> shared;
  {
    std::lock_guard lock(node.fx->state().propagation_node.mutex);
    shared = node.fx->state().propagation_node.value;
  }
  HostedEntry out;
  if (!shared) return out;
  std::lock_guard lock(shared->mutex);
  out.count = shared->node.messages.size();
  for (const auto& [id, entry] : shared->node.messages) out.stamp_bits = entry.stamp_bits;
  return out;
}

// The stamp cost the runtime heard the inbox announce; null before.
json heard_cost(CommandRuntime& runtime, const std::string& inbox) {
  std::lock_guard lock(runtime.fx->state().discovered_propagation_nodes.mutex);
  const auto& nodes = runtime.fx->state().discovered_propagation_nodes.value;
  auto it = nodes.find(inbox);
  if (it == nodes.end() || !it->second.is_object()) return nullptr;
  return it->second.value("stamp_cost", json());
}

// Whether the runtime's transport comes to have a usable path to `node` within `limit`, asked
// again while the runtimes' time moves on: an announce its newly connected interface held back
// in a burst comes out only once the burst's penalty has passed on its clock.
bool path_known(LoopbackHub& hub, RuntimeFixture& fx, const base::Hash16& node, std::chrono::seconds limit = 90s) {
  std::optional<base::async_test::Pending<rt::PathSnapshot>> snapshot;
  return hub.run_until([&] {
    if (!snapshot) snapshot = fx.start(rt::snapshot_reachable_destinations(fx.state_ptr()));
    if (!snapshot->ready()) return false;
    if (snapshot->get().reachable.contains(node)) return true;
    snapshot.reset();
    return false;
  }, limit);
}

TEST(OfflineInboxCommandsEndToEnd, ManualInboxKeepsAMessageForBAndCheckNowFetchesItAfterARestart) {
  corvanta::runtime::propagation_testing::ScopedStaticList statics({});
  LoopbackHub hub;
  CommandRuntime& a = hub.add("A", {.commands = commands()});
  CommandRuntime& b = hub.add("B", {.commands = commands()});
  CommandRuntime& h = hub.add("H", {.commands = commands()});
  const std::string inbox = base::to_hex(rns::identity::destination_hash("lxmf.propagation", h.identity.hash()));
  ASSERT_NO_FATAL_FAILURE(hub.start({&h, &a, &b}));
  ASSERT_NO_FATAL_FAILURE(hub.hear(a, b));

  // H hosts at cost 8 and says so once its interface is up.
  const json hosting =
      answer_of(hub.invoke(h, "set_propagation_hosting", json{{"args", {{"enabled", true}, {"stamp_cost", 8}}}}));
  hub.report_online(h);
  EXPECT_EQ(hosting["hosting_enabled"], true);
  EXPECT_EQ(hosting["local_node_stamp_cost"], 8);
  EXPECT_EQ(text_of(*h.fx, "SELECT value FROM settings WHERE key = 'propagation_node_stamp_cost'"), "8");
  // Close behind H's start-up announce, the new destination may wait out the hub's burst hold.
  ASSERT_TRUE(hub.run_until([&] {
    return heard_cost(a, inbox) == 8 && heard_cost(b, inbox) == 8;
  }, 90s)) << hub.log();

  // A and B choose it by hand, typed in capitals with blanks around.
  for (CommandRuntime* side : {&a, &b}) {
    const json stored = answer_of(hub.invoke(*side, "set_propagation_node", json{{"hash", "  " + upper(inbox) + " "}}));
    EXPECT_EQ(stored["mode"], "auto");
    const json manual = answer_of(hub.invoke(*side, "set_propagation_mode", json{{"mode", "manual"}}));
    EXPECT_EQ(manual["mode"], "manual");
    EXPECT_EQ(manual["propagation_node"], inbox);
    EXPECT_EQ(text_of(*side->fx, "SELECT propagation_node FROM identities WHERE is_active = 1"), inbox);
  }

  // B goes away; A's message for B waits at H, stamped for H's cost.
  hub.stop(b);
  const base::Hash16 inbox_hash = *rt::parse_hash_hex16(inbox);
  ASSERT_TRUE(hub.run_until([&] { return rt::relay_metadata_known(a.fx->state(), inbox_hash); }));
  ASSERT_TRUE(path_known(hub, *a.fx, inbox_hash));
  const json queued = answer_of(hub.invoke(
      a, "send_lxmf_propagated",
      json{{"args", {{"dest_hash", b.delivery_hex()}, {"content", "kept at H for you"}, {"client_msg_id", "out_h"}}}}));
  const std::string id = queued.value("msg_id", "");
  ASSERT_FALSE(id.empty()) << queued.dump();
  ASSERT_TRUE(hub.run_until([&] { return reached(*a.fx, id, "propagated"); }, 180s)) << hub.log();
  ASSERT_TRUE(hub.run_until([&] { return hosted(h).count == 1; }));
  EXPECT_GE(hosted(h).stamp_bits, 8u);

  // B returns, hears H again, and checks its inbox; the tick's own download check waits.
  ASSERT_NO_FATAL_FAILURE(hub.start({&b}));
  {
    std::lock_guard lock(b.fx->state().lxmf.mutex);
    b.fx->state().lxmf.value->last_auto_download_check = b.fx->state().clock->now_mono();
  }
  auto announced = h.fx->start(rt::send_announces(h.fx->state_ptr(), false));
  ASSERT_TRUE(hub.run_until([&] { return announced.ready() && rt::relay_metadata_known(b.fx->state(), inbox_hash); },
                            90s))
      << hub.log();
  ASSERT_TRUE(path_known(hub, *b.fx, inbox_hash));
  b.fx->emitter().clear();
  const json sync = answer_of(hub.invoke(b, "sync_propagation", json::object()));
  EXPECT_EQ(sync, (json{{"ok", true}, {"success", true}, {"started", true}, {"downloaded", 0},
                        {"message", "Offline Inbox check started"}}));
  ASSERT_TRUE(hub.run_until([&] {
    return text_of(*b.fx, "SELECT content FROM messages WHERE id = '" + id + "' AND direction = 'inbound'") ==
           "kept at H for you";
  }, 120s)) << hub.log();
  // The result, then the status.
  const auto events = b.fx->emitter().events();
  const auto result_at = std::find_if(events.begin(), events.end(),
                                      [](const auto& e) { return e.name == "propagation_sync_result"; });
  ASSERT_NE(result_at, events.end());
  EXPECT_EQ(result_at->payload, sync);
  EXPECT_NE(std::find_if(result_at, events.end(), [](const auto& e) { return e.name == "propagation_update"; }),
            events.end());

  // The choice survives B's restart.
  hub.stop(b);
  ASSERT_NO_FATAL_FAILURE(hub.start({&b}));
  const json status = answer_of(hub.invoke(b, "get_propagation_status", json::object()));
  EXPECT_EQ(status["mode"], "manual");
  EXPECT_EQ(status["propagation_node"], inbox);
  EXPECT_EQ(text_of(*b.fx, "SELECT propagation_mode FROM identities WHERE is_active = 1"), "manual");
  {
    std::lock_guard lock(b.fx->state().lxmf.mutex);
    EXPECT_EQ(b.fx->state().lxmf.value->propagation_node, inbox_hash);
  }

  // With the node gone, a refresh has nowhere to go.
  hub.node.signal(SIGTERM);
  (void)hub.node.wait_exit();
  bool online = true;
  for (int look = 0; look < 300 && online; ++look) {
    auto probe = b.fx->start(rt::any_interface_online_now(b.fx->state_ptr()));
    ASSERT_TRUE(hub.run_until([&] { return probe.ready(); }));
    online = probe.get();
  }
  ASSERT_FALSE(online);
  EXPECT_EQ(answer_of(hub.invoke(b, "refresh_propagation_nodes", json::object())), (json{{"kind", "offline"}}));
}

}  // namespace
}  // namespace offline_inbox_commands_end_to_end_test
