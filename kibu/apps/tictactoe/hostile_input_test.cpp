// Envelopes from a peer made by mutating a valid one: whatever arrives is no game message, a
// GameError or an error map, never a crash, and a refusal leaves the game as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/envelope/fields.hpp"
#include "kibu/router/router.hpp"

namespace kibu::tictactoe {
namespace {

constexpr std::string_view kHostileSid = "0123456789abcdef";
constexpr uint64_t kItemBudget = 20'000;

// B's side of a game where X took 0 and O took 3; A moves next.
struct Receiver {
  // Has to stay above app, whose initializer uses the clock: members are initialized in the order
  // of their declaration.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<TicTacToe> app = std::make_shared<TicTacToe>(clock);
  GameRouter router;

  // Plays the opening from both roads: the peer's challenge, the own acceptance, X on 0 and O on
  // 3. The board is then X__O_____ with two moves made, so the next valid move carries number 3.
  Receiver() {
    router.register_app(app);
    app->handle_incoming(kHostileSid, "challenge", {}, "aaaa", "bbbb");
    app->handle_outgoing(kHostileSid, "accept", {}, "bbbb");
    app->handle_incoming(kHostileSid, "move", move_payload(0, "X________", 1, "bbbb"), "aaaa", "bbbb");
    app->handle_outgoing(kHostileSid, "move", {{"i", Value::integer(3)}}, "bbbb");
  }
  // Describes a move that does not end the game: x is empty and no winner is given.
  static TextMap move_payload(int64_t i, std::string b, uint64_t n, std::string t) {
    return {{"i", Value::integer(i)}, {"b", Value(std::move(b))}, {"n", Value(n)}, {"t", Value(std::move(t))},
            {"x", Value("")}};
  }
  // Returns a copy, so a session taken before a call can be compared with the one after it. The
  // session must exist, as the snapshot is dereferenced unchecked.
  GameSession session() const { return *app->snapshot_session(kHostileSid, "bbbb"); }

