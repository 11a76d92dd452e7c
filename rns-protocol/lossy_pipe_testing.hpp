#pragma once
// A one-way in-memory pipe for the channel and resource tests: it loses a seeded fraction of
// what is sent and reorders neighbours, so that a transfer meets loss and disorder repeatably.
//
//   LossyPipe<base::ByteVec> pipe(/*seed=*/7, /*loss=*/0.10, /*reorder=*/0.20);
//   pipe.send(packet);
//   for (auto& p : pipe.drain()) receiver.take(p);

#include <cstdint>
#include <deque>
#include <random>
#include <utility>
#include <vector>

namespace rns::protocol {

template <typename T>
class LossyPipe {
 public:
  LossyPipe(uint64_t seed, double loss, double reorder) : rng_(seed), loss_(loss), reorder_(reorder) {}

  // Drops the item with the loss probability; otherwise it may swap places with the item
  // sent before it, when that one is still in the pipe.
  void send(T item) {
    ++sent_;
    if (chance(loss_)) {
      ++dropped_;
      return;
    }
    in_flight_.push_back(std::move(item));
    if (in_flight_.size() >= 2 && chance(reorder_)) {
      std::swap(in_flight_[in_flight_.size() - 1], in_flight_[in_flight_.size() - 2]);
      ++reordered_;
    }
  }

  // Everything in the pipe, in the order it arrives.
  std::vector<T> drain() {
    std::vector<T> out(std::make_move_iterator(in_flight_.begin()), std::make_move_iterator(in_flight_.end()));
    in_flight_.clear();
    return out;
  }

  bool empty() const { return in_flight_.empty(); }
  uint64_t sent() const { return sent_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t reordered() const { return reordered_; }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }

  std::mt19937_64 rng_;
  double loss_;
  double reorder_;
  std::deque<T> in_flight_;
  uint64_t sent_ = 0;
  uint64_t dropped_ = 0;
  uint64_t reordered_ = 0;
};

}  // namespace rns::protocol
