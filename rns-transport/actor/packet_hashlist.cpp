#include "rns-transport/actor/packet_hashlist.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include <sys/mman.h>

#include "rns-crypto/crypto.hpp"

namespace rns::transport {

namespace {

constexpr uint32_t kIndexMask = (uint32_t{1} << 24) - 1;  // hash index plus one
constexpr uint32_t kEpochBit = uint32_t{1} << 24;
constexpr unsigned kTagShift = 25;
constexpr uint32_t kTagMask = ~(kIndexMask | kEpochBit);
// Slots swept per insert after a clear that kept the index: a full index has at most four
// slots per hash the set holds, so the sweep ends before the set fills again.
constexpr size_t kSweepStep = 4;
// Hashes whose pages are made resident together: 64 KiB.
constexpr size_t kTouchAheadHashes = 2048;
// Hashes placed in a growing index per insert: the growth ends with the old index little
// more than half full.
constexpr size_t kGrowthStep = 32;
// One page of slots: a small set stays within a few cache lines' reach.
constexpr size_t kMinSlots = 1024;

// A few bits of the keyed hash that ride in its slot.
uint32_t tag_of(size_t hash) { return static_cast<uint32_t>(hash >> (8 * sizeof(size_t) - 7)) << kTagShift; }

size_t round_up_to_page(size_t bytes) { return (bytes + base::page_bytes() - 1) / base::page_bytes() * base::page_bytes(); }

SeededHash32 fresh_hasher() {
  SeededHash32 hasher;
  crypto::random_fill(std::span(reinterpret_cast<uint8_t*>(&hasher.seed), sizeof(hasher.seed)));
  return hasher;
}

}  // namespace

size_t SeededHash32::operator()(const Hash32& h) const noexcept {
  uint64_t acc = seed;
  for (size_t i = 0; i < h.size(); i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, h.data() + i, sizeof(word));
    acc = base::mix64(acc ^ word);
  }
  return static_cast<size_t>(acc);
}

// mmap rather than the allocator: the reserved pages stay untouched until used and go back
// to the system at once on clear(), and sanitizer allocators would otherwise write the whole
// capacity on every allocation and free.
PacketHashSet::PacketHashSet(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)), hasher_(fresh_hasher()) {
  if (capacity_ >= kIndexMask) throw std::length_error("packet hash set too large");
  const size_t bytes = capacity_ * sizeof(Hash32);
  hash_mapping_ = base::map_pages(bytes);
  hashes_ = reinterpret_cast<Hash32*>(hash_mapping_.get());
  map_index(kMinSlots);
}

void PacketHashSet::map_index(size_t slot_count) {
  index_pages_ = base::map_pages(slot_count * sizeof(Slot), base::Backing::huge_if_free);
  slots_ = reinterpret_cast<Slot*>(index_pages_.get());
  slot_mask_ = slot_count - 1;
  swept_ = slot_count;  // fresh pages hold nothing of any generation
}

// Growing fourfold keeps the rehashing to a third of the entries a full set ends with.
void PacketHashSet::start_growth() {
  const size_t slot_count = std::min(4 * (slot_mask_ + 1), max_slots());
  // The rehash lands all over the new index: its pages are made resident aside while the
  // old index takes the inserts.
  next_aside_ = base::PagesAside(slot_count * sizeof(Slot), base::Backing::huge_if_free);
  next_slots_ = reinterpret_cast<Slot*>(next_aside_.data());
  next_mask_ = slot_count - 1;
  migrated_ = 0;
}

// Rehashing a large set at once held up every packet behind it for milliseconds; a step per
// insert keeps ahead of the inserts, and the old index, half full when growth began, takes
// the hashes that arrive meanwhile.
void PacketHashSet::growth_step() {
  if (next_aside_) {
    // Should the old index fill to three quarters first, the inserts go on without them.
    if (!next_aside_.ready() && 4 * size_ < 3 * (slot_mask_ + 1)) return;
    next_index_ = next_aside_.take();
  }
  // The slots of a step fetched together hide most of their cache misses.
  const size_t end = std::min(size_, migrated_ + kGrowthStep);
  size_t hashes[kGrowthStep];
  for (size_t n = migrated_; n < end; ++n) {
    hashes[n - migrated_] = hasher_(hashes_[n]);
    __builtin_prefetch(&next_slots_[hashes[n - migrated_] & next_mask_], 1);
  }
  for (size_t n = migrated_; n < end; ++n) {
    const size_t hash = hashes[n - migrated_];
    size_t i = hash & next_mask_;
    while (next_slots_[i] != 0) i = (i + 1) & next_mask_;
    next_slots_[i] = tag_of(hash) | epoch_ | static_cast<Slot>(n + 1);
  }
  migrated_ = end;
  if (migrated_ < size_) return;
  index_pages_ = std::move(next_index_);
  slots_ = std::exchange(next_slots_, nullptr);
  slot_mask_ = next_mask_;
  swept_ = slot_mask_ + 1;  // fresh pages hold nothing of any generation
}

