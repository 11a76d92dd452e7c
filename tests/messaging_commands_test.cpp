// The conversation and cancel commands on two runtimes over loopback through a corvanta-node
// transport, called as the page calls them: JSON text through the command wrappers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/messaging/conversations.hpp"
#include "corvanta-db/connection/sqlite.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/delivery/link_delivery.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace messaging_commands_test {
namespace {

using namespace std::chrono_literals;
using corvanta::harness::LoopbackRuntime;
using corvanta::harness::run_both_until;
using corvanta::harness::RuntimeFixture;
using nlohmann::json;
namespace rt = corvanta::runtime;
namespace cmd = corvanta::commands;

json invoke(RuntimeFixture& fx, const std::string& command, const json& args) {
  auto answer = std::make_shared<std::optional<cmd::Answer>>();
  for (auto& wrapper : cmd::conversation_commands()) {
    if (wrapper.name != command) continue;
    fx.run(wrapper.run_task(cmd::CommandContext{fx.state_ptr()}, args.dump(),
                            [answer](cmd::Answer given) { *answer = std::move(given); }));
  }
  if (!answer->has_value()) return json("no answer");
  return (*answer)->resolved ? json::parse((*answer)->json) : json{{"error", json::parse((*answer)->json)}};
}

int64_t count(RuntimeFixture& fx, const std::string& sql, const std::string& arg) {
  auto conn = fx.db().get();
  auto stmt = (*conn)->prepare(sql);
  stmt->bind(1, arg);
  return stmt->step().value_or(false) ? stmt->column_int(0).value_or(-1) : -1;
}

bool knows(RuntimeFixture& fx, const std::string& dest) {
  std::lock_guard lock(fx.state().lxmf.mutex);
  return fx.state().lxmf.value && rt::is_identity_known(*fx.state().lxmf.value, dest);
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

std::string send(RuntimeFixture& from, const std::string& identity_hex, const std::string& to, std::string content,
                 const std::string& client_id) {
  rt::OutboundLxmfRequest request;
  request.destination = to;
  request.content = std::move(content);
  request.identity_id = identity_hex;
  request.db = from.db_handle();
  request.method = rt::kMethodDirect;
  request.requested_method = rt::kMethodDirect;
  auto id = rt::queue_outbound_lxmf(from.state().lxmf, std::move(request));
  if (!id) return "";
  std::lock_guard lock(from.state().client_msg_ids.mutex);
  from.state().client_msg_ids.value[*id] = client_id;
  from.state().tick_wakeup.notify_one();
  return *id;
}

// Whether a Direct delivery of A has sent parts of the message's resource.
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

struct ThroughHub {
  uint16_t port = corvanta::harness::free_port();
  corvanta::harness::NodeProcess hub{"  share_instance = No\n  enable_transport = Yes\n",
                                     corvanta::harness::tcp_server("Hub", port)};
  std::unique_ptr<LoopbackRuntime> a, b;

  void start() {
    ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
    a = std::make_unique<LoopbackRuntime>(corvanta::harness::tcp_client("Hub A", port));
    b = std::make_unique<LoopbackRuntime>(corvanta::harness::tcp_client("Hub B", port));
    a->fx->start_runtime();
    b->fx->start_runtime();
    ASSERT_TRUE(run_both_until(*a->fx, *b->fx, [&] { return hub.count_lines({"accepted TCP connection"}) == 2; }))
        << hub.log();
    rt::store_interface_stats_snapshot(
        b->fx->state(), json{{"interface_stats", {{"interfaces", {{{"name", "Hub B"}, {"online", true}}}}}}});
    ASSERT_TRUE(run_both_until(*a->fx, *b->fx, [&] { return knows(*a->fx, b->delivery_hex()); }, 60s)) << hub.log();
  }
  ~ThroughHub() { stop(); }
  void stop() {
    if (b) b->fx->shutdown_runtime();
    if (a) a->fx->shutdown_runtime();
    b.reset();
    a.reset();
  }
};

TEST(MessagingCommands, ACancelInTheMiddleOfADirectResourceStopsItOnBothSides) {
  base::log::ScopedLevel link_manager_debug("rns_runtime::link_manager", base::log::Level::debug);
  base::log::Capture logs;
  ThroughHub p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  auto& a = *p.a->fx;
  auto& b = *p.b->fx;
  a.emitter().clear();
  const std::string id = send(a, p.a->hash(), p.b->delivery_hex(), noise(300'000), "out_big");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(run_both_until(a, b, [&] { return resource_under_way(a, id); }, 60s));

  EXPECT_EQ(invoke(a, "cancel_lxmf_message", {{"args", {{"msg_id", id}}}}),
            (json{{"cancelled", true}, {"client_msg_id", "out_big"}, {"msg_id", id}, {"ok", true}}));
  ASSERT_TRUE(run_both_until(a, b, [&] { return logs.count("RESOURCE_ICL — inbound transfer cancelled") > 0; }, 30s));
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM messages WHERE id = ?1 AND state = 'cancelled'", id), 1);
  std::vector<json> cancelled;
  for (const auto& e : a.emitter().named("lxmf_step")) {
    if (e.payload["step"] == "cancelled") cancelled.push_back(e.payload);
  }
  EXPECT_EQ(cancelled, (std::vector<json>{
                           {{"client_msg_id", "out_big"}, {"method", "direct"}, {"msg_id", id}, {"step", "cancelled"}}}));

  // The link stays up for the next message, which B then receives; the cancelled one never.
  const std::string next = send(a, p.a->hash(), p.b->delivery_hex(), "after the cancel", "out_next");
  ASSERT_TRUE(run_both_until(a, b, [&] {
    return count(b, "SELECT COUNT(*) FROM messages WHERE id = ?1 AND direction = 'inbound'", next) == 1;
  }, 60s));
  EXPECT_EQ(count(b, "SELECT COUNT(*) FROM messages WHERE id = ?1", id), 0);
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM messages WHERE id = ?1 AND state = 'cancelled'", id), 1)
      << "nothing later changes a cancelled row";
  p.stop();
}

TEST(MessagingCommands, AConversationBetweenTwoRuntimesIsReadMarkedAndDeleted) {
  ThroughHub p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  auto& a = *p.a->fx;
  auto& b = *p.b->fx;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(send(a, p.a->hash(), p.b->delivery_hex(), "hello " + std::to_string(i), "c"));
  ASSERT_TRUE(run_both_until(a, b, [&] {
    return count(b, "SELECT COUNT(*) FROM messages WHERE direction = 'inbound' AND source = ?1", p.a->delivery_hex()) == 3;
  }, 60s));

  b.emitter().clear();
  const json list = invoke(b, "api_lxmf_conversations", json::object());
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["hash"], p.a->delivery_hex());
  EXPECT_EQ(list[0]["unread"], 3);
  const json opened = invoke(b, "get_conversation", {{"hash", p.a->delivery_hex()}});
  ASSERT_EQ(opened["messages"].size(), 3u) << opened;
  EXPECT_EQ(opened["messages"][2]["content"], "hello 2");
  EXPECT_EQ(opened["unread_total"], 0);
  EXPECT_EQ(invoke(b, "delete_conversation", {{"hash", p.a->delivery_hex()}}),
            (json{{"hash", p.a->delivery_hex()}, {"unread_total", 0}}));
  EXPECT_EQ(invoke(b, "api_conversation", {{"destHash", p.a->delivery_hex()}}), json::array());
  p.stop();
}

}  // namespace
}  // namespace messaging_commands_test
