#include "corvanta-commands/commands/messaging/send.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/commands/messaging/command_fixture_testing.hpp"
#include "corvanta-commands/commands/shared/testing.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/outbound_stamp.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/rpc.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::send_test {
namespace {

using nlohmann::json;
using testing::kPeer;
namespace rt = corvanta::runtime;

json step_error(std::string_view message) { return json{{"step", "error"}, {"message", message}}; }

// The send commands on a runtime fixture with a manager of its own (no network), called by name.
class SendCommandsTest : public testing::MessagingCommandTest {
 protected:
  SendCommandsTest() : MessagingCommandTest(send_commands) {}

  // The call while a stand-in transport answers the path table and interface statistics.
  Answer call_serving(testing::FakeTransport& transport, const std::string& name, const json& args,
                      bool interface_online, std::vector<rns::transport::PathTableRpcEntry> paths = {}) {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    auto pending = fx_.start(wrappers_.at(name).run_task(CommandContext{fx_.state_ptr()}, args.dump(),
                                                         std::move(responder)));
    (void)pending;
    fx_.drive_until([&] {
      transport.serve([&](const rns::transport::RpcRequest& request) -> std::optional<rns::transport::RpcResponse> {
        if (std::holds_alternative<rns::transport::request::GetPathTable>(request)) {
          return rns::transport::response::PathTable{paths};
        }
        if (std::holds_alternative<rns::transport::request::GetInterfaceStats>(request)) {
          rns::transport::InterfaceStatRpcEntry row;
          row.name = "Only";
          row.online = interface_online;
          return rns::transport::response::InterfaceStats{{row}};
        }
        return std::nullopt;
      });
      return answer->has_value();
    });
    return answer->value_or(Answer{});
  }
  // "destination|content|title|state|delivery_method" of the row, "" without one.
  std::string row(const std::string& id) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(
        "SELECT destination || '|' || content || '|' || title || '|' || state || '|' || delivery_method "
        "FROM messages WHERE id = ?1");
    stmt->bind(1, id);
    if (!stmt->step().value_or(false)) return "";
    return stmt->column_text(0).value_or("");
  }
  int64_t rows() {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM messages");
    (void)stmt->step();
    return stmt->column_int(0).value_or(-1);
  }
  std::optional<std::string> client_id_of(const std::string& msg_id) {
    std::lock_guard lock(fx_.state().client_msg_ids.mutex);
    auto it = fx_.state().client_msg_ids.value.find(msg_id);
    if (it == fx_.state().client_msg_ids.value.end()) return std::nullopt;
    return it->second;
  }
  void drop_manager() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value.reset();
  }
};

TEST_F(SendCommandsTest, ArgumentsAreNormalisedAndTheClientIdEchoedByteForByte) {
  std::string title;
  for (int i = 0; i < 300; ++i) title += "\u00fc";  // two bytes, one character
  std::string cut;
  for (int i = 0; i < 256; ++i) cut += "\u00fc";
  const std::string padded = std::string("  ") + kPeer + "\t ";
  struct Case {
    std::string name;
    std::string command;
    json args;
    std::string row;
    std::optional<std::string> client_id;
  };
  const std::vector<Case> cases{
      {"blanks around the destination and the method", "send_lxmf_message",
       json{{"args", {{"dest_hash", padded}, {"content", " hi \n"}, {"delivery_method", " Direct "}}}},
       std::string(kPeer) + "|hi||sending|direct", std::nullopt},
      // Opportunistic, but too large for one packet once the title is in: Direct.
      {"title cut to 256 characters", "send_lxmf_message",
       json{{"args", json::array({kPeer, "hi", title, "opportunistic", "out_0123456789abcdef0123456789abcdef"})}},
       std::string(kPeer) + "|hi|" + cut + "|sending|direct", "out_0123456789abcdef0123456789abcdef"},
      {"client id with white space", "send_lxmf_message",
       json{{"args", {{"dest_hash", kPeer}, {"content", "x"}, {"delivery_method", "direct"}, {"client_msg_id", " out_1 \n"}}}},
       std::string(kPeer) + "|x||sending|direct", " out_1 \n"},
      {"title null and a client id of 1 MB", "send_lxmf_message",
       json{{"args", {{"dest_hash", kPeer}, {"content", "x"}, {"title", nullptr}, {"delivery_method", "DIRECT"},
                      {"client_msg_id", std::string(1 << 20, 'c')}}}},
       std::string(kPeer) + "|x||sending|direct", std::string(1 << 20, 'c')},
  };
  for (const auto& c : cases) {
    fx_.emitter().clear();
    const Answer answer = call(c.command, c.args);
    ASSERT_TRUE(answer.resolved) << c.name << ": " << answer.json;
    const json result = json::parse(answer.json);
    const std::string id = result["msg_id"];
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(result, (json{{"client_msg_id", c.client_id ? json(*c.client_id) : json(nullptr)}, {"msg_id", id}}))
        << c.name;
    EXPECT_EQ(row(id), c.row) << c.name;
    EXPECT_EQ(client_id_of(id), c.client_id) << c.name;
    EXPECT_EQ(steps(), (std::vector<json>{{{"step", "sending"},
                                            {"message", "Message queued for delivery"},
                                            {"msg_id", id},
                                            {"client_msg_id", c.client_id ? json(*c.client_id) : json(nullptr)}}}))
        << c.name;
  }
}

