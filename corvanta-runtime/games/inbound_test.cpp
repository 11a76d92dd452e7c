/*
 * Drives received LXMF messages through a real runtime and checks what each leaves behind: stored
 * rows, interface events, notifications and proofs. A message is built and signed as a peer,
 * encrypted to B, driven through the delivery handler, and then judged by SQL queries and by what
 * the recording emitter and notifier hold. The fixtures build on each other: the first answers
 * chess with a scripted game, the next registers the real games and adds a third player, and the
 * last measures budgets. The checks read state straight after a delivery, so each one has to be
 * driven to its end first. Cases in a table share one runtime, clock and notifier, which is why
 * they use separate session ids or clear rows between runs.
 */
#include "corvanta-runtime/games/inbound.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/sync/channel.hpp"
#include "base/msgpack/writer.hpp"
#include "base/sync/task.hpp"
#include "corvanta-runtime/games/delivery_state.hpp"
#include "corvanta-runtime/games/sessions.hpp"
#include "corvanta-runtime/inbound/handler.hpp"
#include "corvanta-runtime/inbound/links.hpp"
#include "corvanta-runtime/inbound/packets.hpp"
#include "corvanta-runtime/lxmf/game_send.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"
#include "corvanta-runtime/lxmf/send.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "corvanta-runtime/tick/housekeeping.hpp"
#include "corvanta-db/messages/conversations.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/messages/handled.hpp"
#include "corvanta-db/messages/inbound.hpp"
#include "kibu/apps/chess/chess.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/envelope/fields.hpp"
#include "kibu/router/router.hpp"
#include "kibu/router/stub_app_testing.hpp"
#include "lxmf-core/delivery/opportunistic.hpp"
#include "lxmf-core/router.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::runtime::games_inbound_test {
namespace {

using namespace std::chrono_literals;
namespace rt = rns::transport;
using obj = nlohmann::json::object_t;

// The active identity that chat messages are stored and deleted under. Game sessions are stored
// under B's delivery hash instead, so the queries must not mix the two.
constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef";

// Each Peer generates a fresh key pair, so Peer{} in a loop yields a different, unknown sender
// every time.
struct Peer {
  rns::identity::Identity identity = rns::identity::identity_generate();
  // Computed from identity, which therefore has to stay declared above it: members are initialised
  // in declaration order.
  base::Hash16 delivery = rns::identity::destination_hash("lxmf.delivery", identity.hash());
  std::string hex() const { return base::to_hex(delivery); }
};

// Records every action and answers with the next scripted outcome (an applied move by default).
class FakeGame final : public kibu::StubGameApp {
 public:
  explicit FakeGame(std::string id) : StubGameApp(std::move(id)) {}
  // Records the call before answering, so a call that gets a scripted refusal still appears in
  // seen. The arguments are views and are copied into strings, because they need not outlive the
  // call.
  kibu::AppOutcome handle_incoming(std::string_view sid, std::string_view command, const kibu::TextMap& payload,
                                   std::string_view sender, std::string_view own) override {
    std::lock_guard lock(mutex);
    seen.push_back({std::string(sid), std::string(command), payload, std::string(sender), std::string(own)});
    if (script.empty()) return kibu::AppOutcome{.session = obj{{"status", "active"}}, .event = obj{{"ok", true}}};
    // Moved out before pop_front, which destroys the front element.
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
  // Taken from the front, one outcome per call. An outcome whose message did not reach the game
  // stays queued and would answer the next call, so tests that may leave one must clear it.
  std::deque<kibu::AppOutcome> script;
};

// Keeps order and duplicates, so comparing the result with a list checks sequence and count at
// once.
std::vector<std::string> names(const std::vector<harness::RecordingEmitter::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// What one applied action emits, in this order. An eviction would add game_session_deleted and
// make the comparison fail.
const std::vector<std::string> kGameEvents{"active_games", "all_game_sessions", "game_action_received"};

// B on the fixture with a fake transport; A only signs. Messages go from A to B as packets.
class GameInboundTest : public ::testing::Test {
 public:
  // Gives B a manager whose outgoing packets end in a local channel, makes A's key known, and
  // leaves the app in the background so that notifications can appear.
  void SetUp() override {
    fx_.activate_identity(kIdentity, b_.hex());
    // A clone goes into the manager because deliver() still needs b_.identity to encrypt to B.
    auto manager = new_lxmf_manager(rns::identity::clone_identity(b_.identity), fx_.data_dir() / ".corvanta",
                                    lxmf::new_lxmf_router(lxmf::RouterConfig{}, *fx_.state().clock),
                                    fx_.state().clock);
    manager.identity_hash_hex = kIdentity;
    manager.lxmf_hash_hex = b_.hex();
    // The router gets its own sender beside inbox_tx_. The channel closes when both are gone,
    // which TearDown relies on.
    manager.router.transport_sender = *inbox_tx_;
    // With A's public key remembered, B can check A's signatures. A Peer that is not remembered
    // here counts as a sender with an unknown key.
    remember_identity(manager, a_.hex(), a_.identity.public_key(), std::nullopt);
    {
      std::lock_guard lock(fx_.state().lxmf.mutex);
      fx_.state().lxmf.value = std::move(manager);
    }
    fx_.state().game_router->register_app(chess_);
    set_app_foreground(fx_.state(), false);
    // Runs beside the tests on the fixture's context and advances when that context is driven.
    base::spawn(fx_.context().get_executor(), fake_transport(), "fake transport");
  }
  // Closes the transport channel and lets the fake transport finish while the members it uses
  // still exist. Both senders must go before the last run, or the coroutine would still be waiting
  // in recv.
  void TearDown() override {
    {
      std::lock_guard lock(fx_.state().lxmf.mutex);
      fx_.state().lxmf.value.reset();
    }
    inbox_tx_.reset();
    // Resumes the coroutine one last time, so that it sees the closed channel and returns before
    // inbox_rx_ is destroyed.
    fx_.run_ready();
  }
  // Stands in for the transport: answers requests, counts proofs and drops everything else. It
  // ends when recv yields nothing, that is, once every sender is gone.
  asio::awaitable<void> fake_transport() {
    while (auto command = co_await inbox_rx_.recv()) {
      // Each request gets an answer, even if a negative one, because a caller awaiting the reply
      // would otherwise not go on.
      if (auto* rpc = std::get_if<rt::cmd::Rpc>(&*command)) (void)rpc->reply.send(rt::response::BoolResult{false});
      if (auto* out = std::get_if<rt::cmd::Outbound>(&*command)) {
        // The header is parsed from the raw bytes, so a packet counts as a proof by what would go
        // on the wire. Packets that do not parse are not counted.
        auto parsed = rns::wire::parse_packet_header(out->packet.raw.span());
        if (parsed && parsed->header.packet_type == rns::wire::PacketType::PROOF) ++proofs_sent_;
      }
    }
  }

  // Builds the envelope fields of a game message. The app carries its version, as in "chess.1",
  // while the game and the events see "chess". The default payload suits the fake game; the real
  // games get theirs through from().
  static kibu::GameFields fields(std::string_view app, std::string_view command, std::string_view sid,
                                 kibu::TextMap payload = {{"move", kibu::Value("e2e4")}}) {
    // "n" holds the same bytes in every envelope, yet a challenge and a move built here both
    // apply. What tells a replay from a new action is therefore the message, not this value.
    return kibu::build_game_fields({{"a", kibu::Value(std::string(app))},
                                    {"c", kibu::Value(std::string(command))},
                                    {"s", kibu::Value(std::string(sid))},
                                    {"p", kibu::encode_string_map(payload)},
                                    {"n", kibu::Value(kibu::Binary{{1, 2, 3, 4, 5, 6, 7, 8}})}});
  }
  lxmf::LxmfMessage message_from_a(const std::map<uint8_t, base::ByteVec>& raw_fields, std::string content = "") {
    return message_from(a_, raw_fields, std::move(content));
  }
  // Builds a signed message from peer to B; the destination is the first argument and the source
  // the second. Everything the signature covers has to be set before the signing step.
  lxmf::LxmfMessage message_from(const Peer& peer, const std::map<uint8_t, base::ByteVec>& raw_fields,
                                 std::string content = "") {
    auto message = lxmf::new_lxmf_message(b_.delivery, peer.delivery, "", std::move(content),
                                          lxmf::DeliveryMethod::Opportunistic);
    message.timestamp = fx_.clock().now_timestamp();  // signed at the fixture's time, as a peer's clock would
    for (const auto& [id, value] : raw_fields) EXPECT_TRUE(lxmf::set_msgpack_field(message, id, value));
    // Comes last: the LXMF signature covers the timestamp, content and fields, so changing one
    // afterwards would make the message fail B's check.
    EXPECT_TRUE(lxmf::sign_lxmf_message(message, *peer.identity.signing_key()));
    return message;
  }
  // Encrypts the message for B and hands it to the handler as a packet from the network. Passing
  // the same message twice is a replay with the same message id. The ASSERT leaves only this
  // helper, not the calling test.
  void deliver(const lxmf::LxmfMessage& message) {
    // Built from the public key alone, which is all a real sender knows of B.
    auto recipient = rns::identity::identity_from_verified_public_key(b_.identity.public_key());
    auto packet = lxmf::build_opportunistic_packet(message, recipient);
    ASSERT_TRUE(packet);
    fx_.drive(handle_delivery_event(fx_.state_ptr(), rt::InboundPacket{base::Bytes(std::move(packet->raw)), 1}));
  }
  void deliver_game(std::string_view app, std::string_view command, std::string_view sid) {
    deliver(message_from_a(fields(app, command, sid)));
  }
  // Returns the first column of the first row as text. No row, a NULL and a failed step all give
  // "", so a query that may find nothing should use COUNT or COALESCE when the difference matters.
  std::string query(std::string_view sql) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare(sql);
    auto row = stmt->step();
    if (!row || !*row) return "";
    // Text is tried first and an integer is turned into text, so that counts and strings can be
    // compared the same way.
    if (auto text = stmt->column_text(0)) return *text;
    if (auto number = stmt->column_int(0)) return std::to_string(*number);
    return "";
  }
  std::string chat_rows() { return query("SELECT COUNT(*) FROM messages"); }
  // Leaves out the two list refreshes that may come with any message. All other names stay, so an
  // unexpected lxmf_message or game_session_deleted breaks an exact comparison.
  std::vector<std::string> game_events() {
    std::vector<std::string> out;
    for (auto& name : names(fx_.emitter().events())) {
      if (name != "peers_updated" && name != "conversations_update") out.push_back(name);
    }
    return out;
  }

  // Declared first and so destroyed last: the runtime and its context outlive the peers, the game
  // and the channel ends below.
  harness::RuntimeFixture fx_;
  // Runs on for the whole test without a reset, so a check takes the difference between two
  // readings.
  std::atomic<size_t> proofs_sent_{0};
  Peer a_;
  Peer b_;
  std::shared_ptr<FakeGame> chess_ = std::make_shared<FakeGame>("chess");
  // Optional so that TearDown can drop this sender and close the channel.
  std::optional<base::Sender<rt::TransportCommand>> inbox_tx_;
  // The initialiser creates the channel and stores the sending end in inbox_tx_ on the side. It
  // must stay below inbox_tx_, whose own initialisation would otherwise come later and overwrite
  // that sender.
  base::Receiver<rt::TransportCommand> inbox_rx_ = [this] {
    auto [tx, rx] = base::channel<rt::TransportCommand>(64);
    inbox_tx_ = std::move(tx);
    return std::move(rx);
  }();
};

// Follows one challenge from A's send function to B's rows, events and notification, with the fake
// game giving the answer.
TEST_F(GameInboundTest, ChallengeSentByAIsStoredAndShownByB) {
  // A builds the challenge with the game send, as the game commands will.
  Guarded<std::optional<LxmfManager>> a_slot;
  a_slot.value.emplace(new_lxmf_manager(rns::identity::clone_identity(a_.identity), fx_.data_dir() / "a",
                                        lxmf::new_lxmf_router({}, *fx_.state().clock), fx_.state().clock));
  const auto sent_fields = fields("chess.1", "challenge", "S");
  // Queues the message in A's router. No transport is attached to that router, so the test takes
  // the message from pending_outbound and delivers it itself.
  auto id = send_message_with_kibu_fields(a_slot, b_.hex(), "", sent_fields, nullptr, kMethodOpportunistic);
  ASSERT_TRUE(id);
  fx_.state().pending_game_actions.value[*id] = PendingGameAction{"S", a_.hex(), b_.hex()};
  // The stored status and initiator below come from this answer, not from anything in the
  // envelope.
  chess_->script.push_back(kibu::AppOutcome{.session = obj{{"status", "pending"}, {"initiator", a_.hex()}},
                                            .event = obj{{"board", "start"}}});
  deliver(a_slot.value->router.pending_outbound.at(0));

  ASSERT_EQ(chess_->seen.size(), 1u);
  const auto& seen = chess_->seen[0];
  EXPECT_EQ(seen.session_id, "S");
  EXPECT_EQ(seen.command, "challenge");
  // The payload survives encoding, encryption and decoding unchanged.
  EXPECT_EQ(seen.payload, (kibu::TextMap{{"move", kibu::Value("e2e4")}}));
  // Both ids reach the game as delivery hashes, the same kind of id as it keeps for players and
  // turns.
  EXPECT_EQ(seen.sender, a_.hex());
  EXPECT_EQ(seen.own, b_.hex());

  // One received action gives an unread count of 1. The identity column holds B's delivery hash
  // and not kIdentity.
  EXPECT_EQ(query("SELECT status || '|' || initiator || '|' || unread || '|' || contact_hash || '|' || identity_id "
                  "FROM app_sessions WHERE session_id = 'S'"),
            "pending|" + a_.hex() + "|1|" + a_.hex() + "|" + b_.hex());
  // Action numbers start at 0, and the stored payload is the event part of the game's answer: the
  // board appears here, not the e2e4 that A sent.
  EXPECT_EQ(query("SELECT action_num || '|' || command || '|' || payload_json FROM app_actions"),
            "0|challenge|{\"board\":\"start\"}");
  EXPECT_EQ(game_events(), kGameEvents);
  EXPECT_EQ(chat_rows(), "0");
  const auto active = fx_.emitter().named("active_games").at(0).payload;
  EXPECT_EQ(active["hash"], a_.hex());
  EXPECT_EQ(active["games"].size(), 1u);
  EXPECT_EQ(fx_.emitter().named("all_game_sessions").at(0).payload["sessions"].size(), 1u);
  EXPECT_EQ(fx_.emitter().named("game_action_received").at(0).payload,
            (nlohmann::json{{"session_id", "S"}, {"app_id", "chess"}, {"command", "challenge"}, {"from", a_.hex()},
                            {"applied", true}}));
  const auto shown = fx_.notifier().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Game challenge");
  EXPECT_EQ(shown[0].tag, "kibu:S");
  EXPECT_TRUE(shown[0].game);
}

// An envelope that cannot be decoded must not swallow the message: its text is stored and shown as
// chat, and no game is asked.
TEST_F(GameInboundTest, MalformedEnvelopeIsAnOrdinaryMessage) {
  auto bad = fields("chess.1", "move", "S");
  base::RecordWriter meta;
  // The map announces one pair and holds one, so it is valid msgpack. What makes the envelope
  // unusable is that the command, session id and payload are absent.
  meta.map(1).text("a").text("chess.1");
  bad[kibu::kFieldCustomMeta] = meta.take();
  deliver(message_from_a(bad, "plain words"));
  EXPECT_TRUE(chess_->seen.empty());
  EXPECT_EQ(query("SELECT content FROM messages"), "plain words");
  EXPECT_EQ(fx_.emitter().count("lxmf_message"), 1u);
  EXPECT_EQ(fx_.emitter().count("game_action_received"), 0u);
}

// Outcomes that must store nothing and notify nobody. Only the case where the game itself answers
// with an error is reported to the interface, as not applied.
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
  // In the error case the game returns a session as well, and that session must still not be
  // stored. The other three cases end without an event: a version that is not a number, an empty
  // session id and a game that is not registered.
  const Case cases[] = {
      {"dispatch error", "chess.x", {}, "S", {}, "0", 0, false},
      {"result with an error part", "chess.1", kibu::AppOutcome{.session = obj{{"status", "active"}},
                                                                .error = obj{{"code", "illegal"}}},
       "S", {"game_action_received"}, "0", 0, false},
      {"empty session id", "chess.1", kibu::AppOutcome{.session = obj{}}, "", {}, "0", 0, false},
      {"unknown game", "checkers.1", {}, "S", {}, "0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx_.emitter().clear();
    // Each case counts its own rows, so whatever the previous one left has to go first.
    fx_.exec("DELETE FROM app_actions; DELETE FROM app_sessions;");
    chess_->script.push_back(c.result);
    deliver_game(c.app, "move", c.sid);
    EXPECT_EQ(game_events(), c.events);
    EXPECT_EQ(query("SELECT COUNT(*) FROM app_actions"), c.actions);
    // The notifier is not cleared between cases, so this count runs over all cases so far. That
    // works because every expected value is 0.
    EXPECT_EQ(fx_.notifier().shown().size(), c.notifications);
    EXPECT_EQ(chat_rows(), "0");
    // Guards the at(0) below, which would throw where no event is expected.
    if (!c.events.empty()) {
      EXPECT_EQ(fx_.emitter().named("game_action_received").at(0).payload["applied"], c.applied);
    }
    // Cases that fail before the game is called leave their outcome unused, and the next case
    // would receive it.
    chess_->script.clear();
  }
}

// The fake gives the same answer to both messages, so the different titles come from whether the
// session already existed. The upper-case command shows that the wording ignores case.
TEST_F(GameInboundTest, SecondMoveOfASessionIsAnUpdate) {
  deliver_game("chess.1", "challenge", "S");
  deliver_game("chess.1", "MOVE", "S");
  const auto shown = fx_.notifier().shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Game update");
  EXPECT_NE(shown[1].body.find(" made a move in chess"), std::string::npos) << shown[1].body;
  // Numbering goes on within the session, and the unread count grows by one for each received
  // action.
  EXPECT_EQ(query("SELECT group_concat(action_num) FROM app_actions"), "0,1");
  EXPECT_EQ(query("SELECT unread FROM app_sessions"), "2");
}

// Each way of silencing is tried on its own: first the foreground with notifications on, then the
// background with them off. Both actions still reach the interface.
TEST_F(GameInboundTest, NoNotificationInTheForegroundOrWhenOff) {
  set_app_foreground(fx_.state(), true);
  deliver_game("chess.1", "challenge", "S1");
  set_app_foreground(fx_.state(), false);
  fx_.state().notifications_enabled = false;
  deliver_game("chess.1", "challenge", "S2");
  EXPECT_TRUE(fx_.notifier().shown().empty());
  EXPECT_EQ(fx_.emitter().count("game_action_received"), 2u);
}


// Replaying an old "add" after its "remove" must not bring the reaction back. The reactions table
// cannot show this, since the remove left no row, so the ids of handled messages have to.
TEST_F(GameInboundTest, AReactionServedAgainChangesNothing) {
  auto reaction = [&](const char* action) {
    // A reaction is an ordinary message with this marker in field 0xFB and its details as JSON in
    // the content.
    base::RecordWriter marker;
    marker.text("corvanta.reaction");
    const std::string content =
        nlohmann::json{{"message_id", std::string(64, 'e')}, {"emoji", "\U0001F44D"}, {"action", action}}.dump();
    return message_from_a({{0xFB, marker.take()}}, content);
  };
  // The message reacted to is inserted directly, under the active identity, so that the reaction
  // has something to attach to.
  fx_.exec("INSERT INTO messages (id, source, destination, timestamp, direction, identity_id) VALUES ('" +
           std::string(64, 'e') + "', '" + a_.hex() + "', '" + b_.hex() + "', 1, 'inbound', '" +
           std::string(kIdentity) + "')");
  // Both are signed once up front. Delivering add a second time therefore repeats the same message
  // id.
  const auto add = reaction("add");
  const auto remove = reaction("remove");
  deliver(add);
  EXPECT_EQ(query("SELECT COUNT(*) FROM reactions"), "1");
  deliver(remove);
  EXPECT_EQ(query("SELECT COUNT(*) FROM reactions"), "0");
  fx_.emitter().clear();
  deliver(add);  // a relay serves the first one again
  EXPECT_EQ(query("SELECT COUNT(*) FROM reactions"), "0");
  EXPECT_EQ(fx_.emitter().count("reaction_update"), 0u);
  // One record for the add and one for the remove; the repeat adds none. The single chat row is
  // the inserted target, as reactions are not stored as chat.
  EXPECT_EQ(query("SELECT COUNT(*) FROM handled_messages"), "2");
  EXPECT_EQ(chat_rows(), "1");
}

// B's runtime with the real games on its real database; A is B's opponent and C a third party
// that knows every session id.
class PlayersOnlyTest : public GameInboundTest {
 public:
  // The base class has already registered the fake under "chess". The chess cases need the real
  // game registered here to be the one that answers.
  void SetUp() override {
    GameInboundTest::SetUp();
    fx_.state().game_router->register_app(std::make_shared<kibu::tictactoe::TicTacToe>(fx_.state().clock));
    // The accepting side's coin always lands on itself: A, when it accepts, plays White.
    fx_.state().game_router->register_app(std::make_shared<kibu::chess::Chess>(fx_.state().clock, [] { return 1u; }));
    // C's key is known as well, so C's messages can be verified. When they are refused, it is
    // because C is not a player and not for want of a key.
    remember_c();
  }
  void remember_c() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    remember_identity(*fx_.state().lxmf.value, c_.hex(), c_.identity.public_key(), std::nullopt);
  }

