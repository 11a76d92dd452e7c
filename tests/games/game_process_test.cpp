// Two messengers, each a runtime process with its own database, play tic-tac-toe through a
// node over loopback: every action travels in an LXMF message and each side checks the
// other's moves; a forged move is refused, and a restart or a crash keeps the game going.

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "rns-identity/destination.hpp"
#include "rns-identity/identity.hpp"
#include "tests/harness/build_paths.hpp"
#include "tests/harness/node_process.hpp"
#include "tests/harness/runtime_data_dir.hpp"

namespace game_process_test {
namespace {

namespace fs = std::filesystem;
using corvanta::harness::NodeProcess;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFirstContact = 150s;

// One messenger: its data and configuration, and the runtime node tool on them.
struct Player {
  fs::path root;
  rns::identity::Identity identity = rns::identity::identity_generate();
  std::string delivery = base::to_hex(rns::identity::destination_hash("lxmf.delivery", identity.hash()));
  std::unique_ptr<NodeProcess> tool;

  Player(const fs::path& dir, uint16_t hub_port) : root(dir) {
    auto made = corvanta::harness::prepare_runtime_data_dir(root / "data", identity);
    EXPECT_TRUE(made) << made.error();
    fs::create_directories(root / "config");
    const std::string config = "[reticulum]\nshare_instance = No\n\n[interfaces]\n" +
                               corvanta::harness::tcp_client("Hub", hub_port);
    EXPECT_TRUE(base::write_private_file(root / "config" / "config", base::as_span(config)));
  }
  void start() {
    tool = std::make_unique<NodeProcess>(NodeProcess::Program{TOOL_RUNTIME_NODE_PATH},
                                         std::vector<std::string>{"--data-dir", (root / "data").string(), "--config",
                                                                  (root / "config").string()});
    ASSERT_TRUE(tool->wait_for_line({R"({"event":"system_status",)", R"("payload":{"status":"ready"}})"}))
        << tool->log();
  }
  void stop() {
    ASSERT_TRUE(tool->write_line("quit"));
    ASSERT_EQ(tool->wait_exit(), 0) << tool->log();
  }
  // A crash: the process closes nothing, so its peers still hold links to it.
  void kill() {
    tool->signal(SIGKILL);
    EXPECT_FALSE(tool->wait_exit());
  }
  // A game action for `to`; the tool's answer line (null when none came).
  nlohmann::json act(const Player& to, std::string_view sid, std::string_view command, std::string_view payload = "{}",
                     std::string_view verb = "game") {
    return act_in("ttt", to, sid, command, payload, verb);
  }
  nlohmann::json act_in(std::string_view app, const Player& to, std::string_view sid, std::string_view command,
                        std::string_view payload = "{}", std::string_view verb = "game") {
    EXPECT_TRUE(tool->write_line(std::string(verb) + " " + to.delivery + " " + std::string(app) + " " +
                                 std::string(sid) + " " + std::string(command) + " " + std::string(payload)));
    const auto deadline = std::chrono::steady_clock::now() + corvanta::harness::kLineLimit;
    while (std::chrono::steady_clock::now() < deadline && !tool->output_ended()) {
      auto line = tool->next_line(std::chrono::milliseconds(200));
      if (line && line->starts_with(R"({"command":")")) return nlohmann::json::parse(*line, nullptr, false);
    }
    return nullptr;
  }
  // This side has heard `command` of `sid` from the peer, applied or not, `n` times; polled
  // against real time, as the peer is another process. A first message to a peer waits for its
  // path and link, which on a loaded machine can take minutes.
  bool hears(std::string_view sid, std::string_view command, bool applied, size_t n = 1,
             std::chrono::milliseconds limit = corvanta::harness::kLineLimit) {
    const std::string applied_part = std::string(R"("applied":)") + (applied ? "true" : "false") + R"(,"command":")" +
                                     std::string(command) + "\"";
    const std::string sid_part = R"("session_id":")" + std::string(sid) + "\"";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (tool->count_lines({R"("event":"game_action_received")", applied_part, sid_part}) >= n) return true;
    }
    return false;
  }
  // Everything the tool has written so far, read or not.
  std::string full_log() {
    while (tool->next_line(std::chrono::milliseconds(500))) {
    }
    return tool->log();
  }
  // How many lines written so far hold `text`.
  size_t lines_with(std::string_view text) {
    while (tool->next_line(std::chrono::milliseconds(0))) {
    }
    return tool->count_lines_now({text});
  }
  size_t heard(std::string_view sid, std::string_view command) {
    return tool->count_lines({R"("event":"game_action_received")", R"("command":")" + std::string(command) + "\"",
                              R"("session_id":")" + std::string(sid) + "\""});
  }
  nlohmann::json row(std::string_view sid) {
    // The program may be writing: the pool waits out its write lock, where open_database refuses a
    // file in use at once.
    auto pool = corvanta::db::DbPool::build(root / "data" / ".corvanta" / "corvanta.db");
    EXPECT_TRUE(pool);
    if (!pool) return nullptr;
    for (auto& r : corvanta::db::list_app_sessions(**pool, delivery)) {
      if (r["session_id"] == sid) return r;
    }
    return nullptr;
  }
};

