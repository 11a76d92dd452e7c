// The game layer against the work it stands on: a received tic-tac-toe move taken from its
// fields and dispatched, against a bare decode of the same envelope bytes; and the start-up
// reload of 1,000 stored sessions, against the bare query that lists them.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/msgpack/reader.hpp"
#include "corvanta-db/app_sessions.hpp"
#include "corvanta-db/db_testing.hpp"
#include "corvanta-runtime/games/restore.hpp"
#include "kibu/apps/tictactoe/tictactoe.hpp"
#include "kibu/envelope/fields.hpp"
#include "kibu/router/router.hpp"

namespace {

// Also the iteration count of both move benchmarks, so their index into the prepared fields runs
// from 0 to 19,999 and does not wrap. Raising the iterations alone would dispatch a move to the
// same game twice.
constexpr int kGames = 20'000;
constexpr int kStoredSessions = 1'000;
// B is the local side throughout: incoming actions come from A, and the stored rows belong to B's
// identity.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// B's side of many games, each where A's third move (X at 1) is next; and the encoded envelope
// field of that move for each game.
struct ReceivedMoves {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  kibu::GameRouter router;
  std::vector<base::ByteVec> fields;

  // Plays each game up to the position before the measured move: A challenges, B accepts, A puts X
  // at 0 (move 1), B answers at 3 (move 2). The next move is only encoded here, not dispatched, so
  // each game is left waiting for it.
  ReceivedMoves() {
    auto app = std::make_shared<kibu::tictactoe::TicTacToe>(clock);
    router.register_app(app);
    for (int i = 0; i < kGames; ++i) {
      const std::string sid = "game-" + std::to_string(i);
      app->handle_incoming(sid, "challenge", {}, kA, kB);
      app->handle_outgoing(sid, "accept", {}, kB);
      app->handle_incoming(sid, "move",
                           {{"i", kibu::Value::integer(0)}, {"b", kibu::Value("X________")},
                            {"n", kibu::Value(uint64_t{1})}, {"t", kibu::Value(kB)}, {"x", kibu::Value("")}},
                           kA, kB);
      app->handle_outgoing(sid, "move", {{"i", kibu::Value::integer(3)}}, kB);
      // These values follow from the moves already played: X at 0 and 1 with O at 3 reads
      // "XX_O_____", the count goes from 2 to 3, and the turn passes to B.
      const kibu::TextMap move{{"i", kibu::Value::integer(1)}, {"b", kibu::Value("XX_O_____")},
                               {"n", kibu::Value(uint64_t{3})}, {"t", kibu::Value(kB)}, {"x", kibu::Value("")}};
      const kibu::GameEnvelope envelope{{"a", kibu::Value("ttt.1")},
                                        {"c", kibu::Value("move")},
                                        {"s", kibu::Value(sid)},
                                        {"p", kibu::encode_string_map(move)},
                                        {"n", kibu::Value(kibu::Binary{base::ByteVec(8, 9)})}};
      // Keeps just the encoded metadata field; the type field is the same for every game, and the
      // dispatch benchmark adds it back itself.
      fields.push_back(kibu::build_game_fields(envelope).at(kibu::kFieldCustomMeta));
    }
  }
};

// Built on the first call and shared by both move benchmarks, which call it before their timed
// loops, so the setup is not measured. Dispatching advances the games in the router, while the
// bare decode reads only the bytes.
ReceivedMoves& received_moves() {
  static ReceivedMoves moves;
  return moves;
}

void BM_ExtractAndDispatchTicTacToeMove(benchmark::State& st) {
  auto& s = received_moves();
  size_t i = 0;
  for (auto _ : st) {
    const auto& bytes = s.fields[i++ % s.fields.size()];
    // Takes the same two numbers as the bare decode below; change them together, or the two times
    // no longer compare.
    auto meta = kibu::decode_value(bytes, 1023, 65'536);
    if (!meta) std::abort();
    kibu::FieldValues fields{{kibu::kFieldCustomType, kibu::Value("kibu.v1")}, {kibu::kFieldCustomMeta, std::move(*meta)}};
    auto extracted = kibu::extract_game_envelope(fields);
    auto* envelope = std::get_if<kibu::GameEnvelope>(&extracted);
    if (!envelope) std::abort();
    auto outcome = s.router.dispatch_incoming(*envelope, kA, kB);
    // A refused move must not be timed as a dispatched one, so a missing outcome or an error in it
    // ends the process.
    if (!outcome || outcome->error) std::abort();
    benchmark::DoNotOptimize(outcome);
  }
}
// Each game takes its move once.
BENCHMARK(BM_ExtractAndDispatchTicTacToeMove)->Iterations(kGames)->Unit(benchmark::kMicrosecond);

void BM_BareDecodeOfTheEnvelope(benchmark::State& st) {
  auto& s = received_moves();
  size_t i = 0;
  for (auto _ : st) {
    auto decoded = base::DecodedValue::parse(s.fields[i++ % s.fields.size()], 1023, 65'536);
    if (!decoded) std::abort();
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_BareDecodeOfTheEnvelope)->Iterations(kGames)->Unit(benchmark::kMicrosecond);

struct StoredSessions {
  corvanta::db::TestDatabase db;
  StoredSessions() {
    // Even i gives "pending" and odd i "active", 500 of each. The metadata is the same in both:
    // one X on the board and B to move.
    for (int i = 0; i < kStoredSessions; ++i) {
      corvanta::db::upsert_app_session(
          db.pool(), {.session_id = "game-" + std::to_string(i),
                      .identity_id = kB,
                      .app_id = "ttt",
                      .contact_hash = kA,
                      .initiator = kA,
                      .status = i % 2 ? "active" : "pending",
                      .metadata = {{"board", "X________"}, {"turn", kB}, {"first_turn", kA}, {"my_marker", "O"},
                                   {"move_count", 1}, {"winner", ""}, {"terminal", ""}, {"draw_offered", false}},
                      .created_at = 1.0,
                      .updated_at = 1.0,
                      .last_action_at = 1.0});
    }
  }
};

StoredSessions& stored_sessions() {
  static StoredSessions stored;
  return stored;
}

void BM_RestoreThousandStoredSessions(benchmark::State& st) {
  auto& s = stored_sessions();
  for (auto _ : st) {
    // A new router for each pass, so a restore starts with no games left from the pass before.
    // Making and destroying it falls within the measured time.
    kibu::GameRouter router;
    router.register_app(std::make_shared<kibu::tictactoe::TicTacToe>());
    const size_t restored = corvanta::runtime::restore_game_sessions(router, s.db.pool(), kB);
    // Pending and active sessions both count towards the 1,000, so a restore that skipped either
    // kind would stop the run.
    if (restored != kStoredSessions) std::abort();
    benchmark::DoNotOptimize(restored);
  }
}
BENCHMARK(BM_RestoreThousandStoredSessions)->Unit(benchmark::kMillisecond);

void BM_BareListAppSessions(benchmark::State& st) {
  auto& s = stored_sessions();
  for (auto _ : st) {
    // Same pool and identity as the restore, so both read the same rows. Freeing the result at the
    // end of each pass is timed too.
    auto rows = corvanta::db::list_app_sessions(s.db.pool(), kB);
    if (rows.size() != kStoredSessions) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BareListAppSessions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