  // Sends an action as peer, adding version 1 to the app name. The payload is empty by default,
  // unlike in fields(), because the real games would read a stray move.
  void from(const Peer& peer, std::string_view app, std::string_view command, std::string_view sid,
            kibu::TextMap payload = {}) {
    deliver(message_from(peer, fields(std::string(app) + ".1", command, sid, std::move(payload))));
  }
  // B's own action, stored the way the send command stores it.
  void b_does(const std::string& app, const std::string& sid, const std::string& command, kibu::TextMap payload = {}) {
    // The game changes its own copy first; the row is then written from what the game reports, so
    // both agree before the opponent's message arrives. The opponent is always A.
    auto& router = *fx_.state().game_router;
    ASSERT_TRUE(router.dispatch_outgoing(app, sid, command, payload, b_.hex()));
    auto session = kibu::session_from_json(*router.session_metadata(app, sid, b_.hex()));
    ASSERT_TRUE(session);
    db::upsert_app_session(fx_.db(), {.session_id = sid, .identity_id = b_.hex(), .app_id = app,
                                      .contact_hash = a_.hex(), .initiator = session->initiator,
                                      .status = session->status, .metadata = session->metadata,
                                      .created_at = 1, .updated_at = 1, .last_action_at = 1});
  }
  // Leaves a game in which it is A's turn. A accepts with an empty board and B to move, then B
  // plays cell 0, giving "X________".
  void active_ttt(const std::string& sid) {
    b_does("ttt", sid, "challenge");
    from(a_, "ttt", "accept", sid, {{"b", kibu::Value("_________")}, {"t", kibu::Value(b_.hex())}});
    b_does("ttt", sid, "move", {{"i", kibu::Value::integer(0)}});
  }
  // The accept names B as White, which is why B may open with e2e4. A is to move afterwards.
  void active_chess(const std::string& sid) {
    b_does("chess", sid, "challenge");
    from(a_, "chess", "accept", sid, {{"w", kibu::Value(b_.hex())}});
    b_does("chess", sid, "move", {{"m", kibu::Value("e2e4")}});
  }
  // O's answer in the centre to X in the corner.
  kibu::TextMap ttt_answer(std::string winner = "") {
    // Cells count from 0, row by row: X at 0 and O at 4 give "X___O____". It is the second move,
    // so "n" is 2, and "t" hands the turn back to B.
    kibu::TextMap p{{"i", kibu::Value::integer(4)}, {"b", kibu::Value("X___O____")}, {"n", kibu::Value::integer(2)},
                    {"t", kibu::Value(b_.hex())}, {"x", kibu::Value("")}};
    // Left out entirely when nobody has won, rather than sent as an empty string.
    if (!winner.empty()) p.emplace("w", kibu::Value(winner));
    return p;
  }