// The LXMF payload as queued, read with msgpack-cxx alone: [time, title, content, fields].
msgpack::object_handle unpack_payload(const std::string& hex) {
  auto bytes = base::from_hex(hex);
  EXPECT_TRUE(bytes);
  return msgpack::unpack(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

const msgpack::object* map_entry(const msgpack::object& map, std::string_view key) {
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const auto& kv = map.via.map.ptr[i];
    if (kv.key.type == msgpack::type::STR && kv.key.as<std::string>() == key) return &kv.val;
  }
  return nullptr;
}

TEST(GameProcesses, TwoMessengersPlayTicTacToeToTheChallengersWinAndARestartKeepsAGameGoing) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  base::TempDir dir("game_process_test");
  Player a(dir / "a", port);
  Player b(dir / "b", port);
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(a.start());

  // A challenges, B accepts.
  ASSERT_FALSE(a.act(b, "g1", "challenge")["id"].is_null()) << a.tool->log();
  ASSERT_TRUE(b.hears("g1", "challenge", true, 1, kFirstContact)) << b.tool->log();
  ASSERT_FALSE(b.act(a, "g1", "accept")["id"].is_null()) << b.tool->log();
  ASSERT_TRUE(a.hears("g1", "accept", true, 1, kFirstContact)) << a.tool->log();

  // X at 0; B forges O into that cell, which A refuses and which changes nothing there.
  ASSERT_FALSE(a.act(b, "g1", "move", R"({"i":0})")["id"].is_null());
  ASSERT_TRUE(b.hears("g1", "move", true, 1)) << b.tool->log();
  const nlohmann::json a_before = a.row("g1");
  ASSERT_FALSE(b.act(a, "g1", "move", R"({"i":0,"b":"O________","n":2,"t":")" + a.delivery + R"(","x":""})", "forge")["id"]
                   .is_null());
  ASSERT_TRUE(a.hears("g1", "move", false)) << a.tool->log();
  EXPECT_TRUE(a.tool->wait_for_line({"inbound KIBU action refused by the game", "code=invalid_move",
                                     R"(msg="Cell 0 is already occupied")"}))
      << a.tool->log();
  EXPECT_EQ(a.row("g1")["metadata"], a_before["metadata"]);
  EXPECT_EQ(a.row("g1")["status"], "active");

  // O at 3, X at 1, O at 4, X at 2: the top row.
  ASSERT_FALSE(b.act(a, "g1", "move", R"({"i":3})")["id"].is_null());
  ASSERT_TRUE(a.hears("g1", "move", true, 1)) << a.tool->log();
  ASSERT_FALSE(a.act(b, "g1", "move", R"({"i":1})")["id"].is_null());
  ASSERT_TRUE(b.hears("g1", "move", true, 2)) << b.tool->log();
  ASSERT_FALSE(b.act(a, "g1", "move", R"({"i":4})")["id"].is_null());
  ASSERT_TRUE(a.hears("g1", "move", true, 2)) << a.tool->log();
  const nlohmann::json win = a.act(b, "g1", "move", R"({"i":2})");
  ASSERT_FALSE(win["id"].is_null());
  EXPECT_EQ(win["text"], "[KIBU TTT] X wins!");
  ASSERT_TRUE(b.hears("g1", "move", true, 3)) << b.tool->log();

  // What B received, read without the game module.
  auto handle = unpack_payload(win["payload"]);
  const msgpack::object& payload = handle.get();
  ASSERT_EQ(payload.type, msgpack::type::ARRAY);
  ASSERT_GE(payload.via.array.size, 4u);
  const msgpack::object& fields = payload.via.array.ptr[3];
  ASSERT_EQ(fields.type, msgpack::type::MAP);
  const msgpack::object* marker = nullptr;
  const msgpack::object* envelope = nullptr;
  for (uint32_t i = 0; i < fields.via.map.size; ++i) {
    const auto& kv = fields.via.map.ptr[i];
    if (kv.key.as<uint64_t>() == 0xFB) marker = &kv.val;
    if (kv.key.as<uint64_t>() == 0xFD) envelope = &kv.val;
  }
  ASSERT_TRUE(marker && envelope);
  ASSERT_EQ(marker->type, msgpack::type::STR);
  EXPECT_EQ(marker->as<std::string>(), "kibu.v1");
  ASSERT_EQ(envelope->type, msgpack::type::MAP);
  EXPECT_EQ(envelope->via.map.size, 5u);
  EXPECT_EQ(map_entry(*envelope, "a")->as<std::string>(), "ttt.1");
  EXPECT_EQ(map_entry(*envelope, "c")->as<std::string>(), "move");
  EXPECT_EQ(map_entry(*envelope, "s")->as<std::string>(), "g1");
  ASSERT_EQ(map_entry(*envelope, "n")->type, msgpack::type::BIN);
  EXPECT_EQ(map_entry(*envelope, "n")->via.bin.size, 8u);
  const msgpack::object* p = map_entry(*envelope, "p");
  ASSERT_EQ(p->type, msgpack::type::MAP);
  EXPECT_EQ(map_entry(*p, "i")->as<uint64_t>(), 2u);
  EXPECT_EQ(map_entry(*p, "b")->as<std::string>(), "XXXOO____");
  EXPECT_EQ(map_entry(*p, "n")->as<uint64_t>(), 5u);
  EXPECT_EQ(map_entry(*p, "t")->as<std::string>(), "");
  EXPECT_EQ(map_entry(*p, "x")->as<std::string>(), "win");
  EXPECT_EQ(map_entry(*p, "w")->as<std::string>(), a.delivery);

  // Each move arrived once; both rows end the same.
  EXPECT_EQ(b.heard("g1", "move"), 3u);
  EXPECT_EQ(a.heard("g1", "move"), 3u);  // two of B's and the forged one
  for (Player* side : {&a, &b}) {
    const nlohmann::json row = side->row("g1");
    EXPECT_EQ(row["status"], "completed") << row.dump();
    EXPECT_EQ(row["metadata"]["terminal"], "win");
    EXPECT_EQ(row["metadata"]["winner"], a.delivery);
    EXPECT_EQ(row["metadata"]["board"], "XXXOO____");
  }

  // B restarts in the middle of a game, then both go on. A crash leaves A's link to B open on
  // A's side alone: A's next move may go into it, and must then reach the new B on a new link.
  // An orderly stop closes B's links first, so A never sends into a link B has forgotten.
  auto play_across_a_restart = [&](std::string_view sid, bool crash, std::string_view restored) {
    ASSERT_FALSE(a.act(b, sid, "challenge")["id"].is_null());
    ASSERT_TRUE(b.hears(sid, "challenge", true)) << b.tool->log();
    ASSERT_FALSE(b.act(a, sid, "accept")["id"].is_null());
    ASSERT_TRUE(a.hears(sid, "accept", true)) << a.tool->log();
    ASSERT_FALSE(a.act(b, sid, "move", R"({"i":4})")["id"].is_null());
    ASSERT_TRUE(b.hears(sid, "move", true, 1)) << b.tool->log();
    if (crash) {
      b.kill();
    } else {
      ASSERT_NO_FATAL_FAILURE(b.stop());
    }
    ASSERT_NO_FATAL_FAILURE(b.start());
    EXPECT_TRUE(b.tool->wait_for_line({"game sessions restored", restored})) << b.tool->log();
    ASSERT_FALSE(b.act(a, sid, "move", R"({"i":0})")["id"].is_null()) << b.tool->log();
    ASSERT_TRUE(a.hears(sid, "move", true, 1, kFirstContact)) << a.tool->log();
    ASSERT_FALSE(a.act(b, sid, "move", R"({"i":8})")["id"].is_null());
    ASSERT_TRUE(b.hears(sid, "move", true, 1, kFirstContact))  // counted in the new process
        << b.tool->log() << "\n--- A ---\n" << a.full_log();
    const nlohmann::json row = b.row(sid);
    EXPECT_EQ(row["status"], "active");
    EXPECT_EQ(row["metadata"]["board"], "O___X___X");
    EXPECT_EQ(row["metadata"]["move_count"], 3);
  };
  const std::string_view unproved = "no delivery proof on reused Direct link";
  ASSERT_NO_FATAL_FAILURE(play_across_a_restart("g2", true, "sessions=1"));
  const size_t resent = a.lines_with(unproved);
  ASSERT_NO_FATAL_FAILURE(play_across_a_restart("g3", false, "sessions=2"));
  EXPECT_EQ(a.lines_with(unproved), resent) << "A sent into a link the stopped B had not closed";

  ASSERT_NO_FATAL_FAILURE(a.stop());
  ASSERT_NO_FATAL_FAILURE(b.stop());
}

