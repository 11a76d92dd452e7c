#pragma once
// Damage to valid inputs for decoder tests: bit flips, overwritten bytes, truncation, random
// tails and splices with another valid input, from a seeded generator so a failure repeats.
//
//   base::Mutator mutator(0x5eed, {request, proof, token});
//   for (int i = 0; i < 3000; ++i) (void)parse_link_request_data(mutator.next());

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace base {

class Mutator {
 public:
  Mutator(uint64_t seed, std::vector<ByteVec> corpus) : rng_(seed), corpus_(std::move(corpus)) {}

  // A corpus entry damaged `rounds` times (at least once).
  ByteVec next(int rounds = 1) { return mutate(corpus_[below(corpus_.size())], rounds); }

  // `bytes` damaged `rounds` times.
  ByteVec mutate(ByteVec bytes, int rounds = 1) {
    for (int i = 0; i < std::max(rounds, 1); ++i) damage(bytes);
    return bytes;
  }

  // The generator, for tests that draw more than bytes.
  std::mt19937_64& rng() { return rng_; }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

 private:
  void damage(ByteVec& bytes) {
    switch (rng_() % 5) {
      case 0:
        if (!bytes.empty()) bytes[below(bytes.size())] ^= static_cast<uint8_t>(1u << (rng_() % 8));
        break;
      case 1:
        if (!bytes.empty()) bytes[below(bytes.size())] = static_cast<uint8_t>(rng_());
        break;
      case 2:
        bytes.resize(below(bytes.size() + 1));
        break;
      case 3:
        for (size_t n = 1 + below(48); n > 0; --n) bytes.push_back(static_cast<uint8_t>(rng_()));
        break;
      default: {
        const ByteVec& other = corpus_.empty() ? bytes : corpus_[below(corpus_.size())];
        const ByteVec tail(other.begin() + static_cast<long>(below(other.size() + 1)), other.end());
        bytes.resize(below(bytes.size() + 1));
        append(bytes, tail);
      }
    }
  }

  std::mt19937_64 rng_;
  std::vector<ByteVec> corpus_;
};

}  // namespace base
