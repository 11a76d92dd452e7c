#pragma once
// Move lists the chess tests share.

#include <string>
#include <vector>

namespace kibu::chess::testing {

// White mates on f7 with the seventh move.
inline const std::vector<std::string> kScholarsMate{"e2e4", "e7e5", "f1c4", "b8c6", "d1h5", "g8f6", "h5f7"};

// Both knights out and back `cycles` times: the start position again after each cycle, and no
// capture or pawn move.
inline std::vector<std::string> knight_shuffles(int cycles) {
  std::vector<std::string> out;
  for (int i = 0; i < cycles; ++i) out.insert(out.end(), {"g1f3", "g8f6", "f3g1", "f6g8"});
  return out;
}

}  // namespace kibu::chess::testing