// Chess through the same road: the accepting side tosses for White, each side replays the game
// before it takes a move, and a claim counts only where the receiver finds it too.
TEST(GameProcesses, TwoMessengersPlayChessToAScholarsMateAndDrawASecondGameByRepetition) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  base::TempDir dir("game_process_test");
  Player a(dir / "a", port);
  Player b(dir / "b", port);
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(a.start());

  // Who plays White is the toss's; the test drives whoever is to move.
  std::map<std::string, size_t> moves_heard;
  auto begin = [&](std::string_view sid, std::chrono::milliseconds limit) -> std::pair<Player*, Player*> {
    if (a.act_in("chess", b, sid, "challenge")["id"].is_null()) return {nullptr, nullptr};
    if (!b.hears(sid, "challenge", true, 1, limit)) return {nullptr, nullptr};
    const nlohmann::json accepted = b.act_in("chess", a, sid, "accept");
    if (accepted["id"].is_null() || !a.hears(sid, "accept", true, 1, limit)) return {nullptr, nullptr};
    const bool a_white = accepted["session"]["metadata"]["first_turn"] == a.delivery;
    moves_heard.clear();
    return a_white ? std::pair{&a, &b} : std::pair{&b, &a};
  };
  auto play = [&](std::string_view sid, Player* white, Player* black, const std::vector<std::string>& moves) {
    Player* mover = white;
    for (const auto& m : moves) {
      Player* other = mover == white ? black : white;
      const nlohmann::json sent = mover->act_in("chess", *other, sid, "move", R"({"m":")" + m + R"("})");
      if (sent["id"].is_null()) return ::testing::AssertionFailure() << m << ": " << sent.dump();
      if (!other->hears(sid, "move", true, ++moves_heard[other->delivery])) {
        return ::testing::AssertionFailure() << m << " not heard\n" << other->tool->log();
      }
      mover = other;
    }
    return ::testing::AssertionSuccess();
  };

  auto [white, black] = begin("c1", kFirstContact);
  ASSERT_TRUE(white && black) << a.tool->log() << b.tool->log();
  // A move the mover's own copy refuses is not sent.
  const nlohmann::json refused = white->act_in("chess", *black, "c1", "move", R"({"m":"e1g1"})");
  EXPECT_TRUE(refused["id"].is_null());
  EXPECT_EQ(refused["text"], "[KIBU Chess] Illegal move: e1g1");
  ASSERT_TRUE(play("c1", white, black, {"e2e4", "e7e5", "f1c4", "b8c6", "d1h5", "g8f6", "h5f7"}));
  for (Player* side : {&a, &b}) {
    const nlohmann::json row = side->row("c1");
    EXPECT_EQ(row["status"], "completed") << row.dump();
    EXPECT_EQ(row["metadata"]["terminal"], "win");
    EXPECT_EQ(row["metadata"]["terminal_reason"], "cm");
    EXPECT_EQ(row["metadata"]["winner"], white->delivery);
    EXPECT_EQ(row["metadata"]["move_count"], 7);
  }
  EXPECT_EQ(black->heard("c1", "move"), 4u);  // the refused move never came

  // The knights go out and back twice: the start position stands for the third time.
  std::tie(white, black) = begin("c2", corvanta::harness::kLineLimit);
  ASSERT_TRUE(white && black) << a.tool->log() << b.tool->log();
  ASSERT_TRUE(play("c2", white, black, {"g1f3", "g8f6", "f3g1", "f6g8", "g1f3", "g8f6", "f3g1", "f6g8"}));
  const nlohmann::json claim = white->act_in("chess", *black, "c2", "draw_offer", R"({"r":"3fr"})");
  ASSERT_FALSE(claim["id"].is_null());
  EXPECT_EQ(claim["text"], "[KIBU Chess] Claimed threefold repetition");
  ASSERT_TRUE(black->hears("c2", "draw_offer", true)) << black->tool->log();
  for (Player* side : {&a, &b}) {
    const nlohmann::json row = side->row("c2");
    EXPECT_EQ(row["status"], "completed") << row.dump();
    EXPECT_EQ(row["metadata"]["terminal"], "draw");
    EXPECT_EQ(row["metadata"]["terminal_reason"], "3fr");
  }

  ASSERT_NO_FATAL_FAILURE(a.stop());
  ASSERT_NO_FATAL_FAILURE(b.stop());
}


