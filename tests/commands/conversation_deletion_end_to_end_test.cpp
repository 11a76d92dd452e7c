// A conversation deleted while a message to an absent peer waits: runtimes A and B, each on its
// own data directory and corvanta.db, TCP clients of one corvanta-node over loopback. The message
// leaves A's queues and its outbox file goes: B, back again, gets only what A sent after the
// deletion, also once A has been started again on the same data directory.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/outbox.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace conversation_deletion_end_to_end_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::CommandRuntime;
using corvanta::harness::LoopbackHub;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kWait = 120s;

// The command's result; null when it was refused.
json call(LoopbackHub& hub, CommandRuntime& side, const std::string& name, const json& args) {
  const corvanta::commands::Answer answer = hub.invoke(side, name, args);
  EXPECT_TRUE(answer.resolved) << name << ": " << answer.json;
  return answer.resolved ? json::parse(answer.json) : json();
}

// Whether any of A's queues could still send the message: the router's, its stamp tables, a
// delivery link's current message or queue, a backchannel send.
bool held(CommandRuntime& side, const std::string& id) {
  std::lock_guard lock(side.fx->state().lxmf.mutex);
  if (!side.fx->state().lxmf.value) return false;
  const auto& manager = *side.fx->state().lxmf.value;
  const auto is = [&](const auto& hash) { return hash && base::to_hex(*hash) == id; };
  const auto& router = manager.router;
  if (std::ranges::any_of(router.pending_outbound, [&](const auto& m) { return is(m.hash); })) return true;
  if (std::ranges::any_of(router.deferred_stamps, [&](const auto& e) { return base::to_hex(e.first) == id; })) return true;
  if (!manager.link_delivery) return false;
  for (const auto& [link, session] : manager.link_delivery->sessions) {
    if (is(session.message_hash) || is(session.message.hash)) return true;
    if (std::ranges::any_of(session.queue, [&](const auto& q) { return is(q.message_hash) || is(q.message.hash); }))
      return true;
  }
  return std::ranges::any_of(manager.link_delivery->backchannel.pending, [&](const auto& p) { return is(p.message.hash); });
}

fs::path outbox_file(CommandRuntime& side, const std::string& id) {
  return corvanta::runtime::outbox_dir_of(side.fx->data_dir() / ".corvanta", side.hash()) / id;
}

int64_t inbound_rows(CommandRuntime& side, const std::string& content) {
  auto conn = side.fx->db().get();
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages WHERE direction = 'inbound' AND content = ?1");
  stmt->bind(1, content);
  return stmt->step().value_or(false) ? stmt->column_int(0).value_or(-1) : -1;
}

std::string send(LoopbackHub& hub, CommandRuntime& from, CommandRuntime& to, const std::string& content) {
  const json args = {{"args", {{"dest_hash", to.delivery_hex()}, {"content", content}}}};
  return call(hub, from, "send_lxmf_message", args).value("msg_id", "");
}

TEST(ConversationDeletionEndToEnd, AQueuedMessageOfADeletedConversationIsNeitherSentNorResumed) {
  LoopbackHub hub;
  std::vector<corvanta::commands::CommandWrapper> commands = corvanta::commands::send_commands();
  for (auto& wrapper : corvanta::commands::conversation_commands()) commands.push_back(std::move(wrapper));
  CommandRuntime& a = hub.add("A", {.commands = commands});
  CommandRuntime& b = hub.add("B");
  ASSERT_NO_FATAL_FAILURE(hub.join(a, b, kWait, kWait));
  hub.stop(b);

  const std::string deleted = "deleted before it went";
  const std::string id = send(hub, a, b, deleted);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(hub.run_until([&] { return held(a, id); }, kWait));
  ASSERT_TRUE(fs::exists(outbox_file(a, id)));

  const json gone = call(hub, a, "delete_conversation", json{{"hash", b.delivery_hex()}});
  EXPECT_EQ(gone.value("hash", ""), b.delivery_hex()) << gone;
  EXPECT_FALSE(held(a, id));
  EXPECT_FALSE(fs::exists(outbox_file(a, id))) << "the signed text stayed on disk";
  // From here on the page hears nothing more of it.
  a.fx->emitter().clear();

  // B comes back: what A sends now arrives, the deleted message does not.
  ASSERT_NO_FATAL_FAILURE(hub.start({&b}, kWait));
  hub.report_online(b);
  const auto arrives = [&](const std::string& content) {
    ASSERT_FALSE(send(hub, a, b, content).empty());
    ASSERT_TRUE(hub.run_until([&] { return inbound_rows(b, content) == 1; }, kWait)) << hub.log();
  };
  ASSERT_NO_FATAL_FAILURE(arrives("sent after the deletion"));
  EXPECT_EQ(inbound_rows(b, deleted), 0);

  // A started again on its data directory: nothing of the deleted conversation is queued again.
  hub.stop(a);
  ASSERT_NO_FATAL_FAILURE(hub.start({&a}, kWait));
  EXPECT_FALSE(held(a, id));
  ASSERT_NO_FATAL_FAILURE(arrives("sent after the restart"));
  EXPECT_EQ(inbound_rows(b, deleted), 0);
  EXPECT_FALSE(held(a, id));
  for (const auto& step : a.fx->emitter().named("lxmf_step")) {
    EXPECT_NE(step.payload.value("msg_id", ""), id) << step.text;
  }
}

}  // namespace
}  // namespace conversation_deletion_end_to_end_test