  // What B holds of a session: the game's copy, the stored row and its actions.
  struct Held {
    std::string game;
    std::string row;
    std::string actions;
    friend bool operator==(const Held&, const Held&) = default;
  };
  // Takes a comparable picture of a session from the three places it lives. A refused message must
  // leave all three equal, down to the unread count and the time of the last action.
  Held held(const std::string& app, const std::string& sid) {
    // Reads the game's own copy, which may differ from the stored row, for instance after an
    // expiry. "none" means that the game does not know the session.
    auto game = fx_.state().game_router->snapshot_before_outgoing(app, sid, b_.hex());
    return {game ? nlohmann::json(kibu::session_to_json(*game)).dump() : "none",
            query("SELECT contact_hash || '|' || initiator || '|' || status || '|' || metadata || '|' || unread || "
                  "'|' || last_action_at FROM app_sessions WHERE session_id = '" + sid + "'"),
            query("SELECT COUNT(*) || '|' || COALESCE(group_concat(command || ':' || sender), '') FROM app_actions "
                  "WHERE session_id = '" + sid + "'")};
  }
  // Gives "" both for a missing session and for a missing key.
  std::string metadata_text(const std::string& sid, const char* key) {
    return query("SELECT json_extract(metadata, '$." + std::string(key) + "') FROM app_sessions WHERE session_id = '" +
                 sid + "'");
  }

