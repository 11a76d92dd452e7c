// The send commands on messenger runtimes joined over loopback TCP through a corvanta-node
// transport, each with its own corvanta.db, called by name through each runtime's dispatcher:
// A's message reaches B and is reported up to "delivered"; A's Offline Inbox send waits at the
// hosted node N while C is away, and C fetches it when it comes back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/preflight.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-runtime/announce/send.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/propagation/node.hpp"
#include "rns-identity/destination.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace send_commands_runtime_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::LoopbackHub;
using corvanta::harness::reached;
using corvanta::harness::RuntimeFixture;
using corvanta::harness::steps_of;
using nlohmann::json;
namespace rt = corvanta::runtime;

// Passed as client_msg_id and expected back unchanged in the answer and in every step event of the
// message, which is how a step can be matched to the send that caused it.
constexpr const char* kClientId = "out_0123456789abcdef0123456789abcdef";

// A runtime on the hub with the send commands behind a dispatcher of its own.
using Side = corvanta::harness::CommandRuntime;

std::vector<corvanta::commands::CommandWrapper> commands() { return corvanta::commands::send_commands(); }

// The row's columns that both ends store, as one text.
std::string message_row(RuntimeFixture& fx, const std::string& id, const std::string& direction) {
  auto conn = fx.db().get();
  // Content and title are compared as hex, so the bytes must match exactly and a '|' inside them
  // cannot blur the column borders. A NULL id, source or destination makes the whole text NULL,
  // which comes back as "", the same as a missing row or a failed step.
  auto stmt = (*conn)->prepare(
      "SELECT id || '|' || source || '|' || destination || '|' || hex(content) || '|' || hex(title) "
      "FROM messages WHERE id = ?1 AND direction = ?2");
  stmt->bind(1, id).bind(2, direction);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("");
}
// The column name is joined into the SQL because a name cannot be bound as a parameter; callers
// pass fixed names. "" means there is no outbound row, "NULL" that the column is empty.
std::string row_column(RuntimeFixture& fx, const std::string& column, const std::string& id) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare("SELECT " + column + " FROM messages WHERE id = ?1 AND direction = 'outbound'");
  stmt->bind(1, id);
  if (!stmt->step().value_or(false)) return "";
  return stmt->column_text(0).value_or("NULL");
}

TEST(SendCommandsRuntime, AMessageToBIsQueuedReportedDeliveredAndStoredAtB) {
  LoopbackHub hub;
  Side& a = hub.add("A", {.commands = commands()});
  Side& b = hub.add("B", {.commands = commands()});
  ASSERT_NO_FATAL_FAILURE(hub.start({&a, &b}));
  ASSERT_EQ(rt::system_status(b.fx->state()), "ready");
  ASSERT_NO_FATAL_FAILURE(hub.hear(a, b));
  // Drops the events of start-up and of hearing each other, so the steps and update counts checked
  // below belong to this message.
  a.fx->emitter().clear();
  b.fx->emitter().clear();

  // The blanks around the hash and the content, and the final newline, are there to be trimmed;
  // the characters outside ASCII check that the text survives as UTF-8 on its way to B.
  const json args{{"args",
                   {{"dest_hash", " " + b.delivery_hex() + " "},
                    {"content", "  gr\u00fc\u00dfe through the hub \u2713\n"},
                    {"title", "a title"},
                    {"client_msg_id", kClientId}}}};
  const Answer answer = hub.invoke(a, "send_lxmf_message", args);
  ASSERT_TRUE(answer.resolved) << answer.json;
  const json result = json::parse(answer.json);
  const std::string id = result["msg_id"];
  EXPECT_EQ(result, (json{{"client_msg_id", kClientId}, {"msg_id", id}}));
  // B was heard moments ago: the automatic choice is Direct.
  EXPECT_EQ(row_column(*a.fx, "delivery_method", id), "direct");

  ASSERT_TRUE(hub.run_until([&] { return reached(*a.fx, id, "delivered"); }, 120s))
      << row_column(*a.fx, "state", id);
  // Read after "delivered" was reached, so the list runs from the first step to the last.
  const auto steps = steps_of(*a.fx, id);
  EXPECT_EQ(steps.front(), (json{{"step", "sending"}, {"message", "Message queued for delivery"}, {"msg_id", id},
                                 {"client_msg_id", kClientId}}));
  for (const auto& s : steps) EXPECT_EQ(s["client_msg_id"], kClientId) << s;
  EXPECT_EQ(steps.back()["step"], "delivered");
  EXPECT_EQ(row_column(*a.fx, "state", id), "delivered");

  // The row and the event are waited for together, as the stored row alone does not show that the
  // page has been told.
  ASSERT_TRUE(hub.run_until([&] {
    return !message_row(*b.fx, id, "inbound").empty() && b.fx->emitter().count("conversations_update") > 0;
  }));
  EXPECT_EQ(message_row(*b.fx, id, "inbound"), message_row(*a.fx, id, "outbound"));
  EXPECT_EQ(row_column(*a.fx, "content", id), "gr\u00fc\u00dfe through the hub \u2713");
  EXPECT_GE(b.fx->emitter().count("unread_total"), 1u);
}