  // Everything the inbound road does with the field's bytes; true when the game took it.
  bool receive(base::ByteSpan meta_bytes) {
    auto meta = decode_value(meta_bytes, base::kMaxRecordDepth, kItemBudget);
    if (!meta) return false;
    return receive_value(std::move(*meta));
  }
  bool receive_value(Value meta) {
    FieldValues fields{{kFieldCustomType, Value("kibu.v1")}, {kFieldCustomMeta, std::move(meta)}};
    auto extracted = extract_game_envelope(fields);
    // Anything other than an envelope, be it an ordinary message or an error, counts as not taken.
    auto* envelope = std::get_if<GameEnvelope>(&extracted);
    if (!envelope) return false;
    // The sender is given by the call, not read from the envelope.
    auto outcome = router.dispatch_incoming(*envelope, "aaaa", "bbbb");
    return outcome && !outcome->error;
  }
};

// The defaults make a well-formed move envelope, so a case replaces the one entry it is about.
ValueMap envelope_entries(Value payload, Value command = Value("move"), Value sid = Value(std::string(kHostileSid))) {
  return {{Value("a"), Value("ttt.1")},
          {Value("c"), std::move(command)},
          {Value("s"), std::move(sid)},
          {Value("p"), std::move(payload)},
          {Value("n"), Value(Binary{base::ByteVec(8, 7)})}};
}

Value payload_value(const TextMap& payload) { return encode_string_map(payload); }

TEST(HostileEnvelopes, ByteMutationsOfAValidMoveNeverCrashOrChangeARefusingGame) {
  // X on cell 1 as move 3 turns X__O_____ into XX_O_____, the move the receiver is waiting for.
  const base::ByteVec valid =
      encode_value(Value(envelope_entries(payload_value(Receiver::move_payload(1, "XX_O_____", 3, "bbbb")))));
  {
    // Proves that the unchanged bytes are accepted; otherwise the loop below could pass just
    // because everything is refused.
    Receiver r;
    ASSERT_TRUE(r.receive(valid));
  }
  std::vector<base::ByteVec> mutated;
  for (size_t at = 0; at < valid.size(); ++at) {
    // Twelve substitutes and one truncation per position make 13 inputs for each byte. A
    // substitute equal to the byte it replaces leaves the envelope valid, which is one way an
    // input may be taken.
    for (uint8_t replacement : {0x00, 0x7F, 0x80, 0xA0, 0xC0, 0xC1, 0xC4, 0xCF, 0xD3, 0xDC, 0xDE, 0xFF}) {
      base::ByteVec copy = valid;
      copy[at] = replacement;
      mutated.push_back(std::move(copy));
    }
    // The prefixes run from no bytes at all to one byte short of the whole.
    mutated.emplace_back(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(at));
  }
  size_t taken = 0;
  Receiver r;
  const GameSession before = r.session();
  for (const auto& bytes : mutated) {
    if (r.receive(bytes)) {
      ++taken;
      // An accepted input has advanced the shared game. Without going back, later inputs would
      // meet a game in which it is no longer A's turn, and their refusal would say nothing about
      // their own bytes.
      r.app->restore_session(kHostileSid, "bbbb", before);
    } else {
      ASSERT_EQ(r.session(), before) << base::to_hex(bytes);
    }
  }
  // Some mutations still read as the same move (a key's text, say, turned into another text).
  EXPECT_LT(taken, mutated.size() / 4);
}

TEST(HostileEnvelopes, ShapesAPeerMaySendAreRefusedWithoutChange) {
  std::vector<std::pair<std::string, Value>> cases;
  Value deep = Value(ValueMap{});
  for (int i = 0; i < 1025; ++i) deep = Value(ValueArray{std::move(deep)});
  cases.emplace_back("payload nested 1025 deep", Value(envelope_entries(deep)));
  // None of these keys is a move field, so the payload lacks the cell, the board and the rest.
  ValueMap many;
  for (int i = 0; i < 10'000; ++i) many.emplace_back(Value("k" + std::to_string(i)), Value(uint64_t(i)));
  cases.emplace_back("payload of 10,000 keys", Value(envelope_entries(Value(many))));
  // The bytes spell the right command, but binary must not pass for text. The session and board
  // cases below do the same.
  cases.emplace_back("command as binary", Value(envelope_entries(payload_value(Receiver::move_payload(1, "XX_O_____", 3, "bbbb")),
                                                                 Value(Binary{{'m', 'o', 'v', 'e'}}))));
  cases.emplace_back("session as binary",
                     Value(envelope_entries(payload_value(Receiver::move_payload(1, "XX_O_____", 3, "bbbb")),
                                            Value("move"), Value(Binary{base::ByteVec(kHostileSid.begin(), kHostileSid.end())}))));
  TextMap binary_board = Receiver::move_payload(1, "XX_O_____", 3, "bbbb");
  binary_board["b"] = Value(Binary{{'X', 'X', '_', 'O', '_', '_', '_', '_', '_'}});
  cases.emplace_back("board as binary", Value(envelope_entries(payload_value(binary_board))));
  ValueMap bad_key_payload = std::get<ValueMap>(payload_value(Receiver::move_payload(1, "XX_O_____", 3, "bbbb")).data);
  // The byte C3 opens a two-byte character and 28 cannot continue it. The other entries form a
  // valid move, so the key alone is the reason to refuse.
  bad_key_payload.emplace_back(Value("\xC3\x28"), Value(uint64_t{1}));
  cases.emplace_back("payload with a non-UTF-8 key", Value(envelope_entries(Value(bad_key_payload))));
  for (size_t length = 0; length <= 100; ++length) {
    // Nine is the one length a real board has.
    if (length == 9) continue;
    cases.emplace_back("board of " + std::to_string(length),
                       Value(envelope_entries(payload_value(Receiver::move_payload(1, std::string(length, 'X'), 3, "bbbb")))));
  }
  // The game expects 3. The values lie at zero, on both sides of the signed limit and at the
  // unsigned maximum, where a careless conversion would wrap.
  for (const auto n : {uint64_t{0}, uint64_t{INT64_MAX}, uint64_t{INT64_MAX} + 1, UINT64_MAX}) {
    cases.emplace_back("move number " + std::to_string(n),
                       Value(envelope_entries(payload_value(Receiver::move_payload(1, "XX_O_____", n, "bbbb")))));
  }
  for (auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // A fresh game per case keeps one case from affecting the next.
    Receiver r;
    const GameSession before = r.session();
    // The bytes of the deep value would not even decode; the value itself must still be refused.
    EXPECT_FALSE(r.receive_value(value));
    // The same case again through the encoded bytes, so both the decoder and the game's own checks
    // are exercised.
    EXPECT_FALSE(r.receive(encode_value(value)));
    EXPECT_EQ(r.session(), before);
  }
  // A payload of 10,000 keys around a valid move is still that move.
  Receiver r;
  TextMap big = Receiver::move_payload(1, "XX_O_____", 3, "bbbb");
  // The added keys begin with k and do not collide with the five move fields. The payload enters
  // as a value, so kItemBudget plays no part.
  for (int i = 0; i < 10'000; ++i) big.emplace("k" + std::to_string(i), Value());
  EXPECT_TRUE(r.receive_value(Value(envelope_entries(payload_value(big)))));
}

}  // namespace
}  // namespace kibu::tictactoe
