/*
 * Holds a chess position as bitboards and generates, plays, reads, writes and hashes it. Squares
 * run from 0 (a1) to 63 (h8) as rank * 8 + file. The placement is kept three ways, as a bitboard
 * per piece, an occupancy per colour and a mailbox per square, and put and remove change them
 * together. Legal moves come from pseudo-legal ones, each played on a copy of the board and
 * dropped if the mover's king is then attacked. The attack, castling and hash tables are built at
 * compile time.
 */
#include "kibu/apps/chess/board/board.hpp"

#include <bit>
#include <charconv>
#include <sstream>

namespace kibu::chess {
namespace {

using Tables64 = std::array<uint64_t, 64>;

// The square must lie in 0 to 63, as a wider shift is undefined; callers test the board's edge
// first.
constexpr uint64_t bit(int square) { return uint64_t{1} << square; }

// Steps by file and rank rather than by square number, so a step over the edge is dropped and
// cannot wrap to the other side. A knight on a1 (0) keeps c2 (10) and b3 (17).
constexpr uint64_t step_targets(int square, const std::array<std::array<int, 2>, 8>& steps, size_t count) {
  uint64_t out = 0;
  for (size_t i = 0; i < count; ++i) {
    const int f = file_of(square) + steps[i][0];
    const int r = rank_of(square) + steps[i][1];
    if (f >= 0 && f < 8 && r >= 0 && r < 8) out |= bit(r * 8 + f);
  }
  return out;
}

// The count matters for pawns, whose lists fill two of the eight entries: the rest are {0, 0} and
// would add the square itself as a target.
constexpr Tables64 make_step_table(const std::array<std::array<int, 2>, 8>& steps, size_t count) {
  Tables64 t{};
  for (int s = 0; s < 64; ++s) t[s] = step_targets(s, steps, count);
  return t;
}

constexpr std::array<std::array<int, 2>, 8> kKnightSteps{
    {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}}};
constexpr std::array<std::array<int, 2>, 8> kKingSteps{
    {{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}}};
constexpr std::array<std::array<int, 2>, 8> kWhitePawnSteps{{{-1, 1}, {1, 1}}};
constexpr std::array<std::array<int, 2>, 8> kBlackPawnSteps{{{-1, -1}, {1, -1}}};

constexpr Tables64 kKnight = make_step_table(kKnightSteps, 8);
constexpr Tables64 kKing = make_step_table(kKingSteps, 8);
// Indexed by colour first, white then black, in the order of the Color values.
constexpr std::array<Tables64, 2> kPawnAttacks{make_step_table(kWhitePawnSteps, 2),
                                               make_step_table(kBlackPawnSteps, 2)};

// Rays by direction; the first four grow towards higher squares, the last four towards lower.
constexpr std::array<std::array<int, 2>, 8> kRaySteps{
    {{0, 1}, {1, 1}, {1, 0}, {-1, 1}, {0, -1}, {-1, -1}, {-1, 0}, {1, -1}}};

// A ray leaves out its own square and runs to the edge as if the board were empty; ray_attacks
// cuts it at the first piece.
constexpr std::array<Tables64, 8> make_rays() {
  std::array<Tables64, 8> rays{};
  for (int d = 0; d < 8; ++d) {
    for (int s = 0; s < 64; ++s) {
      uint64_t ray = 0;
      int f = file_of(s) + kRaySteps[d][0];
      int r = rank_of(s) + kRaySteps[d][1];
      while (f >= 0 && f < 8 && r >= 0 && r < 8) {
        ray |= bit(r * 8 + f);
        f += kRaySteps[d][0];
        r += kRaySteps[d][1];
      }
      rays[d][s] = ray;
    }
  }
  return rays;
}
constexpr std::array<Tables64, 8> kRays = make_rays();

// The nearest blocker is the lowest set bit on a rising ray and the highest on a falling one. Its
// own ray in the same direction is the part hidden behind it, and the XOR removes that. From a1
// north with a piece on a4 (24), the ray 8 to 56 loses 32 to 56 and leaves 8, 16 and 24. The
// blocker stays in whatever its colour, so move generation masks out own pieces.
uint64_t ray_attacks(int direction, int square, uint64_t occupied) {
  const uint64_t ray = kRays[direction][square];
  const uint64_t blockers = ray & occupied;
  // With no blocker the bit scan would give an index outside the table.
  if (!blockers) return ray;
  const int first = direction < 4 ? std::countr_zero(blockers) : 63 - std::countl_zero(blockers);
  return ray ^ kRays[direction][first];
}

// Even directions in kRaySteps are the straight ones and odd ones the diagonals, so the order of
// that list must not change alone.
uint64_t rook_attacks(int square, uint64_t occupied) {
  return ray_attacks(0, square, occupied) | ray_attacks(2, square, occupied) | ray_attacks(4, square, occupied) |
         ray_attacks(6, square, occupied);
}

uint64_t bishop_attacks(int square, uint64_t occupied) {
  return ray_attacks(1, square, occupied) | ray_attacks(3, square, occupied) | ray_attacks(5, square, occupied) |
         ray_attacks(7, square, occupied);
}

// Castling rights kept when a piece leaves or lands on a square.
constexpr std::array<uint8_t, 64> make_castle_masks() {
  std::array<uint8_t, 64> m{};
  for (auto& v : m) v = 15;
  // The bits are 1 and 2 for white's short and long side, 4 and 8 for black's. A king's square
  // clears both of its side's rights, a corner just one. Landing squares count as well, because a
  // captured rook ends the right: h1 takes h8 keeps 15 & 14 & 11 = 10, the two long sides.
  m[4] = 15 & ~3;
  m[7] = 15 & ~1;
  m[0] = 15 & ~2;
  m[60] = 15 & ~12;
  m[63] = 15 & ~4;
  m[56] = 15 & ~8;
  return m;
}
constexpr std::array<uint8_t, 64> kCastleMask = make_castle_masks();

// Fixed keys, the same in every process, so that two programs hash alike.
struct ZobristKeys {
  std::array<std::array<uint64_t, 64>, 12> piece{};
  std::array<uint64_t, 4> castling{};
  std::array<uint64_t, 8> en_passant_file{};
  uint64_t black_to_move = 0;
};

// Every key comes from one running sequence, so the order of the loops is part of the result. A
// key added in the middle would change those after it and the hashes built on them.
constexpr ZobristKeys make_zobrist() {
  ZobristKeys keys;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  for (auto& piece : keys.piece) {
    for (auto& k : piece) k = next();
  }
  for (auto& k : keys.castling) k = next();
  for (auto& k : keys.en_passant_file) k = next();
  keys.black_to_move = next();
  return keys;
}
constexpr ZobristKeys kZobrist = make_zobrist();

// A letter's position is colour * 6 + piece, the same index that bb_ and mailbox_ use. For example
// 'n' at 7 is colour 1, piece 1: the black knight.
constexpr std::array<char, 12> kFenLetters{'P', 'N', 'B', 'R', 'Q', 'K', 'p', 'n', 'b', 'r', 'q', 'k'};
constexpr std::array<Piece, 4> kPromotions{Piece::queen, Piece::rook, Piece::bishop, Piece::knight};

// Both last ranks can be tested without asking the colour, since a pawn moves one way. Reaching
// one gives four moves, one per promotion piece, for captures as well as pushes.
void push_pawn_move(MoveList& out, int from, int to, MoveKind kind) {
  if (rank_of(to) == 0 || rank_of(to) == 7) {
    for (Piece p : kPromotions) out.push(Move{static_cast<Square>(from), static_cast<Square>(to), p, kind});
  } else {
    out.push(Move{static_cast<Square>(from), static_cast<Square>(to), Piece::none, kind});
  }
}

void push_targets(MoveList& out, int from, uint64_t targets) {
  while (targets) {
    const int to = std::countr_zero(targets);
    // Clears the lowest set bit, the one just read, so the loop runs once per target.
    targets &= targets - 1;
    out.push(Move{static_cast<Square>(from), static_cast<Square>(to), Piece::none, MoveKind::normal});
  }
}

}  // namespace

