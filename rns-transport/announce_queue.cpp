/*
 * Stores waiting announces in arrival order and picks from the middle through indexes by source
 * and hop count, by turn, by count and by destination. The buckets and `newest_` hold sequence
 * numbers; subtracting first_seq_ gives the slot, so trimming or renumbering the deque must keep
 * them in step. push_back enters an announce everywhere, while remove_entry takes it out of the
 * indexes and leaves a dead slot, which the callers then trim or compact. Gains and losses are
 * passed on to the AnnounceSources given by the caller, which counts across queues.
 */
#include "rns-transport/announce_queue.hpp"

#include <algorithm>
#include <random>
#include <utility>

namespace rns::transport {

namespace {

// Places in the ring of turns: not for secrecy, only so that queues filled alike differ.
uint32_t draw_place() {
  thread_local std::minstd_rand random(std::random_device{}());
  return static_cast<uint32_t>(random());
}

}  // namespace

// A new id starts with a count of 0; add raises it, and the remove that brings it back to 0
// forgets the key.
uint32_t AnnounceSources::id_for(const std::string& key) {
  auto [it, inserted] = by_key_.try_emplace(key, next_);
  if (inserted) {
    by_id_.emplace(next_, std::pair<std::string, size_t>{key, 0});
    ++next_;
  }
  return it->second;
}

size_t AnnounceSources::count_of(const std::string& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : count_of(it->second);
}

size_t AnnounceSources::count_of(uint32_t source) const {
  auto it = by_id_.find(source);
  return it == by_id_.end() ? 0 : it->second.second;
}

void AnnounceSources::add(uint32_t source) {
  auto it = by_id_.find(source);
  // A source unknown here (a queue tested on its own) is counted under an empty key.
  if (it == by_id_.end()) {
    it = by_id_.emplace(source, std::pair<std::string, size_t>{std::string(), 0}).first;
    // Keeps id_for from handing this id to another key later.
    next_ = std::max(next_, source + 1);
  }
  ++it->second.second;
  ++total_;
}

void AnnounceSources::remove(uint32_t source) {
  auto it = by_id_.find(source);
  if (it == by_id_.end() || it->second.second == 0) return;
  --total_;
  if (--it->second.second > 0) return;
  // Sources made by add have no entry of their own in by_key_, so the id is compared before a key
  // is erased.
  if (auto key = by_key_.find(it->second.first); key != by_key_.end() && key->second == source) by_key_.erase(key);
  by_id_.erase(it);
}

// Moves head_ and shifts the vector only once half of it, and at least 16, is used up: with 40
// numbers that is at the 20th pop. The bucket must not be empty.
void AnnounceQueue::Bucket::pop_front() {
  if (++head_ == seqs_.size()) {
    seqs_.clear();
    head_ = 0;
  } else if (head_ >= 16 && 2 * head_ >= seqs_.size()) {
    seqs_.erase(seqs_.begin(), seqs_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

AnnounceQueue::Bucket& AnnounceQueue::HopBuckets::operator[](uint8_t hops) {
  auto it = std::ranges::lower_bound(entries_, hops, {}, &Entry::first);
  if (it == entries_.end() || it->first != hops) it = entries_.emplace(it, hops, Bucket{});
  return it->second;
}

AnnounceQueue::HopBuckets::iterator AnnounceQueue::HopBuckets::find(uint8_t hops) {
  auto it = std::ranges::lower_bound(entries_, hops, {}, &Entry::first);
  return it != entries_.end() && it->first == hops ? it : entries_.end();
}

void AnnounceQueue::push_back(QueuedAnnounce announce, AnnounceSources& node) {
  const uint64_t seq = first_seq_ + slots_.size();
  const uint32_t source = announce.source;
  auto [it, inserted] = sources_.try_emplace(source);
  SourceQueue& queue = it->second;
  if (inserted) {
    const auto& [last_round, last_place, last_source] = last_turn_;
    queue.place = draw_place();
    // A joiner behind the last turn in the ring still gets this round: after (5, 400, 3), a place
    // of 900 joins round 5 and a place of 100 joins round 6.
    queue.round = std::tuple(queue.place, source) > std::tuple(last_place, last_source) ? last_round : last_round + 1;
    turns_.emplace(queue.round, queue.place, source);
  } else {
    by_count_.erase({queue.count, source});
  }
  queue.by_hops[announce.hops].push_back(seq);
  ++queue.count;
  by_count_.insert({queue.count, source});
  newest_.insert_or_assign(announce.destination_hash, seq);
  slots_.push_back(Slot{std::move(announce), true});
  ++live_;
  node.add(source);
}

void AnnounceQueue::clear(AnnounceSources& node) {
  for (const auto& [source, queue] : sources_) {
    for (size_t i = 0; i < queue.count; ++i) node.remove(source);
  }
  slots_.clear();
  sources_.clear();
  turns_.clear();
  by_count_.clear();
  newest_.clear();
  first_seq_ = 0;
  live_ = 0;
}

size_t AnnounceQueue::count_of(uint32_t source) const {
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.count;
}

bool AnnounceQueue::waiting(const base::Hash16& destination, base::ByteSpan packet) const {
  auto it = newest_.find(destination);
  if (it == newest_.end()) return false;
  const base::Bytes& queued = slots_[static_cast<size_t>(it->second - first_seq_)].announce.packet;
  return std::ranges::equal(base::ByteSpan(queued), packet);
}

void AnnounceQueue::remove_entry(uint32_t source, HopBuckets::iterator bucket, AnnounceSources& node) {
  SourceQueue& queue = sources_.at(source);
  const uint64_t seq = bucket->second.front();
  Slot& gone = slot(seq);
  if (auto newest = newest_.find(gone.announce.destination_hash); newest != newest_.end() && newest->second == seq) {
    newest_.erase(newest);
  }
  gone.announce.packet = base::Bytes();
  gone.live = false;
  bucket->second.pop_front();
  if (bucket->second.empty()) queue.by_hops.erase(bucket);
  by_count_.erase({queue.count, source});
  if (--queue.count > 0) {
    by_count_.insert({queue.count, source});
  } else {
    // The turn is found through `queue`, which the next line destroys.
    turns_.erase(Turn{queue.round, queue.place, source});
    sources_.erase(source);
  }
  --live_;
  node.remove(source);
}

// The front slot is live and the oldest of all, so it is also the front of its bucket.
void AnnounceQueue::pop_front(AnnounceSources& node) {
  const QueuedAnnounce& oldest = slots_.front().announce;
  SourceQueue& queue = sources_.at(oldest.source);
  remove_entry(oldest.source, queue.by_hops.find(oldest.hops), node);
  drop_dead_ends();
}

// Keeps a live slot at both ends, so that front() and back() are entries.
void AnnounceQueue::drop_dead_ends() {
  while (!slots_.empty() && !slots_.front().live) {
    slots_.pop_front();
    // Keeps seq - first_seq_ equal to the slot's index. Trimming the back needs no such step:
    // those numbers are reused, and no index refers to them any more.
    ++first_seq_;
  }
  while (!slots_.empty() && !slots_.back().live) slots_.pop_back();
}

// Stops at the first entry that is young enough, so it counts on announces being pushed in order
// of queued_at.
void AnnounceQueue::drop_aged(double t, double max_age, AnnounceSources& node) {
  while (!slots_.empty() && t - slots_.front().announce.queued_at >= max_age) pop_front(node);
}

// by_count_ ends with the largest count, looked up again after each drop: counts of 1, 6 and 2
// capped at 5 become 1, 2 and 2.
void AnnounceQueue::cap(size_t max_size, AnnounceSources& node) {
  while (live_ > max_size) drop_oldest_of(by_count_.rbegin()->second, 1, node);
}

void AnnounceQueue::drop_oldest_of(uint32_t source, size_t count, AnnounceSources& node) {
  for (; count > 0; --count) {
    auto it = sources_.find(source);
    if (it == sources_.end()) break;
    // A source's oldest heads one of its buckets; there is one bucket per hop count it sent.
    auto& buckets = it->second.by_hops;
    auto oldest = buckets.begin();
    for (auto b = buckets.begin(); b != buckets.end(); ++b) {
      if (b->second.front() < oldest->second.front()) oldest = b;
    }
    remove_entry(source, oldest, node);
  }
  drop_dead_ends();
  compact_if_sparse();
}

std::optional<QueuedAnnounce> AnnounceQueue::take_next(AnnounceSources& node) {
  if (turns_.empty()) return std::nullopt;
  last_turn_ = *turns_.begin();
  const uint32_t source = std::get<2>(last_turn_);
  SourceQueue& queue = sources_.at(source);
  // Its turn passes to the next source whatever remains of it.
  turns_.erase(turns_.begin());
  // Entered for the next round even when the source is about to run out, as remove_entry looks for
  // the turn by the new round.
  turns_.emplace(++queue.round, queue.place, source);
  auto bucket = queue.by_hops.begin();
  // Moved out first, because remove_entry empties the slot's packet.
  QueuedAnnounce announce = std::move(slot(bucket->second.front()).announce);
  remove_entry(source, bucket, node);
  drop_dead_ends();
  compact_if_sparse();
  return announce;
}

// Entries taken from the middle leave holes; once the holes outnumber the entries, one
// rebuild (paid for by those takes) gives their memory back.
void AnnounceQueue::compact_if_sparse() {
  // With 10 live entries the rebuild comes at 85 slots; the 64 spares short queues.
  if (slots_.size() > 2 * live_ + 64) compact();
}

// Renumbers live entries from 0, so the holders of sequence numbers, the buckets and `newest_`,
// are rebuilt; turns and counts hold none and stay.
void AnnounceQueue::compact() {
  std::deque<Slot> kept;
  for (auto& [source, queue] : sources_) queue.by_hops.clear();
  newest_.clear();
  for (Slot& s : slots_) {
    if (!s.live) continue;
    sources_.at(s.announce.source).by_hops[s.announce.hops].push_back(kept.size());
    newest_.insert_or_assign(s.announce.destination_hash, kept.size());
    kept.push_back(std::move(s));
  }
  slots_ = std::move(kept);
  first_seq_ = 0;
}

}  // namespace rns::transport
