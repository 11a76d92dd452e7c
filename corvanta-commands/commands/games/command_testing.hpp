/*
 * Gives game tests a ready fixture and the means to act on it and look inside. Commands go in as
 * JSON by name and come back as an Answer; their effects are then read from the router's outbound
 * queue, the emitted events, the game's own session state and the database tables. The peer's side
 * is played by handing an envelope straight to the game router. Helpers that touch the manager
 * take its mutex themselves, so a test must not hold it when calling them.
 */
#pragma once
// The game commands on a runtime fixture with both games registered and a manager of its own
// (no network): queued game messages stay in its router, where a test reads their fields with
// msgpack-cxx's own reader.

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/games/game_commands.hpp"
#include "corvanta-commands/commands/messaging/wire_fields_testing.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "kibu/apps/chess/chess.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/router/router.hpp"
#include "tests/harness/runtime_fixture.hpp"

namespace corvanta::commands::games_testing {

inline constexpr const char* kIdentity = "0123456789abcdef0123456789abcdef";
// Game sessions are looked up under this address, not under the identity hash above.
inline constexpr const char* kLxmfHash = "00112233445566778899aabbccddeeff";
inline constexpr const char* kPeer = "fedcba9876543210fedcba9876543210";

class GameCommandTest : public ::testing::Test {
 protected:
  // Every test starts with an active identity, an installed manager and both games; drop_manager
  // takes the manager away for tests that need it gone.
  GameCommandTest() {
    fx_.activate_identity(kIdentity, kLxmfHash);
    fx_.install_manager(kIdentity, kLxmfHash);
    for (auto& wrapper : game_commands()) wrappers_.emplace(wrapper.name, std::move(wrapper));
    fx_.state().game_router->register_app(std::make_shared<kibu::tictactoe::TicTacToe>(fx_.state().clock));
    fx_.state().game_router->register_app(std::make_shared<kibu::chess::Chess>(fx_.state().clock));
  }

  Answer call(const std::string& name, const nlohmann::json& args) { return call_text(name, args.dump()); }
  // Takes raw text, so a test can also pass arguments that are malformed or incomplete. The
  // responder shares the answer slot, which therefore stays valid as long as the task holds it.
  Answer call_text(const std::string& name, const std::string& text) {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder responder = [answer](Answer given) { *answer = std::move(given); };
    fx_.drive(wrappers_.at(name).run_task(CommandContext{fx_.state_ptr()}, text, std::move(responder)));
    EXPECT_TRUE(answer->has_value());
    return answer->value_or(Answer{});
  }
  nlohmann::json result(const Answer& answer) {
    EXPECT_TRUE(answer.resolved) << answer.json;
    return nlohmann::json::parse(answer.json);
  }
  // The record is nested under "args", the name under which send_game_action declares its
  // parameter, so tests write only the inner object.
  nlohmann::json send(const nlohmann::json& args) { return result(call("send_game_action", {{"args", args}})); }
  nlohmann::json detail(const std::string& sid) {
    return result(call("get_game_session_detail", {{"sessionId", sid}}));
  }
  // The game's own view of the session; empty when it holds none.
  kibu::JsonMap app_state(const std::string& sid, const char* app = "ttt") {
    return fx_.state().game_router->session_metadata(app, sid, kLxmfHash).value_or(kibu::JsonMap{});
  }
  void drop_manager() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    fx_.state().lxmf.value.reset();
  }
  // Zero stands for an empty queue as well as for no manager.
  size_t queued() {
    std::lock_guard lock(fx_.state().lxmf.mutex);
    return fx_.state().lxmf.value ? fx_.state().lxmf.value->router.pending_outbound.size() : 0;
  }
  // Field 0xFB of the queued message `index` described, and the envelope of 0xFD key by key.
  struct QueuedGame {
    // The tag and the envelope hold printable descriptions of the msgpack values, which lets tests
    // compare plain strings.
    std::string tag;
    std::map<std::string, std::string> envelope;
    std::string content;
  };
  QueuedGame queued_game(size_t index) {
    // Held to the end, because message is a reference into the router's queue.
    std::lock_guard lock(fx_.state().lxmf.mutex);
    const auto& message = fx_.state().lxmf.value->router.pending_outbound.at(index);
    QueuedGame out;
    out.content = message.content;
    const auto& tag = message.fields.at(0xFB);
    out.tag = testing::describe_value_bytes(reinterpret_cast<const char*>(tag.data()), tag.size());
    const auto& env = message.fields.at(0xFD);
    // The handle owns the memory the unpacked map points into, so it has to outlive the loop.
    msgpack::object_handle handle = msgpack::unpack(reinterpret_cast<const char*>(env.data()), env.size());
    const msgpack::object& map = handle.get();
    EXPECT_EQ(map.type, msgpack::type::MAP);
    // EXPECT_EQ records a mismatch but carries on; this return keeps the loop from reading another
    // type's union member as a map.
    if (map.type != msgpack::type::MAP) return out;
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
      const auto& entry = map.via.map.ptr[i];
      out.envelope[testing::describe_msgpack(entry.key)] = testing::describe_msgpack(entry.val);
    }
    return out;
  }
  // The names of the game events so far, in order.
  std::vector<std::string> game_events() {
    // Other events are left out, so tests can compare the order of the game events alone.
    std::vector<std::string> out;
    for (const auto& e : fx_.emitter().events()) {
      if (e.name == "active_games" || e.name == "all_game_sessions" || e.name == "game_action_result" ||
          e.name == "game_session_deleted") {
        out.push_back(e.name);
      }
    }
    return out;
  }
  // Counts by session id alone, whichever identity the rows belong to; -1 means that no count
  // could be read.
  int64_t action_rows(const std::string& sid) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM app_actions WHERE session_id = ?1");
    stmt->bind(1, sid);
    (void)stmt->step();
    return stmt->column_int(0).value_or(-1);
  }
  int64_t session_rows(const std::string& sid) {
    auto conn = fx_.db().get();
    auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM app_sessions WHERE session_id = ?1");
    stmt->bind(1, sid);
    (void)stmt->step();
    return stmt->column_int(0).value_or(-1);
  }
  // The peer accepts the fixture's challenge, the fixture to move first.
  void peer_accepts(const std::string& sid) {
    // The accept names the session and, under "p", carries the fixture's own address as "t", which
    // gives the fixture the first move. It is dispatched as sent by kPeer to kLxmfHash.
    kibu::GameEnvelope envelope{{"a", kibu::Value("ttt.1")},
                                {"c", kibu::Value("accept")},
                                {"s", kibu::Value(sid)},
                                {"p", kibu::encode_string_map({{"t", kibu::Value(kLxmfHash)}})},
                                {"n", kibu::Value(kibu::Binary{base::ByteVec(8, 7)})}};
    auto outcome = fx_.state().game_router->dispatch_incoming(envelope, kPeer, kLxmfHash);
    // A failed ASSERT returns from this helper only; the calling test runs on.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->error) << nlohmann::json(*outcome->error).dump();
  }

  harness::RuntimeFixture fx_;
  std::map<std::string, CommandWrapper> wrappers_;
};

}  // namespace corvanta::commands::games_testing