Board Board::start() {
  Board b;
  constexpr std::array<Piece, 8> back{Piece::rook,  Piece::knight, Piece::bishop, Piece::queen,
                                      Piece::king,  Piece::bishop, Piece::knight, Piece::rook};
  for (int f = 0; f < 8; ++f) {
    b.put(f, Color::white, back[f]);
    b.put(8 + f, Color::white, Piece::pawn);
    b.put(48 + f, Color::black, Piece::pawn);
    b.put(56 + f, Color::black, back[f]);
  }
  b.castling_ = 15;
  return b;
}

// Requires the first four fields and gives nullopt on a malformed one. It reads the notation and
// does not judge the position: a board without a king is accepted, and king_square then answers
// -1.
std::optional<Board> Board::from_fen(std::string_view fen) {
  std::istringstream in{std::string(fen)};
  // Extracting at the end of the text leaves a string untouched, so these counters stand when a
  // FEN stops after four fields.
  std::string placement, side, castling, ep, halfmove = "0", fullmove = "1";
  if (!(in >> placement >> side >> castling >> ep)) return std::nullopt;
  in >> halfmove >> fullmove;
  Board b;
  int r = 7, f = 0;
  for (char c : placement) {
    if (c == '/') {
      // A rank must be filled before the slash, and a slash after the lowest rank would step off
      // the board.
      if (f != 8 || r == 0) return std::nullopt;
      --r;
      f = 0;
    } else if (c >= '1' && c <= '8') {
      // A digit may overshoot, as 5 files plus '4' gives 9; the check at the end of the loop body
      // catches it.
      f += c - '0';
    } else {
      size_t i = 0;
      while (i < kFenLetters.size() && kFenLetters[i] != c) ++i;
      // Testing the file before the put keeps a ninth piece from landing on the next rank.
      if (i == kFenLetters.size() || f > 7) return std::nullopt;
      b.put(r * 8 + f, static_cast<Color>(i / 6), static_cast<Piece>(i % 6));
      ++f;
    }
    if (f > 8) return std::nullopt;
  }
  if (r != 0 || f != 8) return std::nullopt;
  if (side != "w" && side != "b") return std::nullopt;
  b.side_ = side == "w" ? Color::white : Color::black;
  for (char c : castling) {
    if (c == 'K') b.castling_ |= 1;
    if (c == 'Q') b.castling_ |= 2;
    if (c == 'k') b.castling_ |= 4;
    if (c == 'q') b.castling_ |= 8;
  }
  if (ep != "-") {
    if (ep.size() != 2 || ep[0] < 'a' || ep[0] > 'h' || (ep[1] != '3' && ep[1] != '6')) return std::nullopt;
    // Turns the two characters into a square: "e3" gives 2 * 8 + 4 = 20.
    b.en_passant_ = static_cast<int8_t>((ep[1] - '1') * 8 + (ep[0] - 'a'));
  }
  auto number = [](const std::string& text, uint32_t& out) {
    // For an unsigned type from_chars takes no minus sign, and it reports overflow, so "-1" or a
    // number too large for uint32_t rejects the FEN.
    return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
  };
  if (!number(halfmove, b.halfmove_) || !number(fullmove, b.fullmove_)) return std::nullopt;
  return b;
}

