#include "corvanta-runtime/games/inbound.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/msgpack/writer.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/inbound/handler.hpp"
#include "corvanta-runtime/inbound/packets.hpp"
#include "corvanta-runtime/lxmf/game_send.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "kibu/envelope/fields.hpp"
#include "kibu/router/router.hpp"
#include "kibu/router/stub_app_testing.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::games_inbound_test {
namespace {

using namespace std::chrono_literals;
namespace rt = rns::transport;
using obj = nlohmann::json::object_t;

constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef";

struct Peer {
  rns::identity::Identity identity = rns::identity::identity_generate();
  base::Hash16 delivery = rns::identity::destination_hash("lxmf.delivery", identity.hash());
  std::string hex() const { return base::to_hex(delivery); }
};

// Records every action and answers with the next scripted outcome (an applied move by default).
class FakeGame final : public kibu::StubGameApp {
 public:
  explicit FakeGame(std::string id) : StubGameApp(std::move(id)) {}
  kibu::AppOutcome handle_incoming(std::string_view sid, std::string_view command, const kibu::TextMap& payload,
                                   std::string_view sender, std::string_view own) override {
    std::lock_guard lock(mutex);
    seen.push_back({std::string(sid), std::string(command), payload, std::string(sender), std::string(own)});
    if (script.empty()) return kibu::AppOutcome{.session = obj{{"status", "active"}}, .event = obj{{"ok", true}}};
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }

