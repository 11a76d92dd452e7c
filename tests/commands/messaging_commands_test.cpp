// The conversation and cancel commands on two runtimes over loopback through a corvanta-node
// transport, called as the page calls them: JSON text through the command wrappers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/msgpack/writer.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-commands/commands/messaging/send.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/lxmf/fields.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "lxmf-core/router.hpp"
#include "lxmf-core/stamp.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace messaging_commands_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::knows;
using corvanta::harness::reached;
using corvanta::harness::RuntimeFixture;
using corvanta::harness::steps_of;
using nlohmann::json;
namespace fs = std::filesystem;
namespace rt = corvanta::runtime;
namespace cmd = corvanta::commands;

int64_t count(RuntimeFixture& fx, const std::string& sql, const std::string& arg) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  stmt->bind(1, arg);
  return stmt->step().value_or(false) ? stmt->column_int(0).value_or(-1) : -1;
}

std::string text(RuntimeFixture& fx, const std::string& sql, const std::string& arg) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  stmt->bind(1, arg);
  return stmt->step().value_or(false) ? stmt->column_text(0).value_or("NULL") : "";
}

// Incompressible text, so that a resource takes many windows of parts.
std::string noise(size_t size) {
  std::string text(size, ' ');
  uint32_t x = 12345;
  for (auto& c : text) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('!' + (x >> 16) % 90);
  }
  return text;
}

base::Hash32 hash_of(const std::string& id) {
  base::Hash32 hash{};
  const auto bytes = base::from_hex(id);
  if (bytes && bytes->size() == hash.size()) std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

// Whether any queue, table or transfer of the sender's LXMF layer still holds the message.
bool held_by_sender(RuntimeFixture& fx, const std::string& id) {
  const base::Hash32 hash = hash_of(id);
  std::lock_guard lock(fx.state().lxmf.mutex);
  if (!fx.state().lxmf.value) return false;
  const auto& manager = *fx.state().lxmf.value;
  const auto& router = manager.router;
  for (const auto& m : router.pending_outbound) {
    if (m.hash == hash) return true;
  }
  if (router.deferred_stamps.contains(hash)) return true;
  if (router.stamp_job && router.stamp_job->message_id == hash) return true;
  if (!manager.link_delivery) return false;
  for (const auto& [link_id, session] : manager.link_delivery->sessions) {
    if (session.message_hash == hash) return true;
    for (const auto& q : session.queue) {
      if (q.message_hash == hash || q.message.hash == hash) return true;
    }
  }
  for (const auto& p : manager.link_delivery->backchannel.pending) {
    if (p.message.hash == hash) return true;
  }
  return false;
}

// Whether a Direct delivery of the sender has sent parts of the message's resource.
bool resource_under_way(RuntimeFixture& fx, const std::string& id) {
  std::lock_guard lock(fx.state().lxmf.mutex);
  if (!fx.state().lxmf.value || !fx.state().lxmf.value->link_delivery) return false;
  for (const auto& [link_id, session] : fx.state().lxmf.value->link_delivery->sessions) {
    if (session.message_hash && base::to_hex(*session.message_hash) == id && session.resource &&
        session.resource->last_part_sent) {
      return true;
    }
  }
  return false;
}

// The background search making the message's stamp, once its workers try candidates.
std::shared_ptr<lxmf::BackgroundStampSearch> stamp_search_of(RuntimeFixture& fx, const std::string& id) {
  std::lock_guard lock(fx.state().lxmf.mutex);
  if (!fx.state().lxmf.value) return nullptr;
  const auto& job = fx.state().lxmf.value->router.stamp_job;
  if (!job || job->propagation || job->message_id != hash_of(id) || !job->search || !job->search->searching()) {
    return nullptr;
  }
  return job->search;
}

// A message carrying fields no send command builds yet (a file, a reaction), queued for Direct
// delivery as the send chain queues one; its id.
std::string queue_with_fields(RuntimeFixture& fx, const std::string& to, const std::string& content,
                              const rt::ChatFields& fields) {
  std::string id;
  {
    std::lock_guard lock(fx.state().lxmf.mutex);
    auto& manager = *fx.state().lxmf.value;
    auto message = rt::build_lxmf_message(manager, to, content, "", rt::kMethodDirect, fields);
    if (!message || !message->hash) return "";
    id = base::to_hex(*message->hash);
    rt::track_direct_send(manager, *message, rt::kMethodDirect);
    if (lxmf::submit_outbound_message(manager.router, std::move(*message))) return "";
  }
  fx.state().tick_wakeup.notify_one();
  return id;
}

std::string numbered(const char* prefix, int i) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%03d", prefix, i);
  return buffer;
}