// Expects an empty square. Over another piece it would replace the mailbox entry but leave the old
// bits in bb_ and occ_, which is why play removes a captured piece first.
void Board::put(int square, Color color, Piece piece) {
  const size_t i = index(color, piece);
  bb_[i] |= bit(square);
  occ_[static_cast<size_t>(color)] |= bit(square);
  mailbox_[square] = static_cast<int8_t>(i);
}

void Board::remove(int square) {
  const int8_t i = mailbox_[square];
  if (i < 0) return;
  bb_[i] &= ~bit(square);
  occ_[i / 6] &= ~bit(square);
  mailbox_[square] = -1;
}

int Board::king_square(Color color) const {
  const uint64_t king = pieces(color, Piece::king);
  return king ? std::countr_zero(king) : -1;
}

// Looks outwards from the square with each piece's own pattern and asks whether such a piece
// stands there. Pawns attack one way, so the pattern is the defender's: for e4 (28) attacked by
// black, white's pattern gives d5 (35) and f5 (37), where black's pawns would stand. Pinned
// attackers count too.
bool Board::attacked(int square, Color by) const {
  const uint64_t occ = occupied();
  const Color defender = opposite(by);
  if (kPawnAttacks[static_cast<size_t>(defender)][square] & pieces(by, Piece::pawn)) return true;
  if (kKnight[square] & pieces(by, Piece::knight)) return true;
  if (kKing[square] & pieces(by, Piece::king)) return true;
  const uint64_t queens = pieces(by, Piece::queen);
  if (bishop_attacks(square, occ) & (pieces(by, Piece::bishop) | queens)) return true;
  return (rook_attacks(square, occ) & (pieces(by, Piece::rook) | queens)) != 0;
}

