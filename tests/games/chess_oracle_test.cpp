// The chess move generator against an independent engine: stockfish, a child process spoken to
// over UCI, counts the moves below every root move, lists the legal moves and prints FEN and
// position key of every position of a thousand random games.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kibu/apps/chess/board/board.hpp"

namespace chess_oracle_test {
namespace {

using kibu::chess::Board;
using kibu::chess::Move;
using kibu::chess::MoveKind;
using namespace std::chrono_literals;

constexpr const char* kStockfish = "/usr/games/stockfish";
constexpr auto kAnswerLimit = 120s;

// One engine process; its standard output read line by line. Killed when the test ends.
class Engine {
 public:
  Engine() {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(kStockfish, kStockfish, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Engine() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool send(std::string line) {
    line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The read buffer is kept, not put on the stack per line: a large stack array is poisoned and
  // cleared again by AddressSanitizer on every call, which cost more than the engine's answers.
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    while (true) {
      if (auto end = buffer_.find('\n', head_); end != std::string::npos) {
        std::string out = buffer_.substr(head_, end - head_);
        head_ = end + 1;
        return out;
      }
      buffer_.erase(0, head_);
      head_ = 0;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      chunk_.resize(65536);
      const ssize_t n = ::read(out_, chunk_.data(), chunk_.size());
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk_.data(), static_cast<size_t>(n));
    }
  }
  // Every line up to and including the first that starts with `last`.
  std::optional<std::vector<std::string>> until(std::string_view last) {
    std::vector<std::string> lines;
    while (auto l = line()) {
      lines.push_back(*l);
      if (l->starts_with(last)) return lines;
    }
    return std::nullopt;
  }
  bool start(bool chess960) {
    if (pid_ <= 0 || !send("uci") || !until("uciok")) return false;
    if (chess960 && !send("setoption name UCI_Chess960 value true")) return false;
    return send("isready") && until("readyok").has_value();
  }
  struct Divided {
    std::map<std::string, uint64_t> counts;  // under each root move
    uint64_t total = 0;
    std::string fen, key;  // filled when asked for with the count
  };
  // The count under each root move and the total; with `described`, the FEN and key the engine
  // prints for the position first, in the same round trip.
  std::optional<Divided> divide(const std::string& position, int depth, bool described = false) {
    if (!send(position) || (described && !send("d")) || !send("go perft " + std::to_string(depth))) return std::nullopt;
    auto lines = until("Nodes searched:");
    if (!lines) return std::nullopt;
    Divided out;
    bool board_done = !described;
    for (const auto& l : *lines) {
      if (!board_done) {
        if (l.starts_with("Fen: ")) out.fen = l.substr(5);
        if (l.starts_with("Key: ")) out.key = l.substr(5);
        board_done = l.starts_with("Checkers:");
        continue;
      }
      const auto colon = l.find(": ");
      if (colon == std::string::npos || l.starts_with("Nodes") || colon < 4 || colon > 5) continue;
      out.counts[l.substr(0, colon)] = std::stoull(l.substr(colon + 2));
    }
    out.total = std::stoull(lines->back().substr(std::string_view("Nodes searched: ").size()));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  size_t head_ = 0;  // where the unread part of buffer_ starts
  std::vector<char> chunk_;
};

// Standard UCI writes castling as the king's two-square step.
std::string standard_text(const Move& move) {
  if (move.kind != MoveKind::castle) return kibu::chess::move_text(move);
  Move king_step = move;
  king_step.to = static_cast<kibu::chess::Square>(move.to > move.from ? move.from + 2 : move.from - 2);
  return kibu::chess::move_text(king_step);
}

TEST(ChessOracle, PerftDivideMatchesStockfishFourAndFivePliesDeep) {
  Engine engine;
  ASSERT_TRUE(engine.start(true)) << "stockfish did not start";
  const std::vector<std::string> fens{
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
      // Kiwipete: castling, pins, en passant and promotions at once.
      "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
      // En passant that would expose the king on its rank.
      "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
      // Promotions with and without capture, checks from the promoted piece.
      "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
      "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
      // Castling through and out of check.
      "r3k2r/8/8/8/8/8/8/R3K1r1 w KQkq - 0 1",
      "r3k2r/8/8/8/4q3/8/8/R3K2R w KQkq - 0 1",
  };
  for (size_t i = 0; i < fens.size(); ++i) {
    const std::string& fen = fens[i];
    auto board = Board::from_fen(fen);
    ASSERT_TRUE(board) << fen;
    // Under the sanitizers the largest trees (tens of millions of leaves) stop a ply earlier.
    const int deepest = i == 0 || i == 2 || i == 3 ? 5 : 4;
    for (int depth = 1; depth <= deepest; ++depth) {
      auto theirs = engine.divide("position fen " + fen, depth);
      ASSERT_TRUE(theirs) << fen << " depth " << depth;
      std::map<std::string, uint64_t> ours;
      uint64_t total = 0;
      for (const Move& m : board->legal_moves()) {
        Board next = *board;
        next.play(m);
        total += ours[kibu::chess::move_text(m)] = kibu::chess::perft(next, depth - 1);
      }
      EXPECT_EQ(ours, theirs->counts) << fen << " depth " << depth;
      EXPECT_EQ(total, theirs->total) << fen << " depth " << depth;
    }
  }
}

TEST(ChessOracle, ThousandRandomGamesAgreeOnMovesFenAndRepetitionKeys) {
  Engine engine;
  ASSERT_TRUE(engine.start(false)) << "stockfish did not start";
  std::mt19937_64 random(20261217);
  std::map<std::pair<uint64_t, int64_t>, std::string> key_of_hash;
  std::map<std::string, std::pair<uint64_t, int64_t>> hash_of_key;
  size_t positions = 0;
  size_t pinned = 0;
  for (int game = 0; game < 1000; ++game) {
    Board board = Board::start();
    std::string position = "position startpos";
    for (int ply = 0; ply <= 200; ++ply) {
      // The engine's FEN, key and moves of the position, in one round trip.
      auto theirs = engine.divide(position, 1, true);
      ASSERT_TRUE(theirs) << position;
      const std::string& fen = theirs->fen;
      const std::string& key = theirs->key;
      ASSERT_EQ(board.fen(), fen) << "game " << game << " ply " << ply;
      const auto moves = board.legal_moves();
      // Stockfish keys an en-passant square that a pin makes useless; the rule of repetition,
      // and this hash, do not: such positions are counted, not compared.
      std::istringstream fields(fen);
      std::string placement, side, castling, en_passant;
      fields >> placement >> side >> castling >> en_passant;
      const bool pinned_en_passant =
          en_passant != "-" &&
          std::none_of(moves.begin(), moves.end(), [](const Move& m) { return m.kind == MoveKind::en_passant; });
      if (pinned_en_passant) {
        ++pinned;
      } else {
        // Stockfish's printed key also folds in the halfmove clock from 14 on, in steps of 8.
        const int64_t clock = board.halfmove_clock();
        const std::pair<uint64_t, int64_t> hash{board.hash(), clock < 14 ? -1 : (clock - 14) / 8};
        auto k = key_of_hash.emplace(hash, key).first;
        auto h = hash_of_key.emplace(key, hash).first;
        ASSERT_EQ(k->second, key) << "one hash for two stockfish keys at " << fen;
        ASSERT_EQ(h->second, hash) << "two hashes for one stockfish key at " << fen;
      }
      ++positions;

      std::set<std::string> expected;
      for (const auto& [text, _] : theirs->counts) expected.insert(text);
      std::set<std::string> ours;
      for (const Move& m : moves) ours.insert(standard_text(m));
      ASSERT_EQ(ours, expected) << fen;
      if (moves.size == 0) break;
      const Move& chosen = moves.moves[random() % moves.size];
      board.play(chosen);
      position = "position fen " + fen + " moves " + standard_text(chosen);
    }
  }
  EXPECT_GT(positions, 100'000u);
  EXPECT_LT(pinned, positions / 1000);
  std::printf("positions %zu, with a pinned en-passant pawn %zu, distinct %zu\n", positions, pinned, key_of_hash.size());
}

}  // namespace
}  // namespace chess_oracle_test