struct ThroughHub {
  explicit ThroughHub(corvanta::harness::HubRuntimeOptions b_options = {}) : b(hub.add("B", std::move(b_options))) {}

  void start() { ASSERT_NO_FATAL_FAILURE(hub.join(a, b, 120s, 120s)); }
  // Runs both runtimes until `done`, within a real-time limit generous for a loaded machine.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    return hub.run_until(done, limit);
  }
  // A command by name, as the page sends it: JSON text in, the answer (or {"error": ...}) out.
  json invoke(RuntimeFixture& fx, const std::string& command, const json& args) {
    auto answer = std::make_shared<std::optional<cmd::Answer>>();
    std::vector<cmd::CommandWrapper> wrappers = cmd::conversation_commands();
    for (auto& wrapper : cmd::send_commands()) wrappers.push_back(std::move(wrapper));
    std::optional<base::async_test::Pending<void>> task;
    for (auto& wrapper : wrappers) {
      if (wrapper.name != command) continue;
      task.emplace(fx.start(wrapper.run_task(cmd::CommandContext{fx.state_ptr()}, args.dump(),
                                             [answer](cmd::Answer given) { *answer = std::move(given); })));
    }
    if (!task || !until([&] { return task->ready(); })) return json("no answer");
    if (!answer->has_value()) return json("no answer");
    return (*answer)->resolved ? json::parse((*answer)->json) : json{{"error", json::parse((*answer)->json)}};
  }
  // send_lxmf_message from one side to the other; the message id.
  std::string send(RuntimeFixture& from, const std::string& to, const std::string& content,
                   const std::string& method, const std::string& client_id) {
    const json answer = invoke(from, "send_lxmf_message",
                               {{"args",
                                 {{"dest_hash", to},
                                  {"content", content},
                                  {"delivery_method", method},
                                  {"client_msg_id", client_id}}}});
    EXPECT_TRUE(answer.contains("msg_id")) << answer;
    return answer.value("msg_id", "");
  }

  corvanta::harness::LoopbackHub hub;
  corvanta::harness::CommandRuntime& a = hub.add("A");
  corvanta::harness::CommandRuntime& b;
};

enum class Stage { QueuedWhileOffline, StampSearch, DirectResource, Delivered };