bool Board::in_check() const {
  const int king = king_square(side_);
  return king >= 0 && attacked(king, opposite(side_));
}

// Adds moves that follow the pieces' movement but may leave the own king attacked; legal_moves
// filters those out.
void Board::pseudo_moves(MoveList& out) const {
  const Color us = side_;
  const Color them = opposite(us);
  const uint64_t own = occ_[static_cast<size_t>(us)];
  const uint64_t enemy = occ_[static_cast<size_t>(them)];
  const uint64_t occ = own | enemy;
  const int forward = us == Color::white ? 8 : -8;
  const int start_rank = us == Color::white ? 1 : 6;

  for (uint64_t pawns = pieces(us, Piece::pawn); pawns; pawns &= pawns - 1) {
    const int from = std::countr_zero(pawns);
    const int one = from + forward;
    if (!(occ & bit(one))) {
      push_pawn_move(out, from, one, MoveKind::normal);
      const int two = one + forward;
      // The rank is tested first for a reason: a white pawn on a7 (48) has one = 56 and two = 64,
      // which bit() cannot take. The enclosing test has already shown that the square passed over
      // is free.
      if (rank_of(from) == start_rank && !(occ & bit(two))) {
        out.push(Move{static_cast<Square>(from), static_cast<Square>(two), Piece::none, MoveKind::double_push});
      }
    }
    const uint64_t attacks = kPawnAttacks[static_cast<size_t>(us)][from];
    for (uint64_t caps = attacks & enemy; caps; caps &= caps - 1) {
      push_pawn_move(out, from, std::countr_zero(caps), MoveKind::normal);
    }
    // The target square is empty and so not among the captures above. The separate kind tells play
    // to remove a pawn that is not on the landing square.
    if (en_passant_ >= 0 && (attacks & bit(en_passant_))) {
      out.push(Move{static_cast<Square>(from), static_cast<Square>(en_passant_), Piece::none, MoveKind::en_passant});
    }
  }
  for (uint64_t n = pieces(us, Piece::knight); n; n &= n - 1) {
    const int from = std::countr_zero(n);
    push_targets(out, from, kKnight[from] & ~own);
  }
  const uint64_t queens = pieces(us, Piece::queen);
  for (uint64_t b = pieces(us, Piece::bishop) | queens; b; b &= b - 1) {
    const int from = std::countr_zero(b);
    push_targets(out, from, bishop_attacks(from, occ) & ~own);
  }
  for (uint64_t r = pieces(us, Piece::rook) | queens; r; r &= r - 1) {
    const int from = std::countr_zero(r);
    push_targets(out, from, rook_attacks(from, occ) & ~own);
  }
  const int king = king_square(us);
  if (king < 0) return;
  push_targets(out, king, kKing[king] & ~own);

  // Castling, written as the king onto its rook; the king's landing square is checked by the
  // caller like any other move, the squares it starts on and crosses here.
  const int home = us == Color::white ? 4 : 60;
  const uint8_t short_right = us == Color::white ? 1 : 4;
  const uint8_t long_right = us == Color::white ? 2 : 8;
  // A king in check may not castle, so one attack test on the home square rules out both sides.
  if (king != home || !(castling_ & (short_right | long_right)) || attacked(home, them)) return;
  // A FEN can state a right without the rook to match, so the rook's presence is tested as well as
  // the right.
  const uint64_t own_rooks = pieces(us, Piece::rook);
  if ((castling_ & short_right) && (own_rooks & bit(home + 3)) && !(occ & (bit(home + 1) | bit(home + 2))) &&
      !attacked(home + 1, them)) {
    out.push(Move{static_cast<Square>(home), static_cast<Square>(home + 3), Piece::none, MoveKind::castle});
  }
  // Three squares must be empty for the rook's path, but the one next to the rook may be attacked,
  // because the king does not cross it.
  if ((castling_ & long_right) && (own_rooks & bit(home - 4)) &&
      !(occ & (bit(home - 1) | bit(home - 2) | bit(home - 3))) && !attacked(home - 1, them)) {
    out.push(Move{static_cast<Square>(home), static_cast<Square>(home - 4), Piece::none, MoveKind::castle});
  }
}

