// Tic-tac-toe between two messenger runtimes joined over loopback TCP through a corvanta-node,
// each with its own corvanta.db, its games registered and the game commands behind its own
// dispatcher: a challenge, its acceptance and alternating moves until a win, with both ends'
// stored actions numbered alike; and a move lost while the other side is cut off, resent once
// it is back, read off the wire by the receiver's keys with msgpack-cxx's own reader.

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "corvanta-commands/command_frame.hpp"
#include "corvanta-commands/commands/games/game_commands.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "kibu/apps/chess/chess.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/router/router.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"
#include "tests/harness/loopback_hub.hpp"
#include "tests/harness/loopback_runtime.hpp"
#include "tests/harness/lossy_relay.hpp"

namespace game_commands_runtime_test {
namespace {

using namespace std::chrono_literals;
using corvanta::commands::Answer;
using corvanta::harness::CommandRuntime;
using corvanta::harness::LoopbackHub;
using nlohmann::json;

constexpr std::chrono::seconds kWait = 120s;
constexpr const char* kSession = "0a1b2c3d4e5f6071";

// `port`, when given, is a relay's in front of the hub.
CommandRuntime& add_player(LoopbackHub& hub, const std::string& name, uint16_t port = 0) {
  CommandRuntime& side = hub.add(name, {.commands = corvanta::commands::game_commands(), .port = port});
  auto& state = side.fx->state();
  state.game_router->register_app(std::make_shared<kibu::tictactoe::TicTacToe>(state.clock));
  state.game_router->register_app(std::make_shared<kibu::chess::Chess>(state.clock));
  return side;
}

json answered(const Answer& answer) {
  EXPECT_TRUE(answer.resolved) << answer.json;
  return answer.json.empty() ? json() : json::parse(answer.json);
}

// The packets a relay carried down to its client, kept as they left the line.
class GcrDownLine {
 public:
  rns::harness::RelayWatch watch() {
    return [this](rns::harness::RelayDirection direction, base::ByteSpan frame, size_t, bool carried) {
      if (direction != rns::harness::RelayDirection::Down || !carried) return;
      std::lock_guard lock(mutex_);
      frames_.emplace_back(frame.begin(), frame.end());
    };
  }
  std::vector<base::ByteVec> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<base::ByteVec> frames_;
};

// A game message as the receiver's keys open it off the wire, read with msgpack-cxx: field
// 0xFB and the envelope of field 0xFD, each value with its MessagePack type.
struct GcrWireGame {
  std::optional<std::string> tag;
  std::map<std::string, msgpack::type::object_type> kinds;
  std::map<std::string, std::string> texts;
  base::ByteVec nonce;
  std::map<std::string, int64_t> payload;  // the integers of "p"
};

std::string gcr_text(const msgpack::object& value) { return std::string(value.via.str.ptr, value.via.str.size); }

// The envelope map `envelope` read into `out`.
void gcr_read_envelope(const msgpack::object& envelope, GcrWireGame& out) {
  if (envelope.type != msgpack::type::MAP) return;
  for (uint32_t i = 0; i < envelope.via.map.size; ++i) {
    const auto& [key, value] = envelope.via.map.ptr[i];
    if (key.type != msgpack::type::STR) continue;
    const std::string name = gcr_text(key);
    out.kinds[name] = value.type;
    if (value.type == msgpack::type::STR) out.texts[name] = gcr_text(value);
    if (value.type == msgpack::type::BIN && name == "n") {
      out.nonce.assign(value.via.bin.ptr, value.via.bin.ptr + value.via.bin.size);
    }
    if (value.type != msgpack::type::MAP || name != "p") continue;
    for (uint32_t j = 0; j < value.via.map.size; ++j) {
      const auto& entry = value.via.map.ptr[j];
      if (entry.key.type == msgpack::type::STR && entry.val.type == msgpack::type::POSITIVE_INTEGER) {
        out.payload[gcr_text(entry.key)] = static_cast<int64_t>(entry.val.via.u64);
      }
    }
  }
}

// The game message in `packet` when it is a single-packet message to `destination` that
// `receiver` (its identity, then its ratchets) opens: source hash, signature, then the
// MessagePack payload [timestamp, title, content, fields, ...].
std::optional<GcrWireGame> gcr_open_packet(base::ByteSpan packet, const rns::identity::Identity& receiver,
                                           const base::Hash16& destination,
                                           std::span<const rns::crypto::Key32> ratchets) {
  auto parsed = rns::wire::parse_packet_header(packet);
  if (!parsed || parsed->header.dest_hash != destination ||
      parsed->header.packet_type != rns::wire::PacketType::DATA ||
      parsed->header.context != rns::wire::PacketContext::None) {
    return std::nullopt;
  }
  auto plain = rns::identity::identity_decrypt(receiver, packet.subspan(parsed->header_len), ratchets);
  constexpr size_t kSourceAndSignature = 16 + 64;
  if (!plain || plain->size() <= kSourceAndSignature) return std::nullopt;
  try {
    msgpack::object_handle handle = msgpack::unpack(reinterpret_cast<const char*>(plain->data()) + kSourceAndSignature,
                                                    plain->size() - kSourceAndSignature);
    const msgpack::object& payload = handle.get();
    if (payload.type != msgpack::type::ARRAY || payload.via.array.size < 4) return std::nullopt;
    const msgpack::object& fields = payload.via.array.ptr[3];
    if (fields.type != msgpack::type::MAP) return std::nullopt;
    GcrWireGame out;
    for (uint32_t i = 0; i < fields.via.map.size; ++i) {
      const auto& [key, value] = fields.via.map.ptr[i];
      if (key.type != msgpack::type::POSITIVE_INTEGER) continue;
      if (key.via.u64 == 0xFB && value.type == msgpack::type::STR) out.tag = gcr_text(value);
      if (key.via.u64 == 0xFD) gcr_read_envelope(value, out);
    }
    return out;
  } catch (const msgpack::unpack_error&) {
    return std::nullopt;
  }
}

// The session's delivery state as stored: cheap enough to ask on every turn of a wait.
std::string gcr_delivery_state(CommandRuntime& side) {
  auto conn = side.fx->db().get();
  auto stmt = (*conn)->prepare("SELECT metadata FROM app_sessions WHERE session_id = ?1");
  stmt->bind(1, std::string(kSession));
  if (!stmt->step().value_or(false)) return {};
  const json metadata = json::parse(stmt->column_text(0).value_or("{}"), nullptr, false);
  return metadata.is_object() ? metadata.value("delivery_state", std::string()) : std::string();
}

// The number of actions stored for the session.
int64_t gcr_action_rows(CommandRuntime& side) {
  auto conn = side.fx->db().get();
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM app_actions WHERE session_id = ?1");
  stmt->bind(1, std::string(kSession));
  (void)stmt->step();
  return stmt->column_int(0).value_or(-1);
}

// The envelope A stored for its action `num` of the session, read the same way.
GcrWireGame gcr_stored_envelope(CommandRuntime& side, int64_t num) {
  GcrWireGame out;
  auto conn = side.fx->db().get();
  auto stmt = (*conn)->prepare("SELECT envelope_mp FROM app_actions WHERE session_id = ?1 AND action_num = ?2");
  stmt->bind(1, std::string(kSession)).bind(2, num);
  if (!stmt->step().value_or(false)) return out;
  const auto blob = stmt->column_blob(0);
  if (!blob) return out;
  msgpack::object_handle handle = msgpack::unpack(reinterpret_cast<const char*>(blob->data()), blob->size());
  gcr_read_envelope(handle.get(), out);
  return out;
}

TEST(GameCommandsRuntime, TwoRuntimesPlayTicTacToeToAWinWithTheSameNumberedActions) {
  LoopbackHub hub;
  CommandRuntime& a = add_player(hub, "A");
  CommandRuntime& b = add_player(hub, "B");
  ASSERT_NO_FATAL_FAILURE(hub.join(a, b, kWait, kWait));
  ASSERT_NO_FATAL_FAILURE(hub.hear(b, a, kWait));

  auto detail = [&](CommandRuntime& side) {
    return answered(hub.invoke(side, "get_game_session_detail", json{{"sessionId", kSession}}, kWait));
  };
  auto action_count = [&](CommandRuntime& side) {
    auto got = detail(side);
    return got["actions"].size();
  };
  auto act = [&](CommandRuntime& from, CommandRuntime& to, const std::string& command, const json& payload) {
    json args = {{"dest_hash", to.delivery_hex()}, {"app_id", "ttt"}, {"command", command}, {"session_id", kSession}};
    if (!payload.is_null()) args["payload"] = payload;
    return answered(hub.invoke(from, "send_game_action", json{{"args", args}}, kWait));
  };

  ASSERT_TRUE(act(a, b, "challenge", nullptr)["ok"].get<bool>());
  ASSERT_TRUE(hub.run_until([&] { return !detail(b)["session"].is_null(); }, kWait));
  EXPECT_EQ(detail(b)["session"]["status"], "pending");
  EXPECT_EQ(detail(b)["session"]["contact_hash"], a.delivery_hex());

  ASSERT_TRUE(act(b, a, "accept", nullptr)["ok"].get<bool>());
  ASSERT_TRUE(hub.run_until([&] { return action_count(a) == 2; }, kWait));
  EXPECT_EQ(detail(a)["session"]["status"], "active");

  // A plays the top row; B answers in the middle row.
  const std::vector<std::pair<bool, int>> moves = {{true, 0}, {false, 3}, {true, 1}, {false, 4}, {true, 2}};
  size_t stored = 2;
  for (const auto& [by_a, cell] : moves) {
    SCOPED_TRACE(cell);
    CommandRuntime& mover = by_a ? a : b;
    CommandRuntime& other = by_a ? b : a;
    if (cell == 1) {
      // Out of turn: refused at B, its board as before, nothing sent.
      const auto board = detail(b)["session"]["state"];
      EXPECT_EQ(act(b, a, "move", json{{"i", 8}})["reason"], "not_your_turn");
      EXPECT_EQ(detail(b)["session"]["state"], board);
    }
    auto moved = act(mover, other, "move", json{{"i", cell}});
    ASSERT_TRUE(moved["ok"].get<bool>()) << moved.dump();
    ++stored;
    ASSERT_TRUE(hub.run_until([&] { return action_count(other) == stored; }, kWait));
  }

  const auto at_a = detail(a);
  const auto at_b = detail(b);
  EXPECT_EQ(at_a["session"]["state"], "XXXOO____");
  EXPECT_EQ(at_b["session"]["state"], "XXXOO____");
  EXPECT_EQ(at_a["session"]["winner"], a.delivery_hex());
  ASSERT_EQ(at_a["actions"].size(), 7u);
  ASSERT_EQ(at_b["actions"].size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(at_a["actions"][i]["action_num"], i);
    EXPECT_EQ(at_b["actions"][i]["action_num"], i);
    EXPECT_EQ(at_a["actions"][i]["command"], at_b["actions"][i]["command"]);
    EXPECT_EQ(at_a["actions"][i]["sender"], at_b["actions"][i]["sender"]);
  }
  // A finished game takes no further action.
  EXPECT_EQ(act(b, a, "move", json{{"i", 8}})["reason"], "session_terminal");
}

TEST(GameCommandsRuntime, AMoveLostWhileThePeerIsCutOffIsResentWithItsNonceAndStoredOnce) {
  LoopbackHub hub;
  GcrDownLine down;
  rns::harness::LossyRelay relay({.upstream_port = hub.port, .watch = down.watch()});
  CommandRuntime& a = add_player(hub, "A");
  CommandRuntime& b = add_player(hub, "B", relay.port());
  ASSERT_NO_FATAL_FAILURE(hub.join(a, b, kWait, kWait));
  ASSERT_NO_FATAL_FAILURE(hub.hear(b, a, kWait));

  auto detail = [&](CommandRuntime& side) {
    return answered(hub.invoke(side, "get_game_session_detail", json{{"sessionId", kSession}}, kWait));
  };
  auto action_count = [&](CommandRuntime& side) { return gcr_action_rows(side); };
  auto act = [&](CommandRuntime& from, CommandRuntime& to, const std::string& command, const json& payload) {
    json args = {{"dest_hash", to.delivery_hex()}, {"app_id", "ttt"}, {"command", command}, {"session_id", kSession}};
    if (!payload.is_null()) args["payload"] = payload;
    return answered(hub.invoke(from, "send_game_action", json{{"args", args}}, kWait));
  };

  ASSERT_TRUE(act(a, b, "challenge", nullptr)["ok"].get<bool>());
  ASSERT_TRUE(hub.run_until([&] { return action_count(b) == 1; }, kWait));
  ASSERT_TRUE(act(b, a, "accept", nullptr)["ok"].get<bool>());
  ASSERT_TRUE(hub.run_until([&] { return action_count(a) == 2; }, kWait));

  // B is cut off: A's move is stored and sent, and ends failed.
  relay.stall(std::chrono::hours(1), /*drop=*/true);
  ASSERT_TRUE(act(a, b, "move", json{{"i", 4}})["ok"].get<bool>());
  ASSERT_TRUE(hub.run_until([&] { return gcr_delivery_state(a) == "failed"; }, kWait)) << detail(a).dump();
  EXPECT_EQ(action_count(a), 3);
  EXPECT_EQ(action_count(b), 2);
  const GcrWireGame stored = gcr_stored_envelope(a, 2);
  ASSERT_EQ(stored.nonce.size(), 8u);

  // B is back; the resend carries the stored envelope, in a single packet, so that the
  // receiver's keys open what the relay saw.
  relay.resume();
  (void)down.take();
  auto resent = answered(hub.invoke(
      a, "resend_last_game_action", json{{"args", {{"session_id", kSession}, {"delivery_method", "opportunistic"}}}},
      kWait));
  ASSERT_TRUE(resent["ok"].get<bool>()) << resent.dump();
  ASSERT_TRUE(hub.run_until([&] { return action_count(b) == 3; }, kWait)) << detail(b).dump();

  std::vector<rns::crypto::Key32> ratchets;
  {
    auto& slot = b.fx->state().lxmf;
    std::lock_guard lock(slot.mutex);
    ratchets = slot.value->ratchet_ring.ratchets;
  }
  std::vector<GcrWireGame> games;
  for (const auto& frame : down.take()) {
    if (auto game = gcr_open_packet(frame, b.identity, b.delivery, ratchets)) games.push_back(std::move(*game));
  }
  ASSERT_EQ(games.size(), 1u) << "the resent move, once";
  const GcrWireGame& got = games[0];
  EXPECT_EQ(got.tag, "kibu.v1");
  using msgpack::type::object_type;
  EXPECT_EQ(got.kinds, (std::map<std::string, object_type>{{"a", object_type::STR},
                                                             {"c", object_type::STR},
                                                             {"s", object_type::STR},
                                                             {"p", object_type::MAP},
                                                             {"n", object_type::BIN}}));
  EXPECT_EQ(got.texts, (std::map<std::string, std::string>{{"a", "ttt.1"}, {"c", "move"}, {"s", kSession}}));
  EXPECT_EQ(got.payload.at("i"), 4);
  EXPECT_EQ(got.nonce, stored.nonce);

  // Stored once at B, and the game goes on.
  ASSERT_TRUE(act(b, a, "move", json{{"i", 0}})["ok"].get<bool>());
  ASSERT_TRUE(hub.run_until([&] { return action_count(a) == 4; }, kWait));
  // A stores the received action before it saves the board it gives.
  ASSERT_TRUE(hub.run_until([&] { return detail(a)["session"]["state"] == "O___X____"; }, kWait)) << detail(a).dump();
  const auto at_a = detail(a);
  const auto at_b = detail(b);
  ASSERT_EQ(at_b["actions"].size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(at_a["actions"][i]["action_num"], i);
    EXPECT_EQ(at_b["actions"][i]["action_num"], i);
    EXPECT_EQ(at_a["actions"][i]["command"], at_b["actions"][i]["command"]);
  }
  EXPECT_EQ(at_a["session"]["state"], "O___X____");
  EXPECT_EQ(at_b["session"]["state"], at_a["session"]["state"]);
}

}  // namespace
}  // namespace game_commands_runtime_test