struct CancelCase {
  const char* name;
  Stage stage;
  const char* method;
  bool by_client_id;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelOnTheWay : public testing::TestWithParam<CancelCase> {};

TEST_P(CancelOnTheWay, WithdrawsTheMessageEverywhereAndTellsThePage) {
  const CancelCase& c = GetParam();
  base::log::ScopedLevel link_manager_debug("rns_runtime::link_manager", base::log::Level::debug);
  base::log::Capture logs;
  corvanta::harness::HubRuntimeOptions b_options;
  // A cost no search reaches within the test: the stamp is still being computed at the cancel.
  if (c.stage == Stage::StampSearch) b_options.settings = {{"enforce_stamps", "1"}, {"required_stamp_cost", "30"}};
  ThroughHub p(b_options);
  ASSERT_NO_FATAL_FAILURE(p.start());
  auto& a = *p.a.fx;
  auto& b = *p.b.fx;
  const std::string to = p.b.delivery_hex();
  if (c.stage == Stage::StampSearch) {
    ASSERT_TRUE(p.until([&] {
      std::lock_guard lock(a.state().lxmf.mutex);
      return a.state().lxmf.value->router.outbound_stamp_costs.contains(p.b.delivery);
    }));
  }
  if (c.stage == Stage::QueuedWhileOffline) b.shutdown_runtime();

  const std::string client_id = std::string("out_") + c.name;
  const std::string content = c.stage == Stage::DirectResource ? noise(300'000) : "cancel me";
  const std::string id = p.send(a, to, content, c.method, client_id);
  ASSERT_FALSE(id.empty());
  std::shared_ptr<lxmf::BackgroundStampSearch> search;
  switch (c.stage) {
    case Stage::QueuedWhileOffline:
      ASSERT_TRUE(held_by_sender(a, id));
      break;
    case Stage::StampSearch:
      ASSERT_TRUE(p.until([&] { return (search = stamp_search_of(a, id)) != nullptr; }));
      break;
    case Stage::DirectResource:
      ASSERT_TRUE(p.until([&] { return resource_under_way(a, id); }));
      break;
    case Stage::Delivered:
      ASSERT_TRUE(p.until([&] { return reached(a, id, "delivered"); }));
      break;
  }
  a.emitter().clear();

  const json answer = p.invoke(a, "cancel_lxmf_message", {{"args", {{"msg_id", c.by_client_id ? client_id : id}}}});
  if (c.stage == Stage::Delivered) {
    EXPECT_EQ(answer["cancelled"], false) << answer;
    EXPECT_EQ(answer["msg_id"], id);
    EXPECT_EQ(a.emitter().count("lxmf_step"), 0u);
    EXPECT_EQ(text(a, "SELECT state FROM messages WHERE id = ?1", id), "delivered");
    return;
  }
  EXPECT_EQ(answer, (json{{"ok", true}, {"cancelled", true}, {"msg_id", id}, {"client_msg_id", client_id}}));
  EXPECT_EQ(text(a, "SELECT state FROM messages WHERE id = ?1", id), "cancelled");
  // Steps the tick reported just before the cancel may come first; the cancel comes once, last.
  std::vector<json> cancelled;
  for (const auto& s : steps_of(a, id)) {
    if (s["step"] == "cancelled") cancelled.push_back(s);
  }
  EXPECT_EQ(cancelled, (std::vector<json>{{{"step", "cancelled"},
                                           {"msg_id", id},
                                           {"client_msg_id", client_id},
                                           {"method", c.method}}}));
  EXPECT_FALSE(held_by_sender(a, id));

  if (c.stage == Stage::StampSearch) {
    EXPECT_TRUE(p.until([&] { return search->try_result().has_value(); })) << "the search goes on";
    EXPECT_FALSE(search->try_result().value_or(std::nullopt).has_value());
  }
  if (c.stage == Stage::DirectResource) {
    ASSERT_TRUE(p.until([&] { return logs.count("RESOURCE_ICL — inbound transfer cancelled") > 0; }));
    // The link stays up for the next message, which B then receives; the cancelled one never.
    const std::string next = p.send(a, to, "after the cancel", "direct", "out_next");
    ASSERT_TRUE(p.until([&] {
      return count(b, "SELECT COUNT(*) FROM messages WHERE id = ?1 AND direction = 'inbound'", next) == 1;
    }));
  }
  // Time moves on past the link and retry timeouts: nothing sends it or reports it again.
  for (int i = 0; i < 40; ++i) {
    a.advance(1s);
    b.advance(1s);
  }
  EXPECT_EQ(steps_of(a, id).back()["step"], "cancelled");
  EXPECT_EQ(text(a, "SELECT state FROM messages WHERE id = ?1", id), "cancelled");
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM messages WHERE id = ?1", id), 0);
}

INSTANTIATE_TEST_SUITE_P(MessagingCommands, CancelOnTheWay,
                         testing::Values(CancelCase{"queued_while_b_is_offline", Stage::QueuedWhileOffline, "direct",
                                                    true},
                                         CancelCase{"stamp_being_computed", Stage::StampSearch, "opportunistic", false},
                                         CancelCase{"middle_of_a_direct_resource", Stage::DirectResource, "direct",
                                                    false},
                                         CancelCase{"already_delivered", Stage::Delivered, "direct", false}),
                         [](const testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// The names and payloads of the events the conversation commands report, in order.
std::vector<json> conversation_events(RuntimeFixture& fx) {
  std::vector<json> out;
  for (const auto& e : fx.emitter().events()) {
    if (e.name == "unread_total" || e.name == "conversation_hidden" || e.name == "conversation_deleted") {
      out.push_back({e.name, e.payload});
    }
  }
  return out;
}

std::vector<std::string> listed_hashes(const json& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.value("hash", ""));
  return out;
}

TEST(MessagingCommands, AConversationOf150MessagesIsReadMarkedHiddenBroughtBackAndDeleted) {
  ThroughHub p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  auto& a = *p.a.fx;
  auto& b = *p.b.fx;
  const std::string a_hash = p.a.delivery_hex();
  const std::string b_hash = p.b.delivery_hex();
  auto inbound_at_b = [&] {
    return count(b, "SELECT COUNT(*) FROM messages WHERE direction = 'inbound' AND source = ?1", a_hash);
  };
  // B has stored the message and reported it (its own "unread_total" is out before a command's).
  auto b_received = [&](int64_t total) {
    return p.until([&] { return inbound_at_b() == total && b.emitter().count("unread_total") > 0; });
  };

  // A writes 140 messages, the first with a file; B answers ten times; A reacts to B's last answer.
  base::RecordWriter file;
  const std::string file_text = "the conversation's file";
  file.array(1).array(2).text("notes.txt").bin(base::ByteVec(file_text.begin(), file_text.end()));
  // One at a time: the order is the sending order, and none waits in a queue long enough to
  // run out its retry window while the loops move time on.
  ASSERT_FALSE(queue_with_fields(a, b_hash, "m000", {{rt::kFieldFileAttachments, file.take()}}).empty());
  ASSERT_TRUE(p.until([&] { return inbound_at_b() == 1; }));
  for (int i = 1; i < 140; ++i) {
    ASSERT_FALSE(p.send(a, b_hash, numbered("m", i), "direct", "out").empty());
    ASSERT_TRUE(p.until([&] { return inbound_at_b() == i + 1; })) << i;
  }
  ASSERT_TRUE(p.until([&] { return knows(b, a_hash); }));
  std::vector<std::string> answers;
  auto inbound_at_a = [&] {
    return count(a, "SELECT COUNT(*) FROM messages WHERE direction = 'inbound' AND source = ?1", b_hash);
  };
  for (int i = 0; i < 10; ++i) {
    answers.push_back(p.send(b, a_hash, numbered("b", i), "direct", "in"));
    ASSERT_TRUE(p.until([&] { return inbound_at_a() == i + 1; })) << i;
  }
  ASSERT_FALSE(
      queue_with_fields(a, b_hash, "", rt::encode_chat_fields(rt::ChatReaction{answers.back(), "\U0001F44D", "add"}))
          .empty());
  ASSERT_TRUE(p.until([&] { return count(b, "SELECT COUNT(*) FROM reactions WHERE message_id = ?1", answers.back()) == 1; }));

  // Another conversation at B, unread, with a file of its own; and a file of the same name as
  // the conversation's just outside B's attachment folder.
  fs::path folder;
  {
    std::lock_guard lock(b.state().lxmf.mutex);
    folder = rt::identity_files_dir(*b.state().lxmf.value);
  }
  const std::string stored = text(
      b, "SELECT attachment_stored_name FROM messages WHERE source = ?1 AND attachment_stored_name != ''", a_hash);
  ASSERT_FALSE(stored.empty());
  ASSERT_TRUE(fs::exists(folder / stored));
  const std::string other(32, 'c');
  std::ofstream(folder / "1700000000000_other.txt") << "x";
  std::ofstream(folder.parent_path() / stored) << "x";
  b.exec("INSERT INTO messages (id, source, destination, content, timestamp, state, direction, identity_id, "
         "attachment_stored_name) VALUES ('" + std::string(64, 'd') + "', '" + other + "', '" + b_hash +
         "', 'elsewhere', 1.0, 'received', 'inbound', '" + p.b.hash() + "', '1700000000000_other.txt')");

  // Opening it: the 100 newest of 150, oldest first, read, with the reaction.
  std::vector<std::string> newest;
  for (int i = 50; i < 140; ++i) newest.push_back(numbered("m", i));
  for (int i = 0; i < 10; ++i) newest.push_back(numbered("b", i));
  b.emitter().clear();
  const json opened = p.invoke(b, "get_conversation", {{"hash", a_hash}});
  ASSERT_EQ(opened.value("messages", json::array()).size(), 100u) << opened;
  std::vector<std::string> contents;
  for (const auto& m : opened["messages"]) {
    contents.push_back(m["content"]);
    if (m["direction"] == "inbound") {
      EXPECT_EQ(m["state"], "read") << m;
    }
  }
  EXPECT_EQ(contents, newest);
  const json reactions = opened["messages"][99]["reactions"];
  ASSERT_EQ(reactions.size(), 1u) << reactions;
  EXPECT_EQ(reactions[0]["emoji"], "\U0001F44D");
  EXPECT_EQ(reactions[0]["sender"], a_hash);
  EXPECT_EQ(opened["hash"], a_hash);
  EXPECT_EQ(opened["unread_total"], 1);
  EXPECT_EQ(conversation_events(b), (std::vector<json>{{"unread_total", {{"count", 1}}}}));
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM messages WHERE source = ?1 AND state != 'read'", a_hash), 0)
      << "older messages than the page are read too";

  // A new message is unread until marked.
  b.emitter().clear();
  ASSERT_FALSE(p.send(a, b_hash, "m140", "direct", "out").empty());
  ASSERT_TRUE(b_received(141));
  b.emitter().clear();
  EXPECT_EQ(p.invoke(b, "mark_read", {{"hash", a_hash}}), (json{{"unread_total", 1}}));
  EXPECT_EQ(conversation_events(b), (std::vector<json>{{"unread_total", {{"count", 1}}}}));

  // Hidden, it leaves the list; A's next message brings it back, first.
  b.emitter().clear();
  EXPECT_EQ(p.invoke(b, "hide_conversation", {{"hash", a_hash}}), (json{{"hash", a_hash}, {"unread_total", 1}}));
  EXPECT_EQ(conversation_events(b), (std::vector<json>{{"conversation_hidden", {{"ok", true}, {"hash", a_hash}}},
                                                       {"unread_total", {{"count", 1}}}}));
  EXPECT_EQ(listed_hashes(p.invoke(b, "api_lxmf_conversations", json::object())), std::vector<std::string>{other});
  b.emitter().clear();
  ASSERT_FALSE(p.send(a, b_hash, "m141", "direct", "out").empty());
  ASSERT_TRUE(b_received(142));
  EXPECT_EQ(listed_hashes(p.invoke(b, "api_lxmf_conversations", json::object())),
            (std::vector<std::string>{a_hash, other}));

  // Deleted: its rows and its file go; the other conversation and the file outside stay.
  b.emitter().clear();
  EXPECT_EQ(p.invoke(b, "delete_conversation", {{"hash", a_hash}}), (json{{"hash", a_hash}, {"unread_total", 1}}));
  EXPECT_EQ(conversation_events(b), (std::vector<json>{{"conversation_deleted", {{"ok", true}, {"hash", a_hash}}},
                                                       {"unread_total", {{"count", 1}}}}));
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM messages WHERE source = ?1 OR destination = ?1", a_hash), 0);
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM messages WHERE source = ?1", other), 1);
  EXPECT_FALSE(fs::exists(folder / stored));
  EXPECT_TRUE(fs::exists(folder / "1700000000000_other.txt"));
  EXPECT_TRUE(fs::exists(folder.parent_path() / stored));
  EXPECT_EQ(p.invoke(b, "get_conversation", {{"hash", a_hash}})["messages"], json::array());
  EXPECT_EQ(listed_hashes(p.invoke(b, "api_lxmf_conversations", json::object())), std::vector<std::string>{other});
}

}  // namespace
}  // namespace messaging_commands_test