// Plays on a copy and leaves this board as it was. The copy's turn has passed to the other side,
// so the king looked up is that of this board's side_. A side without a king counts as safe.
bool Board::leaves_king_safe(const Move& move) const {
  Board after = *this;
  after.play(move);
  const int king = after.king_square(side_);
  return king < 0 || !after.attacked(king, opposite(side_));
}

MoveList Board::legal_moves() const {
  MoveList pseudo;
  pseudo_moves(pseudo);
  MoveList out;
  for (const Move& m : pseudo) {
    if (leaves_king_safe(m)) out.push(m);
  }
  return out;
}

// Changes the board without testing legality, so callers must pass a move that was generated or
// otherwise vetted.
void Board::play(const Move& move) {
  const Color us = side_;
  const int8_t moving = mailbox_[move.from];
  // Counted up first, then set back to 0 below by a capture or a pawn move.
  ++halfmove_;
  en_passant_ = -1;
  if (move.kind == MoveKind::castle) {
    // The move names the rook's square as its target, so the landing squares are worked out here:
    // 4 to 7 puts the king on 6 and the rook on 5, and 4 to 0 puts them on 2 and 3. The ordinary
    // branch would treat the rook as captured.
    const bool short_side = move.to > move.from;
    const int king_to = short_side ? move.from + 2 : move.from - 2;
    const int rook_to = short_side ? move.from + 1 : move.from - 1;
    remove(move.from);
    remove(move.to);
    put(king_to, us, Piece::king);
    put(rook_to, us, Piece::rook);
  } else {
    if (mailbox_[move.to] >= 0) {
      remove(move.to);
      halfmove_ = 0;
    }
    // The taken pawn stands one rank behind the landing square: white's e5 (36) takes d6 (43) and
    // removes d5 (35).
    if (move.kind == MoveKind::en_passant) remove(us == Color::white ? move.to - 8 : move.to + 8);
    remove(move.from);
    const Piece piece = moving >= 0 ? static_cast<Piece>(moving % 6) : Piece::pawn;
    put(move.to, us, move.promotion != Piece::none ? move.promotion : piece);
    // Tests the piece that left, not the one put down, so a promotion also resets the counter.
    if (piece == Piece::pawn) {
      halfmove_ = 0;
      // The square passed over is the midpoint: 12 to 28 gives 20. It is set whether or not an
      // enemy pawn can use it; fen and legal_en_passant narrow it down.
      if (move.kind == MoveKind::double_push) en_passant_ = static_cast<int8_t>((move.from + move.to) / 2);
    }
  }
  castling_ &= kCastleMask[move.from] & kCastleMask[move.to];
  if (us == Color::black) ++fullmove_;
  side_ = opposite(us);
}

// Works out the move's kind from the board and plays it without testing legality. False, with the
// board unchanged, means that the start square is empty or holds the other side's piece, both
// squares are the same, or the target holds an own piece and the move is not castling.
bool Board::play_unchecked(const MoveText& text) {
  const int8_t moving = mailbox_[text.from];
  if (moving < 0 || moving / 6 != static_cast<int>(side_) || text.from == text.to) return false;
  const Piece piece = static_cast<Piece>(moving % 6);
  const int8_t target = mailbox_[text.to];
  Move move{text.from, text.to, text.promotion, MoveKind::normal};
  if (target >= 0 && target / 6 == static_cast<int>(side_)) {
    // Castling is recognised as the king going onto its own rook in a corner of the same rank. The
    // rights, the squares between and attacks are not looked at.
    const bool castle = piece == Piece::king && target % 6 == static_cast<int>(Piece::rook) &&
                        rank_of(text.from) == rank_of(text.to) && (text.from == 4 || text.from == 60) &&
                        (file_of(text.to) == 0 || file_of(text.to) == 7);
    if (!castle) return false;
    move.kind = MoveKind::castle;
  } else if (piece == Piece::pawn) {
    const int distance = text.to > text.from ? text.to - text.from : text.from - text.to;
    if (distance == 16) move.kind = MoveKind::double_push;
    // A pawn that changes file onto an empty square can only be taking en passant; en_passant_
    // itself is not consulted.
    if (target < 0 && file_of(text.from) != file_of(text.to)) move.kind = MoveKind::en_passant;
  }
  play(move);
  return true;
}