TEST_F(SendCommandsTest, BadInputIsRefusedInTheOrderOfTheChecksAndNothingIsStored) {
  struct Case {
    std::string name;
    std::string command;
    json args;
    Answer answer;
    std::vector<json> events;
    size_t logged = 0;  // network log lines
  };
  const Answer invalid_hash{false, R"({"code":"bad_request","message":"Invalid identity hash"})"};
  const Answer not_initialized{false, R"({"code":"lxmf_not_initialized","message":"LXMF not initialized"})"};
  auto message = [](const json& dest, const json& content) {
    return json{{"args", {{"dest_hash", dest}, {"content", content}, {"delivery_method", "direct"}}}};
  };
  const std::vector<Case> cases{
      {"15 digits", "send_lxmf_message", message(std::string(15, 'a'), "hi"), invalid_hash,
       {step_error("Invalid identity hash")}},
      {"65 digits", "send_lxmf_message", message(std::string(65, 'a'), "hi"), invalid_hash,
       {step_error("Invalid identity hash")}},
      {"0x prefix", "send_lxmf_message", message("0x" + std::string(30, 'a'), "hi"), invalid_hash,
       {step_error("Invalid identity hash")}},
      {"blank", "send_lxmf_message", message("   ", "hi"), invalid_hash, {step_error("Invalid identity hash")}},
      {"one non-hex digit", "send_lxmf_message", message(std::string(31, 'a') + "g", "hi"), invalid_hash,
       {step_error("Invalid identity hash")}},
      {"bad destination before empty content", "send_lxmf_propagated",
       json{{"args", {{"dest_hash", "xyz"}, {"content", ""}}}}, invalid_hash, {step_error("Invalid identity hash")}},
      {"content of blanks only", "send_lxmf_message", message(kPeer, " \n\t "),
       {false, R"({"code":"bad_request","message":"Empty message"})"}, {step_error("Empty message")}},
      // It passes the digit check and cannot be a 16-byte destination.
      {"40 digits", "send_lxmf_message", message(std::string(40, 'a'), "hi"), not_initialized,
       {step_error("LXMF not initialized")}, 1},
      {"40 digits, Offline Inbox send", "send_lxmf_propagated",
       json{{"args", json::array({std::string(40, 'a'), "hi", nullptr, "out_p"})}}, not_initialized,
       {{{"step", "error"}, {"message", "LXMF not initialized"}, {"client_msg_id", "out_p"}}}},
      {"array longer than the record", "send_lxmf_message",
       json{{"args", json::array({kPeer, "hi", nullptr, nullptr, nullptr, nullptr})}},
       {false, R"("invalid args `args` for command `send_lxmf_message`: invalid length 6, expected struct SendLxmfArgs with 5 elements")"},
       {}},
      {"propagated array longer than the record", "send_lxmf_propagated",
       json{{"args", json::array({kPeer, "hi", nullptr, nullptr, nullptr})}},
       {false, R"("invalid args `args` for command `send_lxmf_propagated`: invalid length 5, expected struct SendPropagatedArgs with 4 elements")"},
       {}},
      {"array without the content", "send_lxmf_message", json{{"args", json::array({kPeer})}},
       {false, R"("invalid args `args` for command `send_lxmf_message`: invalid length 1, expected struct SendLxmfArgs with 5 elements")"},
       {}},
  };
  rt::enable_network_log(fx_.state(), true);
  // Content one byte over the limit is refused before the destination is looked at (the body
  // is called directly: 128 MiB of JSON text would only time the parser).
  {
    SendLxmfArgs over{.dest_hash = "xyz", .content = std::string(kMaxContentBytes + 1, 'x')};
    auto refused = fx_.drive(send_lxmf_message(CommandContext{fx_.state_ptr()}, std::move(over)));
    EXPECT_EQ(refused, std::unexpected(AppError{"bad_request", "Message exceeds protocol resource limit"}));
    EXPECT_TRUE(steps().empty());
  }
  for (const auto& c : cases) {
    // The Offline Inbox send of 40 digits meets no preflight hold without a manager.
    if (c.name == "40 digits, Offline Inbox send") drop_manager();
    fx_.emitter().clear();
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.name;
    EXPECT_EQ(steps(), c.events) << c.name;
    const auto log = fx_.emitter().named("network_event");
    EXPECT_EQ(log.size(), c.logged) << c.name;
    for (const auto& e : log) {
      EXPECT_EQ(e.payload["message"], "Message send failed: LXMF not initialized");
      EXPECT_EQ(e.payload["level"], "essential");
    }
  }
  EXPECT_EQ(rows(), 0);
  std::lock_guard lock(fx_.state().client_msg_ids.mutex);
  EXPECT_TRUE(fx_.state().client_msg_ids.value.empty());
}

