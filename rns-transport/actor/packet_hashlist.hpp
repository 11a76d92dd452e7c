#pragma once
// The duplicate filter's memory: two generations of recently seen packet hashes. Each holds
// only as much memory as its entries need, and gives it back when the generation is dropped.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/memory/pages.hpp"

namespace rns::transport {

using base::Hash32;

inline constexpr size_t kHashlistMaxEntries = 2'000'000;

// A keyed hash for packet hashes: peers choose the packets, so the slot index must not be
// predictable from the hash bytes alone.
struct SeededHash32 {
  uint64_t seed = 0;
  size_t operator()(const Hash32& h) const noexcept;
};

// A set of at most `capacity` (below 2^24) packet hashes: the hashes in insertion order in
// one reserved mapping made resident 64 KiB at a time as they arrive, and beside them an
// open-addressing index (linear probing, about half full) that grows fourfold as the set
// grows. The grown index is built a few hashes per insert while the old one still answers,
// so no insert stalls its caller for the whole rehash. The index takes huge pages only while
// the kernel has them free (base::map_pages). clear() can return the pages to the system and
// shrink the index.
class PacketHashSet {
 public:
  explicit PacketHashSet(size_t capacity);
  PacketHashSet(PacketHashSet&&) noexcept = default;
  PacketHashSet& operator=(PacketHashSet&&) noexcept = default;

  bool contains(const Hash32& h) const { return contains(h, hash_of(h)); }
  // Adds `h`; false when it was there already or the set is full.
  bool insert(const Hash32& h) { return insert(h, hash_of(h)); }
  // The same, for a caller that has `hash_of(h)` already.
  bool contains(const Hash32& h, size_t hash) const;
  bool insert(const Hash32& h, size_t hash);
  // This set's keyed hash of `h`; a clear draws a new key.
  size_t hash_of(const Hash32& h) const { return hasher_(h); }
  // Starts fetching the index slot where a lookup of the hash begins.
  void prefetch(size_t hash) const;
  // Forgets every hash and draws a new seed. With `keep_memory` the pages stay for the
  // hashes that are about to come; otherwise they go back and the index shrinks.
  void clear(bool keep_memory = false);

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // The hashes, oldest first (for saving).
  std::vector<Hash32> to_vector() const;
  std::span<const Hash32> hashes() const { return {hashes_, size_}; }
  // Bytes of the index and of the hashes' pages in use.
  size_t memory_bytes() const;

 private:
  using Mapping = base::Pages;

  // A slot holds a few bits of the keyed hash (so a probe past other hashes seldom reads
  // them), the epoch bit of the generation that wrote it, and the hash's index into hashes_
  // plus one. It is free when that index is 0 or its epoch bit is not the current one: a
  // clear that keeps the index flips the epoch bit instead of zeroing every slot.
  using Slot = uint32_t;

  // The slot holding `h`, or the free slot where it would go; and the tag of `h`.
  std::pair<size_t, Slot> probe(const Hash32& h, size_t hash) const;
  bool occupied(Slot slot) const;
  void sweep_step();
  void touch_hashes_ahead();
  void map_index(size_t slot_count);
  size_t max_slots() const;
  void start_growth();
  void growth_step();

  Mapping hash_mapping_;
  Mapping index_pages_;
  Hash32* hashes_ = nullptr;  // capacity_ reserved, size_ in use
  Slot* slots_ = nullptr;     // slot_mask_ + 1 of them
  // While the index grows: the larger one being built from the hashes, its pages made
  // resident aside first, then taken over and hashes_[0, migrated_) placed in it.
  base::PagesAside next_aside_;
  Mapping next_index_;
  Slot* next_slots_ = nullptr;
  size_t next_mask_ = 0;
  size_t migrated_ = 0;
  size_t capacity_ = 0;
  size_t slot_mask_ = 0;
  size_t size_ = 0;
  size_t touched_ = 0;  // hashes whose pages may be resident since the last release
  size_t swept_ = 0;    // slots below this hold nothing of an earlier generation
  Slot epoch_ = 0;      // 0 or the epoch bit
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
  // generation it displaces is forgotten. A rotation because `current` filled up under
  // traffic keeps that generation's memory for the next one; a scheduled one gives it back.
  void rotate(bool keep_memory = false);
  size_t max_entries() const { return max_entries_; }

  PacketHashSet current;
  PacketHashSet previous;

 private:
  size_t max_entries_;
};

}  // namespace rns::transport
