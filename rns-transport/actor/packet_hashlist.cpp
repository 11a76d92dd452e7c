#include "rns-transport/actor/packet_hashlist.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>

#include <sys/mman.h>

#include "rns-crypto/crypto.hpp"

namespace rns::transport {

namespace {

constexpr unsigned kTagShift = 24;
constexpr uint32_t kIndexMask = (uint32_t{1} << kTagShift) - 1;  // at most 2^24 hashes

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

void PacketHashSet::Unmap::operator()(std::byte* mapping) const noexcept { ::munmap(mapping, bytes); }

// mmap rather than the allocator: the pages stay untouched until used, and sanitizer
// allocators would otherwise write the whole capacity on every allocation and free.
PacketHashSet::PacketHashSet(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)), hasher_(fresh_hasher()) {
  if (capacity_ > kIndexMask + 1) throw std::length_error("packet hash set too large");
  const size_t slot_count = std::bit_ceil(2 * capacity_);
  const size_t bytes = slot_count * sizeof(Slot) + capacity_ * sizeof(Hash32);
  void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  // Probes land anywhere in the index: with small pages nearly every one misses the TLB.
  ::madvise(mapping, bytes, MADV_HUGEPAGE);
  mapping_ = std::unique_ptr<std::byte[], Unmap>(static_cast<std::byte*>(mapping), Unmap{bytes});
  slots_ = reinterpret_cast<Slot*>(mapping_.get());
  hashes_ = reinterpret_cast<Hash32*>(slots_ + slot_count);
  slot_mask_ = slot_count - 1;
}

std::pair<size_t, uint32_t> PacketHashSet::probe(const Hash32& h) const {
  const size_t hash = hasher_(h);
  const uint32_t tag = static_cast<uint32_t>(hash >> (8 * sizeof(size_t) - 8)) << kTagShift;
  size_t i = hash & slot_mask_;
  for (;; i = (i + 1) & slot_mask_) {
    const Slot& slot = slots_[i];
    if (slot.epoch != epoch_) break;
    if ((slot.tag_index & ~kIndexMask) == tag && hashes_[slot.tag_index & kIndexMask] == h) break;
  }
  return {i, tag};
}

bool PacketHashSet::contains(const Hash32& h) const {
  return size_ > 0 && slots_[probe(h).first].epoch == epoch_;
}

bool PacketHashSet::insert(const Hash32& h) {
  if (size_ == capacity_) return false;
  const auto [i, tag] = probe(h);
  Slot& slot = slots_[i];
  if (slot.epoch == epoch_) return false;
  hashes_[size_] = h;
  slot = Slot{epoch_, tag | static_cast<uint32_t>(size_)};
  ++size_;
  return true;
}

void PacketHashSet::clear() {
  size_ = 0;
  hasher_ = fresh_hasher();
  if (++epoch_ != 0) return;
  // Once in 2^32 clears the epochs start again, and old slots must not look current.
  std::memset(slots_, 0, (slot_mask_ + 1) * sizeof(Slot));
  epoch_ = 1;
}

std::vector<Hash32> PacketHashSet::to_vector() const { return {hashes_, hashes_ + size_}; }

PacketHashlist::PacketHashlist(size_t max_entries)
    : current(max_entries / 2), previous(max_entries / 2), max_entries_(max_entries) {}

void PacketHashlist::rotate() {
  std::swap(current, previous);
  current.clear();
}

}  // namespace rns::transport