  struct Seen {
    std::string session_id;
    std::string command;
    kibu::TextMap payload;
    std::string sender;
    std::string own;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  std::deque<kibu::AppOutcome> script;
};

std::vector<std::string> names(const std::vector<harness::RecordingEmitter::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

const std::vector<std::string> kGameEvents{"active_games", "all_game_sessions", "game_action_received"};

// B on the fixture with a fake transport; A only signs. Messages go from A to B as packets.
class GameInboundTest : public ::testing::Test {
 public:
  void SetUp() override {
    fx_.activate_identity(kIdentity, b_.hex());
    auto manager = new_lxmf_manager(rns::identity::clone_identity(b_.identity), fx_.data_dir() / ".corvanta",
                                    lxmf::new_lxmf_router(lxmf::RouterConfig{}, *fx_.state().clock),
                                    fx_.state().clock);
    manager.identity_hash_hex = kIdentity;
    manager.lxmf_hash_hex = b_.hex();
    manager.router.transport_sender = *inbox_tx_;
    remember_identity(manager, a_.hex(), a_.identity.public_key(), std::nullopt);
    {
      std::lock_guard lock(fx_.state().lxmf.mutex);
      fx_.state().lxmf.value = std::move(manager);
    }
    fx_.state().game_router->register_app(chess_);
    set_app_foreground(fx_.state(), false);
    base::spawn(fx_.context().get_executor(), fake_transport(), "fake transport");
  }
  void TearDown() override {
    {
      std::lock_guard lock(fx_.state().lxmf.mutex);
      fx_.state().lxmf.value.reset();
    }
    inbox_tx_.reset();
    fx_.run_ready();
  }
  asio::awaitable<void> fake_transport() {
    while (auto command = co_await inbox_rx_.recv()) {
      if (auto* rpc = std::get_if<rt::cmd::Rpc>(&*command)) (void)rpc->reply.send(rt::response::BoolResult{false});
    }
  }

  static kibu::GameFields fields(std::string_view app, std::string_view command, std::string_view sid) {
    const kibu::TextMap payload{{"move", kibu::Value("e2e4")}};
    return kibu::build_game_fields({{"a", kibu::Value(std::string(app))},
                                    {"c", kibu::Value(std::string(command))},
                                    {"s", kibu::Value(std::string(sid))},
                                    {"p", kibu::encode_string_map(payload)},
                                    {"n", kibu::Value(kibu::Binary{{1, 2, 3, 4, 5, 6, 7, 8}})}});
  }
  lxmf::LxmfMessage message_from_a(const std::map<uint8_t, base::ByteVec>& raw_fields, std::string content = "") {
    auto message = lxmf::new_lxmf_message(b_.delivery, a_.delivery, "", std::move(content),
                                          lxmf::DeliveryMethod::Opportunistic);
    for (const auto& [id, value] : raw_fields) EXPECT_TRUE(lxmf::set_msgpack_field(message, id, value));
    EXPECT_TRUE(lxmf::sign_lxmf_message(message, *a_.identity.signing_key()));
    return message;
  }
  void deliver(const lxmf::LxmfMessage& message) {
    auto recipient = rns::identity::identity_from_verified_public_key(b_.identity.public_key());
    auto packet = lxmf::build_opportunistic_packet(message, recipient);
    ASSERT_TRUE(packet);
    fx_.drive(handle_delivery_event(fx_.state_ptr(), rt::InboundPacket{base::Bytes(std::move(packet->raw)), 1}));
  }
  void deliver_game(std::string_view app, std::string_view command, std::string_view sid) {
    deliver(message_from_a(fields(app, command, sid)));
  }
  std::string query(std::string_view sql) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(sql);
    auto row = stmt->step();
    if (!row || !*row) return "";
    if (auto text = stmt->column_text(0)) return *text;
    if (auto number = stmt->column_int(0)) return std::to_string(*number);
    return "";
  }
  std::string chat_rows() { return query("SELECT COUNT(*) FROM messages"); }
  std::vector<std::string> game_events() {
    std::vector<std::string> out;
    for (auto& name : names(fx_.emitter().events())) {
      if (name != "peers_updated" && name != "conversations_update") out.push_back(name);
    }
    return out;
  }

  harness::RuntimeFixture fx_;
  Peer a_;
  Peer b_;
  std::shared_ptr<FakeGame> chess_ = std::make_shared<FakeGame>("chess");
  std::optional<base::Sender<rt::TransportCommand>> inbox_tx_;
  base::Receiver<rt::TransportCommand> inbox_rx_ = [this] {
    auto [tx, rx] = base::channel<rt::TransportCommand>(64);
    inbox_tx_ = std::move(tx);
    return std::move(rx);
  }();
};

TEST_F(GameInboundTest, ChallengeSentByAIsStoredAndShownByB) {
  // A builds the challenge with the game send, as the game commands will.
  Guarded<std::optional<LxmfManager>> a_slot;
  a_slot.value.emplace(new_lxmf_manager(rns::identity::clone_identity(a_.identity), fx_.data_dir() / "a",
                                        lxmf::new_lxmf_router({}, *fx_.state().clock), fx_.state().clock));
  const auto sent_fields = fields("chess.1", "challenge", "S");
  auto id = send_message_with_kibu_fields(a_slot, b_.hex(), "", sent_fields, nullptr, kMethodOpportunistic);
  ASSERT_TRUE(id);
  fx_.state().pending_game_actions.value[*id] = PendingGameAction{"S", a_.hex(), b_.hex()};
  chess_->script.push_back(kibu::AppOutcome{.session = obj{{"status", "pending"}, {"initiator", a_.hex()}},
                                            .event = obj{{"board", "start"}}});
  deliver(a_slot.value->router.pending_outbound.at(0));

  ASSERT_EQ(chess_->seen.size(), 1u);
  const auto& seen = chess_->seen[0];
  EXPECT_EQ(seen.session_id, "S");
  EXPECT_EQ(seen.command, "challenge");
  EXPECT_EQ(seen.payload, (kibu::TextMap{{"move", kibu::Value("e2e4")}}));
  EXPECT_EQ(seen.sender, a_.hex());
  EXPECT_EQ(seen.own, b_.hex());

  EXPECT_EQ(query("SELECT status || '|' || initiator || '|' || unread || '|' || contact_hash || '|' || identity_id "
                  "FROM app_sessions WHERE session_id = 'S'"),
            "pending|" + a_.hex() + "|1|" + a_.hex() + "|" + b_.hex());
  EXPECT_EQ(query("SELECT action_num || '|' || command || '|' || payload_json FROM app_actions"),
            "0|challenge|{\"board\":\"start\"}");
  EXPECT_EQ(game_events(), kGameEvents);
  EXPECT_EQ(chat_rows(), "0");
  const auto active = fx_.emitter().named("active_games").at(0).payload;
  EXPECT_EQ(active["hash"], a_.hex());
  EXPECT_EQ(active["games"].size(), 1u);
  EXPECT_EQ(fx_.emitter().named("all_game_sessions").at(0).payload.size(), 1u);
  EXPECT_EQ(fx_.emitter().named("game_action_received").at(0).payload,
            (nlohmann::json{{"session_id", "S"}, {"app_id", "chess"}, {"command", "challenge"}, {"from", a_.hex()},
                            {"applied", true}}));
  const auto shown = fx_.notifier().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Game challenge");
  EXPECT_EQ(shown[0].tag, "kibu:S");
  EXPECT_TRUE(shown[0].game);
}

TEST_F(GameInboundTest, MalformedEnvelopeIsAnOrdinaryMessage) {
  auto bad = fields("chess.1", "move", "S");
  base::RecordWriter meta;
  meta.map(1).text("a").text("chess.1");
  bad[kibu::kFieldCustomMeta] = meta.take();
  deliver(message_from_a(bad, "plain words"));
  EXPECT_TRUE(chess_->seen.empty());
  EXPECT_EQ(query("SELECT content FROM messages"), "plain words");
  EXPECT_EQ(fx_.emitter().count("lxmf_message"), 1u);
  EXPECT_EQ(fx_.emitter().count("game_action_received"), 0u);
}

TEST_F(GameInboundTest, DispatchOutcomes) {
  struct Case {
    const char* name;
    std::string app;
    kibu::AppOutcome result;
    std::string sid;
    std::vector<std::string> events;
    std::string actions;
    size_t notifications;
    bool applied;
  };
  const Case cases[] = {
      {"dispatch error", "chess.x", {}, "S", {}, "0", 0, false},
      {"result with an error part", "chess.1", kibu::AppOutcome{.error = obj{{"code", "illegal"}}}, "S", kGameEvents,
       "1", 0, false},
      {"empty session id", "chess.1", kibu::AppOutcome{.session = obj{}}, "", {}, "0", 0, false},
      {"unknown game", "checkers.1", {}, "S", {}, "0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx_.emitter().clear();
    fx_.exec("DELETE FROM app_actions; DELETE FROM app_sessions;");
    chess_->script.push_back(c.result);
    deliver_game(c.app, "move", c.sid);
    EXPECT_EQ(game_events(), c.events);
    EXPECT_EQ(query("SELECT COUNT(*) FROM app_actions"), c.actions);
    EXPECT_EQ(fx_.notifier().shown().size(), c.notifications);
    EXPECT_EQ(chat_rows(), "0");
    if (!c.events.empty()) {
      EXPECT_EQ(fx_.emitter().named("game_action_received").at(0).payload["applied"], c.applied);
    }
    chess_->script.clear();
  }
}

TEST_F(GameInboundTest, SecondMoveOfASessionIsAnUpdate) {
  deliver_game("chess.1", "challenge", "S");
  deliver_game("chess.1", "MOVE", "S");
  const auto shown = fx_.notifier().shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Game update");
  EXPECT_NE(shown[1].body.find(" made a move in chess"), std::string::npos) << shown[1].body;
  EXPECT_EQ(query("SELECT group_concat(action_num) FROM app_actions"), "0,1");
  EXPECT_EQ(query("SELECT unread FROM app_sessions"), "2");
}

TEST_F(GameInboundTest, NoNotificationInTheForegroundOrWhenOff) {
  set_app_foreground(fx_.state(), true);
  deliver_game("chess.1", "challenge", "S1");
  set_app_foreground(fx_.state(), false);
  fx_.state().notifications_enabled = false;
  deliver_game("chess.1", "challenge", "S2");
  EXPECT_TRUE(fx_.notifier().shown().empty());
  EXPECT_EQ(fx_.emitter().count("game_action_received"), 2u);
}

TEST(GameNotification, TitlesBodiesNamesAndIds) {
  struct Case {
    std::string app_id;
    std::string command;
    bool challenge;
    std::string title;
    std::string body;
  };
  const Case cases[] = {
      {"chess", "move", true, "Game challenge", "Ann challenged you to chess"},
      {"chess", "MOVE", false, "Game update", "Ann made a move in chess"},
      {"tictactoe", "Invite", false, "Game challenge", "Ann challenged you to tic-tac-toe"},
      {"tic-tac-toe", "resign", false, "Game update", "Ann sent a tic-tac-toe update"},
      {"checkers", "move", false, "Game update", "Ann made a move in a game"},
      {"", "challenge", false, "Game challenge", "Ann challenged you to a game"},
  };
  for (const auto& c : cases) {
    auto n = game_notification("Ann", "sid-1", c.app_id, c.command, c.challenge);
    EXPECT_EQ(n.title, c.title) << c.app_id << " " << c.command;
    EXPECT_EQ(n.body, c.body) << c.app_id << " " << c.command;
    EXPECT_EQ(n.tag, "kibu:sid-1");
    EXPECT_TRUE(n.game);
  }
  EXPECT_EQ(game_notification_id(""), 2068130u);
  uint32_t h = 2166136261u;
  for (unsigned char ch : std::string("abc")) h = (h ^ ch) * 16777619u;
  EXPECT_EQ(h, 440920331u);  // FNV-1a of "abc"
  EXPECT_EQ(game_notification_id("abc"), (440920331u >> 1) % 1000000u + 2000000u);
}

}  // namespace
}  // namespace corvanta::runtime::games_inbound_test
