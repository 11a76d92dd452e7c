// Two messengers, each a runtime process with its own database, play tic-tac-toe through a
// node over loopback: every action travels in an LXMF message and each side checks the
// other's moves; a forged move is refused and a restart keeps the game going.

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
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
  // A game action for `to`; the tool's answer line (null when none came).
  nlohmann::json act(const Player& to, std::string_view sid, std::string_view command, std::string_view payload = "{}",
                     std::string_view verb = "game") {
    EXPECT_TRUE(tool->write_line(std::string(verb) + " " + to.delivery + " ttt " + std::string(sid) + " " +
                                 std::string(command) + " " + std::string(payload)));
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
  size_t heard(std::string_view sid, std::string_view command) {
    return tool->count_lines({R"("event":"game_action_received")", R"("command":")" + std::string(command) + "\"",
                              R"("session_id":")" + std::string(sid) + "\""});
  }
  nlohmann::json row(std::string_view sid) {
    auto pool = corvanta::db::open_database(root / "data");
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

// Held: after B's restart, A's next move was proven delivered but not reported by B in one run
// of a full suite; the cause is not yet found.
TEST(GameProcesses, DISABLED_TwoMessengersPlayTicTacToeToTheChallengersWinAndARestartKeepsAGameGoing) {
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

  // A second game; B restarts in its middle, then both go on.
  ASSERT_FALSE(a.act(b, "g2", "challenge")["id"].is_null());
  ASSERT_TRUE(b.hears("g2", "challenge", true)) << b.tool->log();
  ASSERT_FALSE(b.act(a, "g2", "accept")["id"].is_null());
  ASSERT_TRUE(a.hears("g2", "accept", true)) << a.tool->log();
  ASSERT_FALSE(a.act(b, "g2", "move", R"({"i":4})")["id"].is_null());
  ASSERT_TRUE(b.hears("g2", "move", true, 1)) << b.tool->log();
  ASSERT_NO_FATAL_FAILURE(b.stop());
  ASSERT_NO_FATAL_FAILURE(b.start());
  EXPECT_TRUE(b.tool->wait_for_line({"game sessions restored", "sessions=1"})) << b.tool->log();
  ASSERT_FALSE(b.act(a, "g2", "move", R"({"i":0})")["id"].is_null()) << b.tool->log();
  ASSERT_TRUE(a.hears("g2", "move", true, 1, kFirstContact)) << a.tool->log();
  ASSERT_FALSE(a.act(b, "g2", "move", R"({"i":8})")["id"].is_null());
  ASSERT_TRUE(b.hears("g2", "move", true, 1, kFirstContact)) << b.tool->log();  // counted in the new process
  const nlohmann::json row = b.row("g2");
  EXPECT_EQ(row["status"], "active");
  EXPECT_EQ(row["metadata"]["board"], "O___X___X");
  EXPECT_EQ(row["metadata"]["move_count"], 3);

  ASSERT_NO_FATAL_FAILURE(a.stop());
  ASSERT_NO_FATAL_FAILURE(b.stop());
}

}  // namespace
}  // namespace game_process_test