TEST_F(SendCommandsTest, OfflineInboxRefusalsCarryTheirTextsAndOnlyThePreflightEmits) {
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value->propagation_enabled = true;  // an automatic send to a stranger goes propagated
  }
  auto args = [](const json& method, const json& client) {
    return json{{"args", {{"dest_hash", kPeer}, {"content", "hi"}, {"delivery_method", method}, {"client_msg_id", client}}}};
  };
  struct Case {
    std::string name;
    std::string mode;
    std::string command;
    json args;
    std::string code;
    std::string_view text;
    bool event;
    json client;
  };
  const std::vector<Case> cases{
      {"off", "off", "send_lxmf_message", args("propagated", "out_a"), "conflict", kOfflineInboxOffText, false, "out_a"},
      {"off, propagated command", "off", "send_lxmf_propagated",
       json{{"args", {{"dest_hash", kPeer}, {"content", "hi"}}}}, "conflict", kOfflineInboxOffText, false, nullptr},
      {"manual without a node", "manual", "send_lxmf_message", args("propagated", "out_b"), "conflict",
       kNoOfflineInboxNodeText, false, "out_b"},
      {"auto, no relay can be reached", "auto", "send_lxmf_message", args("propagated", "out_c"), "conflict",
       kRelayWaitingText, true, "out_c"},
      {"automatic choice while the inbox is off", "off", "send_lxmf_message", args(nullptr, nullptr), "conflict",
       kRelayUnavailableText, true, nullptr},
  };
  for (const auto& c : cases) {
    fx_.exec("UPDATE identities SET propagation_mode = '" + c.mode + "'");
    fx_.emitter().clear();
    const Answer answer = call(c.command, c.args);
    EXPECT_EQ(answer, (Answer{false, json{{"code", c.code}, {"message", c.text}}.dump()})) << c.name;
    const std::vector<json> want =
        c.event ? std::vector<json>{{{"step", "error"}, {"message", c.text}, {"client_msg_id", c.client}}}
                : std::vector<json>{};
    EXPECT_EQ(steps(), want) << c.name;
  }
  EXPECT_EQ(rows(), 0);
}