// With no relay chosen yet the optional is empty and compares unequal, so this can be polled from
// the start.
bool auto_relay_is(Side& side, const base::Hash16& node) {
  std::shared_lock lock(side.fx->state().auto_active_node.mutex);
  return side.fx->state().auto_active_node.value == node;
}

// The shared pointer is copied under the state's lock, which is released before the node's own
// lock is taken. The two are never held together, and the copy keeps the node alive meanwhile. A
// runtime that hosts nothing counts as 0.
size_t stored_at(Side& node) {
  std::shared_ptr<lxmf::SharedPropagationNode> hosted;
  {
    std::lock_guard lock(node.fx->state().propagation_node.mutex);
    hosted = node.fx->state().propagation_node.value;
  }
  if (!hosted) return 0;
  std::lock_guard lock(hosted->mutex);
  return hosted->node.messages.size();
}

// C is added but not started, so its identity and delivery hash can be used while it is away.
// Unlike the first test, success for A here ends at "propagated": the message has reached N, and C
// has not seen it.
TEST(SendCommandsRuntime, AnOfflineInboxSendWaitsAtNWhileCIsAwayAndCFetchesIt) {
  LoopbackHub hub;
  Side& a = hub.add("A", {.commands = commands()});
  Side& n = hub.add("N", {.commands = commands()});
  Side& c = hub.add("C", {.commands = commands()});
  // Hosting is set directly in the state, before the start, because these dispatchers carry only
  // the send commands.
  n.fx->state().propagation_hosting_enabled.store(true);
  n.fx->state().propagation_stamp_cost.store(4);
  const base::Hash16 node = rns::identity::destination_hash("lxmf.propagation", n.identity.hash());
  ASSERT_NO_FATAL_FAILURE(hub.start({&a, &n}));
  hub.report_online(n);
  ASSERT_TRUE(hub.run_until([&] { return auto_relay_is(a, node); }, 90s)) << hub.log();

  // The relay is ready, but nobody told A the key of a destination it never heard of.
  a.fx->emitter().clear();
  // Thirty-two hex digits, so the hash is well formed and the refusal is about the unknown key,
  // not the format.
  const std::string stranger(32, 'e');
  // The arguments go as a list here, in the order destination, content, title, client id; the
  // later send passes them by name.
  const Answer refused = hub.invoke(a, "send_lxmf_propagated",
                                json{{"args", json::array({stranger, "hi", nullptr, "out_s"})}});
  // The answer's text can be compared as a whole because nlohmann::json writes object keys in
  // sorted order.
  EXPECT_EQ(refused, (Answer{false, json{{"code", "conflict"},
                                         {"message", corvanta::commands::kRecipientKeyUnknownText}}
                                        .dump()}));
  const auto refusal = a.fx->emitter().named("lxmf_step");
  // A single step means that no "sending" was reported before the refusal. It carries no msg_id,
  // just the client's id.
  ASSERT_EQ(refusal.size(), 1u);
  EXPECT_EQ(refusal[0].payload, (json{{"step", "error"},
                                      {"message", corvanta::commands::kRecipientKeyUnknownText},
                                      {"client_msg_id", "out_s"}}));

  // C is away; A holds C's contact card.
  a.fx->exec("INSERT INTO contacts (dest_hash, identity_id, display_name, identity_pubkey) VALUES ('" +
             c.delivery_hex() + "', '" + a.hash() + "', 'Carol', '" + base::to_hex(c.identity.public_key()) + "')");
  a.fx->emitter().clear();
  // Switched on before the send, whose queued line is looked for among the network events below.
  corvanta::runtime::enable_network_log(a.fx->state(), true);
  std::string title;
  // A repeating alphabet of 300 letters makes a cut in the wrong place visible: the 200 kept
  // letters end at index 199, which is 'r' (199 % 26 = 17).
  for (int i = 0; i < 300; ++i) title += static_cast<char>('a' + i % 26);
  const Answer queued = hub.invoke(a, "send_lxmf_propagated",
                               json{{"args", {{"dest_hash", c.delivery_hex()}, {"content", "kept for you at N"},
                                              {"title", title}, {"client_msg_id", kClientId}}}});
  ASSERT_TRUE(queued.resolved) << queued.json;
  const std::string id = json::parse(queued.json)["msg_id"];
  EXPECT_EQ(steps_of(*a.fx, id).front(), (json{{"step", "sending"}, {"message", "Message queued for propagation"},
                                              {"msg_id", id}, {"client_msg_id", kClientId}}));
  EXPECT_EQ(row_column(*a.fx, "title", id), title.substr(0, 200));
  EXPECT_EQ(row_column(*a.fx, "delivery_method", id), "propagated");
  std::vector<json> queued_lines;
  // Other kinds of network event may be logged meanwhile, so the lines are filtered by type before
  // being counted.
  for (const auto& e : a.fx->emitter().named("network_event")) {
    if (e.payload["type"] == "message") queued_lines.push_back(e.payload);
  }
  ASSERT_EQ(queued_lines.size(), 1u);
  EXPECT_EQ(queued_lines[0]["message"], "Message queued via propagation for " + c.delivery_hex().substr(0, 8) + "...");
  EXPECT_EQ(queued_lines[0]["details"], c.delivery_hex());
  ASSERT_TRUE(hub.run_until([&] { return reached(*a.fx, id, "propagated"); }, 120s))
      << row_column(*a.fx, "state", id);
  EXPECT_EQ(row_column(*a.fx, "state", id), "propagated");
  EXPECT_EQ(stored_at(n), 1u);
  for (const auto& s : steps_of(*a.fx, id)) EXPECT_EQ(s["client_msg_id"], kClientId) << s;

  // C comes online, hears N and fetches what waits for it.
  ASSERT_NO_FATAL_FAILURE(hub.start({&c}));
  hub.report_online(c);
  // N announces again because C was not running when the earlier announce went out.
  auto announced = n.fx->start(rt::send_announces(n.fx->state_ptr(), false));
  ASSERT_TRUE(hub.run_until([&] { return announced.ready() && auto_relay_is(c, node); }, 90s));
  // No command is called on C: once it has chosen N as its relay, its runtime fetches the message
  // by itself.
  ASSERT_TRUE(hub.run_until([&] { return !message_row(*c.fx, id, "inbound").empty(); }, 120s));
  // The title takes part in this comparison, so C must hold the same 200 letters that A stored.
  EXPECT_EQ(message_row(*c.fx, id, "inbound"), message_row(*a.fx, id, "outbound"));
}

}  // namespace
}  // namespace send_commands_runtime_test