// At most half full when the set is full.
size_t PacketHashSet::max_slots() const { return std::bit_ceil(2 * capacity_); }

std::pair<size_t, PacketHashSet::Slot> PacketHashSet::probe(const Hash32& h, size_t hash) const {
  const Slot tag = tag_of(hash);
  size_t i = hash & slot_mask_;
  for (;; i = (i + 1) & slot_mask_) {
    const Slot slot = slots_[i];
    if (!occupied(slot)) break;
    if ((slot & kTagMask) == tag && hashes_[(slot & kIndexMask) - 1] == h) break;
  }
  return {i, tag};
}

void PacketHashSet::prefetch(size_t hash) const { __builtin_prefetch(&slots_[hash & slot_mask_]); }

bool PacketHashSet::occupied(Slot slot) const { return (slot & kIndexMask) != 0 && (slot & kEpochBit) == epoch_; }

bool PacketHashSet::contains(const Hash32& h, size_t hash) const {
  return size_ > 0 && occupied(slots_[probe(h, hash).first]);
}

// Zeroes the next few slots left by the generation before, so that none is left when the
// epoch bit comes round to theirs again.
void PacketHashSet::sweep_step() {
  const size_t end = std::min(swept_ + kSweepStep, slot_mask_ + 1);
  for (size_t i = swept_; i < end; ++i) {
    if ((slots_[i] & kEpochBit) != epoch_) slots_[i] = 0;
  }
  swept_ = end;
}

// Makes the pages of the next few thousand hashes resident in one call rather than a fault
// each as the hashes reach them.
void PacketHashSet::touch_hashes_ahead() {
  const size_t end = std::min(capacity_, touched_ + kTouchAheadHashes);
  const size_t from = touched_ * sizeof(Hash32) / base::page_bytes() * base::page_bytes();
  const size_t to = round_up_to_page(end * sizeof(Hash32));
  ::madvise(reinterpret_cast<std::byte*>(hashes_) + from, to - from, MADV_POPULATE_WRITE);
  touched_ = end;
}

bool PacketHashSet::insert(const Hash32& h, size_t hash) {
  if (size_ == capacity_) return false;
  auto [i, tag] = probe(h, hash);
  if (occupied(slots_[i])) return false;
  if (next_slots_ == nullptr && 2 * (size_ + 1) > slot_mask_ + 1 && slot_mask_ + 1 < max_slots()) start_growth();
  if (size_ == touched_) touch_hashes_ahead();
  hashes_[size_] = h;
  slots_[i] = tag | epoch_ | static_cast<Slot>(size_ + 1);
  ++size_;
  if (swept_ <= slot_mask_) sweep_step();
  if (next_slots_ != nullptr) growth_step();
  return true;
}

void PacketHashSet::clear(bool keep_memory) {
  // A growth under way is for hashes that are gone.
  next_aside_ = {};
  next_index_.reset();
  next_slots_ = nullptr;
  touched_ = std::max(touched_, size_);
  if (touched_ > 0 && !keep_memory) {
    ::madvise(hashes_, round_up_to_page(touched_ * sizeof(Hash32)), MADV_DONTNEED);
    touched_ = 0;
  }
  if (keep_memory) {
    // Rather than zero the whole index at once, the next generation writes the other epoch
    // bit and sweeps the old slots away as it fills. Slots the last sweep did not reach yet
    // may carry the new epoch bit from the generation before, so they go now.
    std::memset(slots_ + swept_, 0, (slot_mask_ + 1 - swept_) * sizeof(Slot));
    epoch_ ^= kEpochBit;
    swept_ = 0;
  } else if (slot_mask_ + 1 > kMinSlots) {
    map_index(kMinSlots);
  } else {
    std::memset(slots_, 0, (slot_mask_ + 1) * sizeof(Slot));
    swept_ = slot_mask_ + 1;
  }
  size_ = 0;
  hasher_ = fresh_hasher();
}

std::vector<Hash32> PacketHashSet::to_vector() const { return {hashes_, hashes_ + size_}; }

size_t PacketHashSet::memory_bytes() const {
  return (slot_mask_ + 1) * sizeof(Slot) + (next_slots_ != nullptr ? (next_mask_ + 1) * sizeof(Slot) : 0) + round_up_to_page(std::max(touched_, size_) * sizeof(Hash32));
}

PacketHashlist::PacketHashlist(size_t max_entries)
    : current(max_entries / 2), previous(max_entries / 2), max_entries_(max_entries) {}

void PacketHashlist::rotate(bool keep_memory) {
  std::swap(current, previous);
  current.clear(keep_memory);
}

}  // namespace rns::transport