// A degraded start keeps the manager but nothing could carry a message: no id, no row.
TEST_F(SendCommandsTest, ARunStartedWithoutNetworkRefusesEverySendAtOnceAndStoresNothing) {
  fx_.state().started_without_network = true;
  const json not_initialized{{"code", "lxmf_not_initialized"}, {"message", "LXMF not initialized"}};
  const json offline{{"code", "conflict"}, {"message", kRelayOfflineText}};
  auto send = [](const json& method) {
    return json{{"args", {{"dest_hash", kPeer}, {"content", "hi"}, {"delivery_method", method}, {"client_msg_id", "c"}}}};
  };
  struct Case {
    std::string command;
    json args;
    json refusal;
  };
  const std::vector<Case> cases{
      {"send_lxmf_message", send(nullptr), not_initialized},
      {"send_lxmf_message", send("direct"), not_initialized},
      {"send_lxmf_message", send("opportunistic"), not_initialized},
      {"send_lxmf_message", send("propagated"), offline},
      {"send_lxmf_propagated", json{{"args", {{"dest_hash", kPeer}, {"content", "hi"}, {"client_msg_id", "c"}}}}, offline},
      {"send_lxmf_reply",
       json{{"args", {{"dest_hash", kPeer}, {"content", "hi"}, {"reply_to_id", "ab"}, {"client_msg_id", "c"}}}},
       not_initialized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    fx_.emitter().clear();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(c.command, c.args), (Answer{false, c.refusal.dump()}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(steps(), (std::vector<json>{{{"step", "error"}, {"message", c.refusal["message"]}, {"client_msg_id", "c"}}}));
  }
  EXPECT_EQ(rows(), 0);
  // A run with network sends again.
  fx_.state().started_without_network = false;
  EXPECT_TRUE(call("send_lxmf_message", send("direct")).resolved);
}

TEST_F(SendCommandsTest, APropagatedSendWhileEveryInterfaceIsDownIsHeldAsOffline) {
  testing::FakeTransport transport(fx_.state(), 64);
  const Answer answer = call_serving(transport, "send_lxmf_message",
                                     json{{"args", {{"dest_hash", kPeer}, {"content", "hi"}, {"delivery_method", "propagated"}}}},
                                     false);
  EXPECT_EQ(answer, (Answer{false, json{{"code", "conflict"}, {"message", kRelayOfflineText}}.dump()}));
  EXPECT_EQ(steps(), (std::vector<json>{{{"step", "error"}, {"message", kRelayOfflineText}, {"client_msg_id", nullptr}}}));
  // The same send by Direct is not held.
  fx_.emitter().clear();
  const Answer direct = call_serving(transport, "send_lxmf_message",
                                     json{{"args", {{"dest_hash", kPeer}, {"content", "hi"}, {"delivery_method", "direct"}}}},
                                     false);
  EXPECT_TRUE(direct.resolved) << direct.json;
  EXPECT_EQ(rows(), 1);
}

// The automatic relay is ready (reachable, its key and stamp cost known) while the router holds
// no outbound propagation node: the router fails the message as it is queued.
TEST_F(SendCommandsTest, APropagatedSendTheRouterRefusesIsAnsweredAsARefusalWithItsRowFailed) {
  base::Hash16 relay{};
  relay.fill(0x5A);
  const double now = fx_.state().clock->now_timestamp();
  {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    auto& manager = *fx_.state().lxmf.value;
    manager.propagation_enabled = true;
    manager.router.outbound_propagation_node.reset();
    manager.known_identities[base::to_hex(relay)] = rns::identity::PublicKey{};
    manager.known_identities[kPeer] = rns::identity::PublicKey{};
    lxmf::record_outbound_stamp_cost(manager.router.outbound_stamp_costs, relay, 8, now);
  }
  {
    std::unique_lock lock(fx_.state().auto_active_node.mutex);
    fx_.state().auto_active_node.value = relay;
  }
  fx_.exec("UPDATE identities SET propagation_mode = 'auto'");
  testing::FakeTransport transport(fx_.state(), 64);
  const rns::transport::PathTableRpcEntry path{
      .hash = relay, .timestamp = now, .hops = 1, .expires = now + 3600.0, .interface = "Only"};
  const json args{{"args", {{"dest_hash", kPeer}, {"content", "hi"}, {"delivery_method", "propagated"},
                            {"client_msg_id", "out_r"}}}};
  const Answer answer = call_serving(transport, "send_lxmf_message", args, true, {path});

  EXPECT_EQ(answer, (Answer{false, json{{"code", "conflict"}, {"message", kRelayUnavailableText}}.dump()}));
  EXPECT_EQ(steps(), (std::vector<json>{{{"step", "error"}, {"message", kRelayUnavailableText},
                                         {"client_msg_id", "out_r"}}}));
  auto conn = fx_.db().get();
  auto stmt = (*conn)->prepare("SELECT state || '|' || delivery_method FROM messages");
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0), "failed|propagated");
  EXPECT_EQ(rows(), 1);
  std::lock_guard lock(fx_.state().client_msg_ids.mutex);
  EXPECT_TRUE(fx_.state().client_msg_ids.value.empty());
}

TEST_F(SendCommandsTest, EachSendWithTheSameClientIdIsRecordedAndLogged) {
  rt::enable_network_log(fx_.state(), true);
  const json args{{"args", {{"dest_hash", kPeer}, {"content", "again"}, {"delivery_method", "direct"}, {"client_msg_id", "out_x"}}}};
  const auto first = json::parse(call("send_lxmf_message", args).json)["msg_id"].get<std::string>();
  const auto second = json::parse(call("send_lxmf_message", args).json)["msg_id"].get<std::string>();
  EXPECT_NE(first, second);
  EXPECT_EQ(client_id_of(first), "out_x");
  EXPECT_EQ(client_id_of(second), "out_x");
  const auto log = fx_.emitter().named("network_event");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].payload["message"], "Message queued for fedcba98...");
  EXPECT_EQ(log[0].payload["details"], kPeer);
  EXPECT_EQ(log[0].payload["type"], "message");
  // The tick task was woken for them.
  EXPECT_TRUE(fx_.state().tick_wakeup.try_notified());
}

}  // namespace
}  // namespace corvanta::commands::send_test