// Gives the target square if at least one capture there is legal, else -1. Seen from the target,
// the opponent's pawn pattern points back at the squares a capturer would stand on. Each capturer
// is tried in turn, as one may be pinned while the other is free.
int Board::legal_en_passant() const {
  if (en_passant_ < 0) return -1;
  const Color them = opposite(side_);
  uint64_t capturers = kPawnAttacks[static_cast<size_t>(them)][en_passant_] & pieces(side_, Piece::pawn);
  for (; capturers; capturers &= capturers - 1) {
    const Move m{static_cast<Square>(std::countr_zero(capturers)), static_cast<Square>(en_passant_), Piece::none,
                 MoveKind::en_passant};
    if (leaves_king_safe(m)) return en_passant_;
  }
  return -1;
}

std::string Board::fen() const {
  std::string out;
  for (int r = 7; r >= 0; --r) {
    // Counts the run of empty squares, written as one digit before the next piece or at the end of
    // the rank.
    int empty = 0;
    for (int f = 0; f < 8; ++f) {
      const int8_t i = mailbox_[r * 8 + f];
      if (i < 0) {
        ++empty;
        continue;
      }
      if (empty) out.push_back(static_cast<char>('0' + empty));
      empty = 0;
      out.push_back(kFenLetters[i]);
    }
    if (empty) out.push_back(static_cast<char>('0' + empty));
    if (r) out.push_back('/');
  }
  out += side_ == Color::white ? " w " : " b ";
  if (!castling_) out.push_back('-');
  if (castling_ & 1) out.push_back('K');
  if (castling_ & 2) out.push_back('Q');
  if (castling_ & 4) out.push_back('k');
  if (castling_ & 8) out.push_back('q');
  // Written as the common engines write it: whenever a pawn stands ready to take, pinned or not.
  const bool ep = en_passant_ >= 0 &&
                  (kPawnAttacks[static_cast<size_t>(opposite(side_))][en_passant_] & pieces(side_, Piece::pawn));
  out += ' ' + (ep ? square_name(en_passant_) : std::string("-"));
  out += ' ' + std::to_string(halfmove_) + ' ' + std::to_string(fullmove_);
  return out;
}

// Computed afresh from the whole position on each call. The move counters are left out, so the
// same position reached at different times hashes alike.
uint64_t Board::hash() const {
  uint64_t h = 0;
  for (size_t i = 0; i < bb_.size(); ++i) {
    for (uint64_t b = bb_[i]; b; b &= b - 1) h ^= kZobrist.piece[i][std::countr_zero(b)];
  }
  for (int right = 0; right < 4; ++right) {
    if (castling_ & (1 << right)) h ^= kZobrist.castling[right];
  }
  // Stricter than fen: a target whose capturers are all pinned appears in the FEN but adds no key
  // here, since no different move is possible.
  if (const int ep = legal_en_passant(); ep >= 0) h ^= kZobrist.en_passant_file[file_of(ep)];
  if (side_ == Color::black) h ^= kZobrist.black_to_move;
  return h;
}

// Counts the move sequences of the given length, a standard check on a move generator: the start
// position gives 20 at depth 1 and 400 at depth 2.
uint64_t perft(const Board& board, int depth) {
  if (depth <= 0) return 1;
  const MoveList moves = board.legal_moves();
  // At the last level each legal move is one leaf, so the list's size serves without playing them.
  if (depth == 1) return moves.size;
  uint64_t nodes = 0;
  for (const Move& m : moves) {
    // A fresh copy for each move takes the place of undoing it, which play offers no way to do.
    Board next = board;
    next.play(m);
    nodes += perft(next, depth - 1);
  }
  return nodes;
}

}  // namespace kibu::chess
