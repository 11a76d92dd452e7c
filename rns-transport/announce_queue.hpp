#pragma once
// An interface's queue of announces waiting for their turn on the wire, oldest first. It
// costs what it holds: the oldest leave from the front, and the next one to send (fewest
// hops, then longest queued) comes from a bucket per hop count, without a scan.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "base/bytes.hpp"

namespace rns::transport {

// Entries one queue holds at most, and all queues of a node together: past that the longest
// queues lose their oldest. About 60 bytes an entry besides its packet, which the queues
// of one replay share.
inline constexpr size_t kMaxQueuedAnnounces = 16384;
inline constexpr size_t kQueuedAnnounceBudget = 32'768;

// One announce waiting in an interface's announce queue.
struct QueuedAnnounce {
  base::Bytes packet;                // sent unchanged
  base::Hash16 destination_hash{};  // zeros when the header does not parse
  double queued_at = 0.0;           // Unix seconds
  uint8_t hops = 0;                 // byte 1 of the packet, 0 when it is shorter
};

class AnnounceQueue {
 public:
  void push_back(QueuedAnnounce announce);
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  void clear();
  // The oldest and the newest entry; the queue must not be empty.
  const QueuedAnnounce& front() const { return slots_.front().announce; }
  const QueuedAnnounce& back() const { return slots_.back().announce; }

  // Drops the entries at the front that are `max_age` seconds old or more at `t`.
  void drop_aged(double t, double max_age);
  // Drops the oldest entries until at most `max_size` remain.
  void cap(size_t max_size);
  // Takes out the entry to send next: fewest hops; among those the one queued first.
  std::optional<QueuedAnnounce> take_next();

 private:
  struct Slot {
    QueuedAnnounce announce;
    bool live = true;
  };
  Slot& slot(uint64_t seq) { return slots_[static_cast<size_t>(seq - first_seq_)]; }
  void pop_front();
  void drop_dead_ends();
  void compact();

  std::deque<Slot> slots_;  // slots_[i] holds sequence number first_seq_ + i
  uint64_t first_seq_ = 0;
  // Sequence numbers of the live entries by hop count, ascending; no empty bucket is kept.
  std::map<uint8_t, std::deque<uint64_t>> by_hops_;
  size_t live_ = 0;
};

}  // namespace rns::transport
