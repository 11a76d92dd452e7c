#pragma once
// An interface's queue of announces waiting for their turn on the wire. Each announce names
// its source (where it came from: one remote host's connections together, another
// interface, this node itself); the sources take turns, and within a source the next one
// is the fewest hops, then the longest queued. The oldest of all leave from the front when
// they age; a full queue drops the oldest of the source holding the most. Nothing is
// scanned: a bucket per hop count per source, a ring of turns and a count of each source.
//
// A source joins the ring at a place drawn at random, so each queue has an order of its own:
// a replay fills every queue alike, and with one order all of them would send the same
// announce first and the last of a wave a whole round later everywhere. A place is never more
// than one round away, so no source waits longer than with a fixed order.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace rns::transport {

// Entries one queue holds at most, and all queues of a node together: past that the sources
// holding the most lose their oldest. About 80 bytes an entry besides its packet, which the
// queues of one replay share.
inline constexpr size_t kMaxQueuedAnnounces = 16384;
inline constexpr size_t kQueuedAnnounceBudget = 32'768;

// One announce waiting in an interface's announce queue.
struct QueuedAnnounce {
  base::Bytes packet;                // sent unchanged
  base::Hash16 destination_hash{};  // zeros when the header does not parse
  double queued_at = 0.0;           // Unix seconds
  uint8_t hops = 0;                 // byte 1 of the packet, 0 when it is shorter
  uint32_t source = 0;              // an id of AnnounceSources
};

// The sources of the node's queued announces: a dense id per source key while any queue
// holds one of its announces, and how many all queues hold of each.
class AnnounceSources {
 public:
  // The id of `key`, made when no queue holds an announce of it.
  uint32_t id_for(const std::string& key);
  // How many all queues hold of the source keyed `key`.
  size_t count_of(const std::string& key) const;
  size_t total() const { return total_; }
  size_t count_of(uint32_t source) const;
  // The sources and their counts, any order.
  const std::unordered_map<uint32_t, std::pair<std::string, size_t>>& all() const { return by_id_; }

  void add(uint32_t source);
  // Forgets the source's key with its last queued announce.
  void remove(uint32_t source);

 private:
  std::unordered_map<std::string, uint32_t> by_key_;
  std::unordered_map<uint32_t, std::pair<std::string, size_t>> by_id_;  // key, queued
  uint32_t next_ = 0;
  size_t total_ = 0;
};

class AnnounceQueue {
 public:
  // Every change tells `node` what the queue gained or lost.
  void push_back(QueuedAnnounce announce, AnnounceSources& node);
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  void clear(AnnounceSources& node);
  // The oldest and the newest entry; the queue must not be empty.
  const QueuedAnnounce& front() const { return slots_.front().announce; }
  const QueuedAnnounce& back() const { return slots_.back().announce; }
  // Entries of `source` in this queue.
  size_t count_of(uint32_t source) const;
  // Whether the newest entry queued for `destination` is still here and is `packet`.
  bool waiting(const base::Hash16& destination, base::ByteSpan packet) const;
  // The sources with entries here, any order.
  template <typename Visit>
  void for_each_source(Visit&& visit) const {
    for (const auto& [source, queue] : sources_) visit(source, queue.count);
  }
  // The sources with at least `least` entries here, the most first.
  template <typename Visit>
  void for_each_source_holding(size_t least, Visit&& visit) const {
    for (auto it = by_count_.rbegin(); it != by_count_.rend() && it->first >= least; ++it) visit(it->second, it->first);
  }

  // Drops the entries at the front that are `max_age` seconds old or more at `t`.
  void drop_aged(double t, double max_age, AnnounceSources& node);
  // Drops the oldest entries of the source holding the most until at most `max_size` remain.
  void cap(size_t max_size, AnnounceSources& node);
  // Drops the `count` oldest entries of `source` (all it has, when fewer).
  void drop_oldest_of(uint32_t source, size_t count, AnnounceSources& node);
  // Takes out the entry to send next: the next source's turn; of its entries the fewest hops,
  // then the one queued first.
  std::optional<QueuedAnnounce> take_next(AnnounceSources& node);

 private:
  struct Slot {
    QueuedAnnounce announce;
    bool live = true;
  };
  // One hop count's sequence numbers, oldest first. Most hold one: a crowd's sources each
  // queue one announce per queue, and a deque would take half a kilobyte for it.
  class Bucket {
   public:
    uint64_t front() const { return seqs_[head_]; }
    bool empty() const { return head_ == seqs_.size(); }
    void push_back(uint64_t seq) { seqs_.push_back(seq); }
    void pop_front();

   private:
    std::vector<uint64_t> seqs_;
    size_t head_ = 0;
  };
  // A source's buckets by hop count, ascending; no empty bucket is kept. A source sends at a
  // few hop counts, so a sorted vector beats a tree.
  class HopBuckets {
   public:
    using Entry = std::pair<uint8_t, Bucket>;
    using iterator = std::vector<Entry>::iterator;
    Bucket& operator[](uint8_t hops);
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    iterator find(uint8_t hops);
    void erase(iterator it) { entries_.erase(it); }
    void clear() { entries_.clear(); }

   private:
    std::vector<Entry> entries_;
  };
  // One source's entries.
  struct SourceQueue {
    HopBuckets by_hops;
    size_t count = 0;
    uint64_t round = 0;  // its place in turns_
    uint32_t place = 0;
  };
  using Turn = std::tuple<uint64_t, uint32_t, uint32_t>;  // (round, place, source)
  Slot& slot(uint64_t seq) { return slots_[static_cast<size_t>(seq - first_seq_)]; }
  // Marks the entry `seq` of `source`, first of its `bucket`, gone.
  void remove_entry(uint32_t source, HopBuckets::iterator bucket, AnnounceSources& node);
  void pop_front(AnnounceSources& node);
  void drop_dead_ends();
  void compact_if_sparse();
  void compact();

  std::deque<Slot> slots_;  // slots_[i] holds sequence number first_seq_ + i, oldest first
  uint64_t first_seq_ = 0;
  std::unordered_map<uint32_t, SourceQueue> sources_;
  std::set<Turn> turns_;  // sources with entries, the next first
  Turn last_turn_{};       // the turn taken last: a source joining goes after it this round or
                           // before it in the next
  std::set<std::pair<size_t, uint32_t>> by_count_;  // (count, source) of every source here
  std::unordered_map<base::Hash16, uint64_t, base::ArrayHash> newest_;  // destination -> its newest entry
  size_t live_ = 0;
};

}  // namespace rns::transport