  Peer c_;
};

// Each case builds a session, sends one message and compares what B holds before and after.
// Session ids differ between cases, because rows and games stay in place for the whole test.
TEST_F(PlayersOnlyTest, OnlyTheTwoPlayersActAndNothingRefusedChangesWhatBHolds) {
  // Filled in a case's setup and delivered again in its probe. It has to be the very same signed
  // message, since a rebuilt one could carry another time and so another id.
  std::optional<lxmf::LxmfMessage> kept;  // a message delivered once already
  struct Case {
    const char* name;
    std::string app;
    std::string sid;
    std::function<void()> setup;
    std::function<void()> probe;
    // Applied: the checks on what changed; absent: refused, nothing B holds changes.
    std::function<void()> applied;
    std::string game_status_after = "";  // the game's own status when it moves by itself (expiry)
  };
  const std::string B = b_.hex();
  const Case cases[] = {
      {"third party declines a challenge to B", "ttt", "t1", [&] { from(a_, "ttt", "challenge", "t1"); },
       [&] { from(c_, "ttt", "decline", "t1"); }, nullptr},
      {"third party resigns in tic-tac-toe", "ttt", "t2", [&] { active_ttt("t2"); },
       [&] { from(c_, "ttt", "resign", "t2"); }, nullptr},
      {"third party plays A's move", "ttt", "t3", [&] { active_ttt("t3"); },
       [&] { from(c_, "ttt", "move", "t3", ttt_answer()); }, nullptr},
      {"third party accepts B's tic-tac-toe challenge", "ttt", "t4", [&] { b_does("ttt", "t4", "challenge"); },
       [&] { from(c_, "ttt", "accept", "t4", {{"b", kibu::Value("_________")}}); }, nullptr},
      {"third party accepts B's chess challenge", "chess", "c1", [&] { b_does("chess", "c1", "challenge"); },
       [&] { from(c_, "chess", "accept", "c1", {{"w", kibu::Value(c_.hex())}}); }, nullptr},
      {"third party offers a draw", "chess", "c2", [&] { active_chess("c2"); },
       [&] { from(c_, "chess", "draw_offer", "c2"); }, nullptr},
      {"third party resigns in chess", "chess", "c3", [&] { active_chess("c3"); },
       [&] { from(c_, "chess", "resign", "c3"); }, nullptr},
      {"third party declines a chess challenge to B", "chess", "c4", [&] { from(a_, "chess", "challenge", "c4"); },
       [&] { from(c_, "chess", "decline", "c4"); }, nullptr},
      {"third party re-challenges on A's session", "chess", "c5", [&] { active_chess("c5"); },
       [&] { from(c_, "chess", "challenge", "c5"); }, nullptr},
      {"the challenger accepts its own tic-tac-toe challenge", "ttt", "t5", [&] { from(a_, "ttt", "challenge", "t5"); },
       [&] { from(a_, "ttt", "accept", "t5", {{"b", kibu::Value("_________")}, {"t", kibu::Value(a_.hex())}}); },
       nullptr},
      {"the challenger accepts its own chess challenge", "chess", "c6", [&] { from(a_, "chess", "challenge", "c6"); },
       [&] { from(a_, "chess", "accept", "c6", {{"w", kibu::Value(a_.hex())}}); }, nullptr},
      {"an accept naming a stranger White", "chess", "c7", [&] { b_does("chess", "c7", "challenge"); },
       [&] { from(a_, "chess", "accept", "c7", {{"w", kibu::Value(c_.hex())}}); }, nullptr},
      {"a false winner on a board without a line", "ttt", "t6", [&] { active_ttt("t6"); },
       [&] { from(a_, "ttt", "move", "t6", ttt_answer(a_.hex())); }, nullptr},
      {"a winner named who did not move", "ttt", "t7", [&] { active_ttt("t7"); },
       [&] { from(a_, "ttt", "move", "t7", ttt_answer(B)); }, nullptr},
      {"a replay of A's applied move", "ttt", "t8",
       [&] {
         // The first delivery belongs to the setup, so the picture taken before the probe already
         // contains A's move.
         active_ttt("t8");
         kept = message_from(a_, fields("ttt.1", "move", "t8", ttt_answer()));
         deliver(*kept);
       },
       [&] { deliver(*kept); }, nullptr},
      {"a replay of an answered draw offer", "chess", "c8",
       [&] {
         // B's answer lies between the two deliveries. A replay that got through could put back an
         // offer that B has already declined.
         active_chess("c8");
         kept = message_from(a_, fields("chess.1", "draw_offer", "c8", {}));
         deliver(*kept);
         b_does("chess", "c8", "draw_decline");
       },
       [&] { deliver(*kept); }, nullptr},
      {"a move on an expired chess session", "chess", "c9",
       [&] {
         // Eight days, 691200 seconds, is past the point where the game calls the session expired.
         active_chess("c9");
         fx_.clock().set_timestamp(fx_.clock().now_timestamp() + 8 * 86400.0);
       },
       [&] {
         // The message is signed after the clock has moved, so it is fresh itself and the refusal
         // is due to the age of the session.
         from(a_, "chess", "move", "c9", {{"m", kibu::Value("e7e5")}, {"n", kibu::Value::integer(1)},
                                          {"x", kibu::Value("")}});
       },
       nullptr, "expired"},
      // Applied, with only what the challenge set.
      {"a pre-filled board in the accept", "ttt", "t9", [&] { b_does("ttt", "t9", "challenge"); },
       [&] { from(a_, "ttt", "accept", "t9", {{"b", kibu::Value("XX_______")}, {"t", kibu::Value(a_.hex())}}); },
       [&] {
         // A sent "XX_______" and named itself as next to move. The stored board is still empty
         // and the turn is B's, as the challenge had set them.
         EXPECT_EQ(metadata_text("t9", "board"), "_________");
         EXPECT_EQ(metadata_text("t9", "turn"), B);
         EXPECT_EQ(query("SELECT status || '|' || contact_hash FROM app_sessions WHERE session_id = 't9'"),
                   "active|" + a_.hex());
       }},
      {"A's move keeps B's own failed delivery", "ttt", "t10",
       [&] {
         active_ttt("t10");
         // Written to the row only, since the game does not hold this key. Storing A's move must
         // merge the new metadata with it rather than replace the whole object.
         fx_.exec("UPDATE app_sessions SET metadata = json_set(metadata, '$.delivery_state', 'failed') "
                  "WHERE session_id = 't10'");
       },
       [&] { from(a_, "ttt", "move", "t10", ttt_answer()); },
       [&] {
         EXPECT_EQ(metadata_text("t10", "board"), "X___O____");
         EXPECT_EQ(metadata_text("t10", "delivery_state"), "failed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const Held before = held(c.app, c.sid);
    // Without a session to begin with, the comparisons below would match "none" with "none" and
    // prove nothing.
    ASSERT_NE(before.game, "none");
    // Drops the events of the setup, so that the lists below belong to the probe.
    fx_.emitter().clear();
    c.probe();
    const Held after = held(c.app, c.sid);
    const auto events = game_events();
    if (c.applied) {
      EXPECT_NE(after.row, before.row);
      EXPECT_EQ(events, kGameEvents);
      // Sessions of earlier cases are still stored, yet the event carries the one that changed.
      const auto changed = fx_.emitter().named("all_game_sessions").at(0).payload["sessions"];
      ASSERT_EQ(changed.size(), 1u);
      EXPECT_EQ(changed[0]["session_id"], c.sid);
      c.applied();
      continue;
    }
    EXPECT_EQ(after.row, before.row);
    EXPECT_EQ(after.actions, before.actions);
    // An expiry is the one change a refused message may reveal in the game's copy; the stored row
    // stays as it was even then.
    if (c.game_status_after.empty()) {
      EXPECT_EQ(after.game, before.game);
    } else {
      EXPECT_EQ(fx_.state().game_router->snapshot_before_outgoing(c.app, c.sid, B)->status, c.game_status_after);
    }
    // Replays are told apart by the start of the case name, so a new replay case has to begin with
    // "a replay".
    if (std::string_view(c.name).starts_with("a replay")) {
      EXPECT_EQ(events, std::vector<std::string>{});  // recognised before any game sees it
      continue;
    }
    EXPECT_EQ(events, std::vector<std::string>{"game_action_received"});
    // EXPECT does not stop the test, so this keeps at(0) from throwing when the event is missing.
    if (!events.empty()) {
      EXPECT_EQ(fx_.emitter().named("game_action_received").at(0).payload["applied"], false);
    }
  }
  EXPECT_EQ(chat_rows(), "0");
}

// A session id that is not valid text, holds a control character or is too long makes the envelope
// unusable. The message is then handled as chat, and its words are not lost.
TEST_F(PlayersOnlyTest, ASessionIdNoCommandCouldNameIsAnOrdinaryMessage) {
  // In turn: bytes that are not UTF-8, an embedded newline, and 129 characters.
  const std::string ids[] = {std::string("g\xff\xfe"), "line\nbreak", std::string(129, 'a')};
  for (const auto& sid : ids) {
    fx_.emitter().clear();
    deliver(message_from(a_, fields("ttt.1", "challenge", sid, {}), "shown as text"));
    EXPECT_EQ(fx_.emitter().count("game_action_received"), 0u);
    EXPECT_EQ(fx_.emitter().count("lxmf_message"), 1u);
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM app_sessions"), "0");
  EXPECT_EQ(chat_rows(), "3");
}

// One sender cannot fill B's database or flood the page: past the budget, every new challenge
// pushes out the oldest, and an event does not grow with the number of sessions.
TEST_F(PlayersOnlyTest, FiveHundredChallengesFromOneSenderStayWithinItsBudget) {
  size_t bytes = 0;
  size_t most = 0;  // of one challenge
  size_t deleted = 0;
  for (int i = 0; i < 500; ++i) {
    fx_.emitter().clear();
    // The two games alternate and share one budget. Ids padded to 16 hex digits sort as text in
    // the order they were sent, which is what lets MIN(session_id) find the oldest.
    from(a_, i % 2 ? "chess" : "ttt", "challenge", fmt::format("{:016x}", i));
    size_t these = 0;
    for (const auto& e : fx_.emitter().events()) {
      if (e.name == "active_games" || e.name == "all_game_sessions") these += e.payload.dump().size();
      if (e.name == "game_session_deleted") ++deleted;
    }
    bytes += these;
    most = std::max(most, these);
  }
  RecordProperty("emitted_bytes", std::to_string(bytes));
  RecordProperty("most_bytes_of_one_challenge", std::to_string(most));
  EXPECT_EQ(query("SELECT COUNT(*) FROM app_sessions WHERE status = 'pending'"),
            std::to_string(kPendingChallengesPerSender));
  // Each challenge past the budget removes exactly one session. With a budget of k, the ids 500-k
  // to 499 remain.
  EXPECT_EQ(deleted, 500 - kPendingChallengesPerSender);
  // The newest stand; each challenge's events carry its own session only.
  EXPECT_EQ(query("SELECT MIN(session_id) FROM app_sessions"), fmt::format("{:016x}", 500 - kPendingChallengesPerSender));
  // Two events of one pending session each, whatever came before.
  EXPECT_LT(most, 2u * 2048u) << most;
  // The evicted session has to leave the game's memory too, not just the table.
  EXPECT_FALSE(fx_.state().game_router->snapshot_before_outgoing("ttt", fmt::format("{:016x}", 0), b_.hex()));

  fx_.emitter().clear();
  // 498 is even and so a tic-tac-toe session, and it is among the newest, so it is still stored.
  from(a_, "ttt", "decline", fmt::format("{:016x}", 498));
  const auto all = fx_.emitter().named("all_game_sessions");
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all[0].payload["sessions"].size(), 1u);
  EXPECT_EQ(all[0].payload["sessions"][0]["status"], "declined");
  // A finished session is still sent once, so that the interface learns of the change.
  EXPECT_EQ(fx_.emitter().named("active_games").at(0).payload["games"].size(), 1u);
}

// What a determined sender tries, through the real inbound road (signed packets, the real
// games, B's SQLite file): after each, what B stores, the notifications it raised and the bytes
// one action sent the page stay within their budgets.
class DeterminedSenderTest : public PlayersOnlyTest {
 public:
  // A message signed at the fixture's time (or at `at`), as a peer's clock would sign it.
  lxmf::LxmfMessage signed_now(const Peer& peer, const std::map<uint8_t, base::ByteVec>& raw_fields,
                               std::string content = "", std::optional<double> at = std::nullopt) {
    auto message = lxmf::new_lxmf_message(b_.delivery, peer.delivery, "", std::move(content),
                                          lxmf::DeliveryMethod::Opportunistic);
    // Passing a time lets a case sign far from B's clock, as the reactions signed at 1e12 do.
    message.timestamp = at.value_or(fx_.clock().now_timestamp());
    for (const auto& [id, value] : raw_fields) EXPECT_TRUE(lxmf::set_msgpack_field(message, id, value));
    EXPECT_TRUE(lxmf::sign_lxmf_message(message, *peer.identity.signing_key()));
    return message;
  }
  lxmf::LxmfMessage game_message(const Peer& peer, std::string_view command, std::string_view sid,
                                 kibu::TextMap payload = {}) {
    return signed_now(peer, fields("ttt.1", command, sid, std::move(payload)));
  }
  lxmf::LxmfMessage reaction(const Peer& peer, const std::string& target, const char* action,
                             std::optional<double> at = std::nullopt) {
    base::RecordWriter marker;
    marker.text("corvanta.reaction");
    return signed_now(peer, {{0xFB, marker.take()}},
                      nlohmann::json{{"message_id", target}, {"emoji", "\U0001F44D"}, {"action", action}}.dump(), at);
  }
  // Delivers and keeps the most bytes one delivery sent the page.
  void act(const lxmf::LxmfMessage& message) {
    // Cleared first, so after act() the emitter holds the events of this delivery alone. The cases
    // count on that.
    fx_.emitter().clear();
    deliver(message);
    most_page_bytes = std::max(most_page_bytes, page_bytes());
  }
  size_t page_bytes() {
    size_t bytes = 0;
    // Counts all events, names included, and not only those about games.
    for (const auto& e : fx_.emitter().events()) bytes += e.name.size() + e.payload.dump().size();
    return bytes;
  }
  // The query must yield a number: stoll throws on the "" that query() returns when there is no
  // row.
  int64_t count(const std::string& sql) { return std::stoll(query(sql)); }

  size_t most_page_bytes = 0;
};

// Tables are emptied between cases, but the clock runs on and the games keep their sessions in
// memory. Each case therefore uses session ids of its own and measures times from the current
// clock.
TEST_F(DeterminedSenderTest, EveryCaseStaysWithinItsBudget) {
  const std::string B = b_.hex();
  constexpr size_t kPageBytes = 4096;
  struct Case {
    const char* name;
    std::function<void()> run;
    std::function<void()> check;
    size_t notifications;  // at most
  };
  std::string target;  // a message of A's conversation, for the reactions
  const Case cases[] = {
      {"one sender challenges, then declines its own challenge, 40 times",
       [&] {
         // Declining must not free a place in the budget. Otherwise 40 pairs of challenge and
         // decline would leave 40 rows and up to 80 notifications.
         for (int i = 0; i < 40; ++i) {
           const std::string sid = fmt::format("{:016x}", 0x1000 + i);
           act(game_message(a_, "challenge", sid));
           act(game_message(a_, "decline", sid));
         }
       },
       [&] {
         // Counts rows of any status, so declined ones are included. Each remaining session has
         // two actions, its challenge and its decline; those of removed sessions are gone as well.
         EXPECT_EQ(count("SELECT COUNT(*) FROM app_sessions WHERE contact_hash = '" + a_.hex() + "'"),
                   static_cast<int64_t>(kPendingChallengesPerSender));
         EXPECT_EQ(count("SELECT COUNT(*) FROM app_actions"), 2 * static_cast<int64_t>(kPendingChallengesPerSender));
       },
       2 * kPendingChallengesPerSender},
      {"40 challenges, each from a fresh identity B never heard of",
       [&] {
         // A new key for each challenge gets round a budget per sender, so unknown keys have to
         // share one budget among them.
         for (int i = 0; i < 40; ++i) act(game_message(Peer{}, "challenge", fmt::format("{:016x}", 0x2000 + i)));
       },
       [&] {
         EXPECT_EQ(count("SELECT COUNT(*) FROM app_sessions WHERE status = 'pending'"),
                   static_cast<int64_t>(kUnknownKeyChallenges));
       },
       kUnknownKeyChallenges},
      {"the user's own move among 500 stored sessions: each delivery step",
       [&] {
         for (int i = 0; i < 500; ++i) {
           // Inserted directly, each with another contact: i + 1 written as 32 hex digits has the
           // length of a delivery hash. The doubled braces are literal braces for fmt.
           fx_.exec(fmt::format("INSERT INTO app_sessions (session_id, identity_id, app_id, contact_hash, initiator, "
                                "status, metadata) VALUES ('{:016x}', '{}', 'ttt', '{:032x}', '{}', 'active', "
                                "'{{\"board\":\"X___O____\",\"turn\":\"{}\"}}')",
                                0x3000 + i, B, i + 1, B, B));
         }
         active_ttt("00000000000000aa");
         // Links the message id to its session; the delivery steps below name nothing but the
         // message.
         fx_.state().pending_game_actions.value["own-move"] = PendingGameAction{"00000000000000aa", B, a_.hex()};
         for (const char* step : {"sending", "sent", "delivered"}) {
           fx_.emitter().clear();
           fx_.drive(report_game_delivery_step(fx_.state_ptr(), "own-move", step));
           // Each step sends one event, and its size must not depend on the 500 other sessions.
           // The page byte limit checks the latter.
           EXPECT_EQ(fx_.emitter().count("all_game_sessions"), 1u) << step;
           most_page_bytes = std::max(most_page_bytes, page_bytes());
         }
         EXPECT_EQ(metadata_text("00000000000000aa", "delivery_state"), "delivered");
       },
       [&] {}, 1},  // A's accept
      {"a received message, its conversation deleted, the same packet delivered again",
       [&] {
         const auto message = signed_now(a_, {}, "words of a deleted conversation");
         act(message);
         ASSERT_EQ(chat_rows(), "1");
         db::delete_conversation_rows(fx_.db(), a_.hex(), kIdentity);
         ASSERT_EQ(chat_rows(), "0");
         // The chat row that would show a duplicate is deleted, so the record of handled ids has
         // to outlive the conversation.
         act(message);
         EXPECT_EQ(fx_.emitter().count("lxmf_message"), 0u);
       },
       [&] { EXPECT_EQ(chat_rows(), "0"); }, 1},
      {"a reaction added then removed; 31 days later the first add delivered again",
       [&] {
         act(signed_now(a_, {}, "a message to react to"));
         target = query("SELECT id FROM messages");
         const auto add = reaction(a_, target, "add");
         act(add);
         ASSERT_EQ(query("SELECT COUNT(*) FROM reactions"), "1");
         act(reaction(a_, target, "remove"));
         ASSERT_EQ(query("SELECT COUNT(*) FROM reactions"), "0");
         // 31 days is just past the 30 days for which handled ids are kept.
         fx_.clock().set_timestamp(fx_.clock().now_timestamp() + 31 * 86400.0);
         act(reaction(a_, target, "add"));  // a new one today, whose record forgets the old ids
         ASSERT_EQ(query("SELECT COUNT(*) FROM reactions"), "1");
         act(reaction(a_, target, "remove"));
         // Makes sure that the record of the first add is really gone. What stops it below must
         // then be something the message itself carries, such as its signing time 31 days ago.
         ASSERT_EQ(query("SELECT COUNT(*) FROM handled_messages WHERE handled_at < " +
                         std::to_string(fx_.clock().now_timestamp() - 30 * 86400.0)),
                   "0");
         act(add);
         EXPECT_EQ(fx_.emitter().count("reaction_update"), 0u);
       },
       [&] { EXPECT_EQ(query("SELECT COUNT(*) FROM reactions"), "0"); }, 1},
      {"a challenge nobody answered expires; 31 days later it is delivered again",
       [&] {
         const auto challenge = game_message(a_, "challenge", "00000000000000cc");
         act(challenge);
         ASSERT_EQ(query("SELECT status FROM app_sessions WHERE session_id = '00000000000000cc'"), "pending");
         // Two days are enough for an unanswered challenge to go stale. The 29 added later bring
         // the total to 31, past the 30 days of the handled record.
         fx_.clock().set_timestamp(fx_.clock().now_timestamp() + 2 * 86400.0);
         fx_.emitter().clear();
         fx_.drive(expire_stale_game_challenges(fx_.state_ptr()));
         EXPECT_EQ(fx_.emitter().named("game_session_deleted").at(0).payload["session_id"], "00000000000000cc");
         EXPECT_EQ(query("SELECT COUNT(*) FROM app_sessions WHERE session_id = '00000000000000cc'"), "0");
         fx_.clock().set_timestamp(fx_.clock().now_timestamp() + 29 * 86400.0);
         // The new challenge matters: recording it is what clears out the old ids, so that the
         // replay after it meets no record.
         act(game_message(a_, "challenge", "00000000000000dd"));  // recorded today: the old ids go
         act(challenge);
         EXPECT_EQ(fx_.emitter().count("game_action_received"), 0u);
       },
       [&] { EXPECT_EQ(query("SELECT COUNT(*) FROM app_sessions WHERE session_id = '00000000000000cc'"), "0"); },
       2},
      {"reactions to messages that do not exist, from A and from strangers",
       [&] {
         act(signed_now(a_, {}, "A's own message"));
         for (int i = 0; i < 20; ++i) {
           // Odd i are A's. 1, 5, 9, 13 and 17 name target, still set from an earlier case though
           // its row is deleted, and make one row. 3, 7, 11, 15 and 19 name five other ids: six
           // rows in all. The ten from strangers leave none.
           act(reaction(i % 2 ? a_ : Peer{}, i % 4 == 1 ? target : fmt::format("{:064x}", i), "add"));
         }
       },
       [&] {
         // A's wait for their messages; a stranger's key is unknown, so anyone could have sent it.
         EXPECT_EQ(query("SELECT COUNT(*) FROM reactions"), "6");  // five of A's name one message
         EXPECT_EQ(query("SELECT COUNT(*) FROM reactions WHERE sender <> '" + a_.hex() + "'"), "0");
       },
       1},
      {"reactions past A's budget of waiting ones, and the conversation deleted",
       [&] {
         act(signed_now(a_, {}, "A's own message"));
         // Lets the fake transport take what is still queued, so that the proof of the chat
         // message is not counted below.
         fx_.run_ready();
         const size_t proofs_before = proofs_sent_;
         for (int64_t i = 0; i < db::kWaitingReactionsPerSender + 4; ++i) {
           act(reaction(a_, fmt::format("{:064x}", 0x100 + i), "add"));
         }
         fx_.run_ready();
         // A proof tells the sender that its message arrived. Exactly the reactions that found a
         // place are proven, and the four beyond it are not.
         EXPECT_EQ(proofs_sent_ - proofs_before, static_cast<size_t>(db::kWaitingReactionsPerSender))
             << "those past the budget are not proven: A sees them fail";
         EXPECT_EQ(count("SELECT COUNT(*) FROM reactions"), db::kWaitingReactionsPerSender);
         // Reactions still waiting for a message have to go with the conversation, though they
         // belong to no stored message.
         db::delete_conversation_rows(fx_.db(), a_.hex(), kIdentity);
       },
       [&] { EXPECT_EQ(query("SELECT COUNT(*) FROM reactions"), "0"); }, 1},
      {"200 reactions to no message signed at 1e12, half from strangers; 31 days later",
       [&] {
         fx_.run_ready();
         const size_t proofs_before = proofs_sent_;
         for (int i = 0; i < 200; ++i) {
           // 1e12 seconds lies far in the future. A record kept under such a time would not age
           // out for thousands of years, so these messages must leave neither a reaction nor a
           // record.
           act(reaction(i % 2 ? a_ : Peer{}, fmt::format("{:064x}", 0x200 + i), "add", 1e12));
         }
         fx_.run_ready();
         EXPECT_EQ(proofs_sent_, proofs_before) << "refused, so not proven";
         fx_.clock().set_timestamp(fx_.clock().now_timestamp() + 31 * 86400.0);
         act(reaction(a_, fmt::format("{:064x}", 0x1), "remove"));  // a record today forgets what aged out
       },
       [&] {
         EXPECT_EQ(query("SELECT COUNT(*) FROM reactions"), "0");
         // No record may lie further ahead than the allowed clock difference, or the cleanup by
         // age would not reach it.
         EXPECT_EQ(query("SELECT COUNT(*) FROM handled_messages WHERE handled_at > " +
                         std::to_string(fx_.clock().now_timestamp() + db::kHandledClockSkewSeconds)),
                   "0");
         // The one record left is that of the remove sent after the 31 days.
         EXPECT_EQ(query("SELECT COUNT(*) FROM handled_messages"), "1");
       },
       0},
      {"a reaction that comes before its message",
       [&] {
         // Built but not yet delivered, so its id is known before B has the message.
         const auto message = signed_now(a_, {}, "reacted to before it arrived");
         const std::string id = base::to_hex(*message.message_id);
         act(reaction(a_, id, "add"));
         // A waiting reaction stays silent, because the interface has no message to show it on.
         EXPECT_EQ(fx_.emitter().count("reaction_update"), 0u);
         act(message);
         const auto updates = fx_.emitter().named("reaction_update");
         // The message's arrival attaches the reaction and reports it once. ASSERT stops here if
         // it is missing, before updates[0] is read.
         ASSERT_EQ(updates.size(), 1u);
         EXPECT_EQ(updates[0].payload["message_id"], id);
         ASSERT_EQ(updates[0].payload["reactions"].size(), 1u);
         EXPECT_EQ(updates[0].payload["reactions"][0]["sender"], a_.hex());
         EXPECT_EQ(fx_.emitter().count("lxmf_message"), 1u);
       },
       [&] { EXPECT_EQ(query("SELECT COUNT(*) FROM reactions"), "1"); }, 1},
      {"a received message deleted, served again by a relay 31 days later",
       [&] {
         const auto message = signed_now(a_, {}, "deleted for good");
         auto packed = lxmf::pack_lxmf_message(message);
         ASSERT_TRUE(packed);
         // Takes the road of a message fetched from a relay, which starts from the packed message
         // instead of an encrypted packet.
         fx_.drive(dispatch_inbound_lxmf(*packed, InboundPropagated{}, fx_.state_ptr()));
         ASSERT_EQ(chat_rows(), "1");
         db::delete_conversation_rows(fx_.db(), a_.hex(), kIdentity);
         fx_.clock().set_timestamp(fx_.clock().now_timestamp() + 31 * 86400.0);
         // Old ids are dropped when a new one is recorded, so moving the clock alone would not
         // remove them.
         act(reaction(a_, fmt::format("{:064x}", 0x1), "remove"));  // a record today forgets what aged out
         const std::string id = base::to_hex(*message.message_id);
         ASSERT_EQ(query("SELECT COUNT(*) FROM handled_messages WHERE id = '" + id + "'"), "0");
         // Needed because the next delivery does not go through act(), which would clear the
         // emitter.
         fx_.emitter().clear();
         fx_.drive(dispatch_inbound_lxmf(*packed, InboundPropagated{}, fx_.state_ptr()));
         EXPECT_EQ(fx_.emitter().count("lxmf_message"), 0u);
       },
       [&] { EXPECT_EQ(chat_rows(), "0"); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx_.exec("DELETE FROM app_sessions; DELETE FROM app_actions; DELETE FROM messages; DELETE FROM reactions; "
             "DELETE FROM handled_messages;");
    most_page_bytes = 0;
    // The notifier keeps everything shown so far, so each case is charged with the difference.
    const size_t notified_before = fx_.notifier().shown().size();
    c.run();
    c.check();
    const size_t notified = fx_.notifier().shown().size() - notified_before;
    EXPECT_LE(notified, c.notifications);
    EXPECT_LE(most_page_bytes, kPageBytes);
    // c refers to the array element itself, so the subtraction gives the index of the case.
    RecordProperty(fmt::format("case{}_notifications", &c - cases), std::to_string(notified));
    RecordProperty(fmt::format("case{}_most_page_bytes", &c - cases), std::to_string(most_page_bytes));
  }
}

TEST(GameNotification, TitlesBodiesNamesAndIds) {
  struct Case {
    std::string app_id;
    std::string command;
    bool challenge;
    std::string title;
    std::string body;
  };
  // The challenge flag wins over the command, as "move" with true shows, and an opening command
  // wins over a false flag. Commands match in any case, three spellings mean tic-tac-toe, and an
  // unknown or empty app id reads "a game".
  const Case cases[] = {
      {"chess", "move", true, "Game challenge", "Ann challenged you to chess"},
      {"chess", "MOVE", false, "Game update", "Ann made a move in chess"},
      {"tictactoe", "Invite", false, "Game challenge", "Ann challenged you to tic-tac-toe"},
      {"tic-tac-toe", "resign", false, "Game update", "Ann sent a tic-tac-toe update"},
      {"ttt", "move", false, "Game update", "Ann made a move in tic-tac-toe"},
      {"ttt", "challenge", false, "Game challenge", "Ann challenged you to tic-tac-toe"},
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
  // With no bytes to mix in, the hash is the start value 2166136261. Halved it is 1083068130, the
  // remainder by 1000000 is 68130, and adding 2000000 gives 2068130.
  EXPECT_EQ(game_notification_id(""), 2068130u);
  uint32_t h = 2166136261u;
  // Worked out apart from the tested function. The unsigned product wraps at 32 bits, which the
  // hash relies on.
  for (unsigned char ch : std::string("abc")) h = (h ^ ch) * 16777619u;
  EXPECT_EQ(h, 440920331u);  // FNV-1a of "abc"
  // 440920331 halved is 220460165, which leaves 460165 and gives the id 2460165.
  EXPECT_EQ(game_notification_id("abc"), (440920331u >> 1) % 1000000u + 2000000u);
}

}  // namespace
}  // namespace corvanta::runtime::games_inbound_test
