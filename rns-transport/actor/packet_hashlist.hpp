#pragma once
// The duplicate filter's memory: two generations of recently seen packet hashes, each a set
// of fixed size allocated once, so that neither a new hash nor retiring a generation
// allocates or frees anything.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace rns::transport {

using base::Hash32;

inline constexpr size_t kHashlistMaxEntries = 2'000'000;

// A keyed hash for packet hashes: peers choose the packets, so the slot index must not be
// predictable from the hash bytes alone.
struct SeededHash32 {
  uint64_t seed = 0;
  size_t operator()(const Hash32& h) const noexcept;
};

// A set of at most `capacity` (up to 2^24) packet hashes: open addressing with linear probing over an
// index at most half full, the hashes themselves kept in insertion order beside it. Every
// slot carries the epoch it was written in and a slot of an older epoch counts as free, so
// clear() is constant time however full the set was. Its memory is one anonymous mapping:
// pages are zero until touched, so an idle node does not pay for the capacity.
class PacketHashSet {
 public:
  explicit PacketHashSet(size_t capacity);
  PacketHashSet(PacketHashSet&&) noexcept = default;
  PacketHashSet& operator=(PacketHashSet&&) noexcept = default;

  bool contains(const Hash32& h) const;
  // Adds `h`; false when it was there already or the set is full.
  bool insert(const Hash32& h);
  // Forgets every hash and draws a new seed.
  void clear();

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // The hashes, oldest first (for saving).
  std::vector<Hash32> to_vector() const;

 private:
  // A few bits of the keyed hash ride in the slot, so a probe past other hashes seldom
  // reads them.
  struct Slot {
    uint32_t epoch;       // 0: never written
    uint32_t tag_index;  // tag in the top 8 bits, index into hashes_ below
  };
  struct Unmap {
    size_t bytes;
    void operator()(std::byte* mapping) const noexcept;
  };

  // The slot holding `h`, or the free slot where it would go; and the tag of `h`.
  std::pair<size_t, uint32_t> probe(const Hash32& h) const;

  std::unique_ptr<std::byte[], Unmap> mapping_;
  Slot* slots_ = nullptr;     // slot_mask_ + 1 of them, at the start of the mapping
  Hash32* hashes_ = nullptr;  // capacity_ of them, after the slots
  size_t capacity_ = 0;
  size_t slot_mask_ = 0;
  size_t size_ = 0;
  uint32_t epoch_ = 1;
  SeededHash32 hasher_;
};

// Two generations of recently seen packet hashes. A hash stays known while its generation is
// current and for one generation after: `current` retires to `previous` when it holds half
// of `max_entries`, or on the maintenance pass's schedule.
class PacketHashlist {
 public:
  explicit PacketHashlist(size_t max_entries = kHashlistMaxEntries);

  bool contains(const Hash32& h) const { return current.contains(h) || previous.contains(h); }
  // Retires `current` to `previous` and starts an empty `current` with a fresh seed; the
  // generation it displaces is forgotten in constant time.
  void rotate();
  size_t max_entries() const { return max_entries_; }

  PacketHashSet current;
  PacketHashSet previous;

 private:
  size_t max_entries_;
};

}  // namespace rns::transport
