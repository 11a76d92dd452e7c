#include "rns-transport/announce_queue.hpp"

#include <utility>

namespace rns::transport {

void AnnounceQueue::push_back(QueuedAnnounce announce) {
  const uint64_t seq = first_seq_ + slots_.size();
  by_hops_[announce.hops].push_back(seq);
  slots_.push_back(Slot{std::move(announce), true});
  ++live_;
}

void AnnounceQueue::clear() {
  slots_.clear();
  by_hops_.clear();
  first_seq_ = 0;
  live_ = 0;
}

// The front slot is live and the oldest of all, so it is also the front of its bucket.
void AnnounceQueue::pop_front() {
  auto bucket = by_hops_.find(slots_.front().announce.hops);
  bucket->second.pop_front();
  if (bucket->second.empty()) by_hops_.erase(bucket);
  slots_.pop_front();
  ++first_seq_;
  --live_;
  drop_dead_ends();
}

// Keeps a live slot at both ends, so that front() and back() are entries.
void AnnounceQueue::drop_dead_ends() {
  while (!slots_.empty() && !slots_.front().live) {
    slots_.pop_front();
    ++first_seq_;
  }
  while (!slots_.empty() && !slots_.back().live) slots_.pop_back();
}

void AnnounceQueue::drop_aged(double t, double max_age) {
  while (!slots_.empty() && t - slots_.front().announce.queued_at >= max_age) pop_front();
}

void AnnounceQueue::cap(size_t max_size) {
  while (live_ > max_size) pop_front();
}

std::optional<QueuedAnnounce> AnnounceQueue::take_next() {
  if (by_hops_.empty()) return std::nullopt;
  auto bucket = by_hops_.begin();
  const uint64_t seq = bucket->second.front();
  bucket->second.pop_front();
  if (bucket->second.empty()) by_hops_.erase(bucket);
  Slot& chosen = slot(seq);
  QueuedAnnounce announce = std::move(chosen.announce);
  chosen.announce.packet = base::Bytes();
  chosen.live = false;
  --live_;
  drop_dead_ends();
  // Entries taken from the middle leave holes; once the holes outnumber the entries, one
  // rebuild (paid for by those takes) gives their memory back.
  if (slots_.size() > 2 * live_ + 64) compact();
  return announce;
}

void AnnounceQueue::compact() {
  std::deque<Slot> kept;
  by_hops_.clear();
  for (Slot& s : slots_) {
    if (!s.live) continue;
    by_hops_[s.announce.hops].push_back(kept.size());
    kept.push_back(std::move(s));
  }
  slots_ = std::move(kept);
  first_seq_ = 0;
}

}  // namespace rns::transport