// A third messenger that knows both session ids tries every action that is not its own to take,
// and the two players' own forged ones (the challenger's accept, a pre-filled board): each
// receiver refuses it and keeps its row, and the two then play both games to the end.
TEST(GameProcesses, AThirdMessengerCannotActOnTheGamesOfTwoOthers) {
  const uint16_t port = corvanta::harness::free_port();
  NodeProcess hub("  share_instance = No\n  enable_transport = Yes\n", corvanta::harness::tcp_server("Hub", port));
  ASSERT_TRUE(hub.wait_for_line({"Reticulum instance started"})) << hub.log();
  base::TempDir dir("game_process_test");
  Player a(dir / "a", port);
  Player b(dir / "b", port);
  Player c(dir / "c", port);
  ASSERT_NO_FATAL_FAILURE(b.start());
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(c.start());

  ASSERT_FALSE(a.act(b, "t1", "challenge")["id"].is_null()) << a.tool->log();
  ASSERT_TRUE(b.hears("t1", "challenge", true, 1, kFirstContact)) << b.tool->log();
  ASSERT_FALSE(a.act_in("chess", b, "k1", "challenge")["id"].is_null()) << a.tool->log();
  ASSERT_TRUE(b.hears("k1", "challenge", true, 1, kFirstContact)) << b.tool->log();

  // One forged action; the receiver hears it refused and its row stands.
  std::map<std::string, size_t> refused;
  // The row without this side's own delivery state, which its own sends move meanwhile.
  auto game_part = [](nlohmann::json row) {
    if (!row.is_object()) return row;
    row.erase("delivery_state");
    row.erase("updated_at");
    if (row["metadata"].is_object()) row["metadata"].erase("delivery_state");
    return row;
  };
  auto refuses = [&](Player& from, Player& to, std::string_view app, std::string_view sid, std::string_view command,
                     const std::string& payload) {
    const nlohmann::json before = game_part(to.row(sid));
    if (from.act_in(app, to, sid, command, payload, "forge")["id"].is_null()) {
      return ::testing::AssertionFailure() << command << " not sent\n" << from.tool->log();
    }
    const std::string key = to.delivery + std::string(sid) + std::string(command);
    if (!to.hears(sid, command, false, ++refused[key], kFirstContact)) {
      return ::testing::AssertionFailure() << command << " not refused\n" << to.tool->log();
    }
    const nlohmann::json after = game_part(to.row(sid));
    if (after != before) return ::testing::AssertionFailure() << before.dump() << "\n->\n" << after.dump();
    return ::testing::AssertionSuccess();
  };
  const std::string empty_board = R"({"b":"_________","t":")" + a.delivery + R"("})";
  // Before the answer: C declines, accepts for B, accepts on A's side; A accepts its own.
  EXPECT_TRUE(refuses(c, b, "ttt", "t1", "decline", "{}"));
  EXPECT_TRUE(refuses(c, a, "ttt", "t1", "accept", R"({"b":"_________","t":")" + c.delivery + R"("})"));
  EXPECT_TRUE(refuses(a, b, "ttt", "t1", "accept", empty_board));
  EXPECT_TRUE(refuses(c, b, "chess", "k1", "decline", "{}"));
  EXPECT_TRUE(refuses(c, a, "chess", "k1", "accept", R"({"w":")" + c.delivery + R"("})"));
  EXPECT_TRUE(refuses(a, b, "chess", "k1", "accept", R"({"w":")" + a.delivery + R"("})"));
  EXPECT_EQ(b.row("t1")["status"], "pending");
  EXPECT_EQ(a.row("k1")["status"], "pending");

  // B's program forges its accept with a board already filled and itself to move: A's game
  // starts as A's challenge set it. B's own accept comes after a game under way and is refused.
  ASSERT_FALSE(b.act(a, "t1", "accept", R"({"b":"XX_______","t":")" + b.delivery + R"("})", "forge")["id"].is_null());
  ASSERT_TRUE(a.hears("t1", "accept", true, 1, kFirstContact)) << a.tool->log();
  EXPECT_EQ(a.row("t1")["metadata"]["board"], "_________");
  EXPECT_EQ(a.row("t1")["metadata"]["turn"], a.delivery);
  ASSERT_FALSE(b.act(a, "t1", "accept")["id"].is_null()) << b.tool->log();
  ASSERT_TRUE(a.hears("t1", "accept", false, 2)) << a.tool->log();
  const nlohmann::json accepted = b.act_in("chess", a, "k1", "accept");
  ASSERT_FALSE(accepted["id"].is_null()) << b.tool->log();
  ASSERT_TRUE(a.hears("k1", "accept", true)) << a.tool->log();
  EXPECT_EQ(a.row("t1")["metadata"]["board"], "_________");
  const bool a_white = accepted["session"]["metadata"]["first_turn"] == a.delivery;
  Player& white = a_white ? a : b;
  Player& black = a_white ? b : a;

  // Under way: C moves, resigns, offers and accepts draws, challenges again, on both sides;
  // a win claimed for the wrong player is refused too.
  for (Player* to : {&a, &b}) {
    EXPECT_TRUE(refuses(c, *to, "ttt", "t1", "resign", "{}"));
    EXPECT_TRUE(refuses(c, *to, "ttt", "t1", "draw_offer", "{}"));
    EXPECT_TRUE(refuses(c, *to, "ttt", "t1", "challenge", "{}"));
    EXPECT_TRUE(refuses(c, *to, "chess", "k1", "resign", "{}"));
    EXPECT_TRUE(refuses(c, *to, "chess", "k1", "draw_accept", "{}"));
  }
  EXPECT_TRUE(refuses(c, b, "ttt", "t1", "move",
                      R"({"i":0,"b":"X________","n":1,"t":")" + b.delivery + R"(","x":""})"));
  EXPECT_TRUE(refuses(c, black, "chess", "k1", "move", R"({"m":"e2e4","n":0,"x":""})"));

  // Tic-tac-toe to A's win on the top row; then chess to the scholar's mate.
  Player* mover = &a;
  size_t heard_a = 0;
  size_t heard_b = 0;
  for (int cell : {0, 3, 1, 4, 2}) {
    Player* other = mover == &a ? &b : &a;
    ASSERT_FALSE(mover->act(*other, "t1", "move", R"({"i":)" + std::to_string(cell) + "}")["id"].is_null());
    ASSERT_TRUE(other->hears("t1", "move", true, other == &a ? ++heard_a : ++heard_b)) << other->tool->log();
    mover = other;
  }
  mover = &white;
  size_t heard_white = 0;
  size_t heard_black = 0;
  for (const char* m : {"e2e4", "e7e5", "f1c4", "b8c6", "d1h5", "g8f6", "h5f7"}) {
    Player* other = mover == &white ? &black : &white;
    ASSERT_FALSE(mover->act_in("chess", *other, "k1", "move", R"({"m":")" + std::string(m) + R"("})")["id"].is_null());
    ASSERT_TRUE(other->hears("k1", "move", true, other == &white ? ++heard_white : ++heard_black))
        << other->tool->log();
    mover = other;
  }
  for (Player* side : {&a, &b}) {
    const nlohmann::json ttt = side->row("t1");
    EXPECT_EQ(ttt["status"], "completed") << ttt.dump();
    EXPECT_EQ(ttt["contact_hash"], side == &a ? b.delivery : a.delivery);
    EXPECT_EQ(ttt["metadata"]["winner"], a.delivery);
    EXPECT_EQ(ttt["metadata"]["board"], "XXXOO____");
    const nlohmann::json chess = side->row("k1");
    EXPECT_EQ(chess["status"], "completed") << chess.dump();
    EXPECT_EQ(chess["metadata"]["terminal_reason"], "cm");
    EXPECT_EQ(chess["metadata"]["winner"], white.delivery);
  }
  EXPECT_TRUE(c.row("t1").is_null());

  ASSERT_NO_FATAL_FAILURE(c.stop());
  ASSERT_NO_FATAL_FAILURE(a.stop());
  ASSERT_NO_FATAL_FAILURE(b.stop());
}

}  // namespace
}  // namespace game_process_test
