// The chess move generator's speed against stockfish's own perft, and the cost of a received
// move late in a game against one bare replay of that game.
//
//   ./bench/chess_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "kibu/apps/chess/board/board.hpp"
#include "kibu/apps/chess/chess.hpp"
#include "kibu/apps/chess/rules.hpp"
#include "kibu/apps/chess/state.hpp"

namespace {

using kibu::chess::Board;

void BM_PerftStartDepth6(benchmark::State& state) {
  uint64_t nodes = 0;
  for (auto _ : state) {
    nodes = kibu::chess::perft(Board::start(), 6);
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  // kIsRate divides by the time of all iterations together, so the count of one perft is
  // multiplied by their number, 3 here.
  state.counters["nodes_per_second"] =
      benchmark::Counter(static_cast<double>(nodes) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PerftStartDepth6)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Stockfish's perft 6 from the start, as a child process, timed from outside (start-up included).
void BM_StockfishPerftStartDepth6(benchmark::State& state) {
  for (auto _ : state) {
    // The doubled backslashes leave the \n for the shell's printf to turn into line ends. The quit
    // makes the engine exit, which ends the read loop below.
    FILE* engine = ::popen("printf 'go perft 6\\nquit\\n' | /usr/games/stockfish", "r");
    if (!engine) {
      state.SkipWithError("stockfish did not start");
      return;
    }
    char line[256];
    uint64_t nodes = 0;
    while (std::fgets(line, sizeof line, engine)) {
      // A line that does not match leaves nodes as it was, so the loop can read all output to the
      // end and keep the total.
      std::sscanf(line, "Nodes searched: %lu", &nodes);
    }
    ::pclose(engine);
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["nodes_per_second"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
  }
}
// Real time matters here: the search runs in a child process, whose CPU time is not counted as
// this one's.
BENCHMARK(BM_StockfishPerftStartDepth6)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A legal game of `plies` moves that has not ended, from a fixed seed.
std::vector<std::string> long_game(size_t plies) {
  for (uint64_t seed = 1;; ++seed) {
    std::mt19937_64 random(seed);
    Board board = Board::start();
    std::vector<std::string> moves;
    while (moves.size() < plies + 1) {
      const auto legal = board.legal_moves();
      if (legal.size == 0 || !kibu::chess::terminal_status(board, legal).first.empty()) break;
      // A plain modulo on the engine's output, which the C++ standard fixes per seed; a standard
      // distribution could pick other moves on another library.
      const auto& m = legal.moves[random() % legal.size];
      moves.push_back(kibu::chess::move_text(m));
      board.play(m);
    }
    // The loop tests a position only before moving from it, so the one after the last move needs
    // its own check.
    if (moves.size() == plies + 1 && kibu::chess::terminal_status(board).first.empty()) return moves;
  }
}

constexpr size_t kPlies = 300;
const std::string kMe = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kPeer = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

void BM_ReplayThenGenerate300(benchmark::State& state) {
  auto moves = long_game(kPlies);
  // Leaves the same 300 moves that the incoming-move benchmark starts from.
  moves.pop_back();
  for (auto _ : state) {
    auto board = kibu::chess::replay_moves(moves);
    auto legal = board->legal_moves();
    benchmark::DoNotOptimize(legal);
  }
}
BENCHMARK(BM_ReplayThenGenerate300)->Unit(benchmark::kMicrosecond);

void BM_IncomingMoveAtPly300(benchmark::State& state) {
  auto moves = long_game(kPlies);
  // Copied before pop_back, which destroys the string that back() refers to.
  const std::string next = moves.back();
  moves.pop_back();
  auto clock = std::make_shared<base::ManualClock>();
  kibu::chess::Chess app(clock);
  kibu::GameSession session = kibu::new_session("bench", clock->now_timestamp());
  session.identity_id = kMe;
  session.contact_hash = kPeer;
  session.initiator = kMe;
  session.status = "active";
  session.metadata = kibu::chess::initial_chess_state();
  session.metadata["first_turn"] = kPeer;  // the peer plays White and moves at even plies
  // moves, move_count and turn have to describe one position: after 300 moves, an even number, the
  // player in first_turn is to move again. An odd kPlies would need the other player here.
  session.metadata["moves"] = moves;
  session.metadata["move_count"] = moves.size();
  session.metadata["turn"] = kPeer;
  const kibu::TextMap payload{{"m", kibu::Value(next)}, {"n", kibu::Value(uint64_t{kPlies})}, {"x", kibu::Value("")}};
  for (auto _ : state) {
    // Restored in every round, within the timed part, so that the same move is again the next one
    // after 300.
    app.restore_session("bench", kMe, session);
    auto out = app.handle_incoming("bench", "move", payload, kPeer, kMe);
    if (out.error) {
      state.SkipWithError("the move was refused");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_IncomingMoveAtPly300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
