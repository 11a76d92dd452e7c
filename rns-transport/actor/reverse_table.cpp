#include "rns-transport/actor/reverse_table.hpp"

#include <algorithm>
#include <random>
#include <tuple>

namespace rns::transport {

ReverseTable::ReverseTable(size_t limit)
    : limit_(std::max<size_t>(limit, 1)), random_state_((uint64_t{std::random_device{}()} << 32) | 1) {
  next_room_ = next_random();
}

void ReverseTable::insert_or_assign(const key_type& key, const ReverseEntry& entry) {
  auto it = slots_.find(key);
  if (it != slots_.end()) {
    uncount(unpack(key, it->second).receiving_interface);
  } else if (slots_.size() >= limit_) {
    make_room();
  }
  ++per_interface_[entry.receiving_interface];
  const bool narrow = entry.receiving_interface < kWide && entry.outbound_interface < kWide;
  if (narrow) {
    // An overwrite may replace an entry that had wide ids.
    if (!wide_ids_.empty()) wide_ids_.erase(key);
  } else {
    wide_ids_.insert_or_assign(key, {entry.receiving_interface, entry.outbound_interface});
  }
  const uint64_t receiving = narrow ? entry.receiving_interface : kWide;
  const uint64_t outbound = narrow ? entry.outbound_interface : 0;
  slots_.insert_or_assign(key, Slot{entry.timestamp, receiving << 36 | outbound << 8 | entry.hops});
}

std::optional<ReverseEntry> ReverseTable::find(const key_type& key) const {
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  return unpack(key, it->second);
}

std::optional<ReverseEntry> ReverseTable::extract(const key_type& key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  const Slot slot = it->second;
  const ReverseEntry entry = unpack(key, slot);
  slots_.erase(it);
  if (is_wide(slot)) wide_ids_.erase(key);
  uncount(entry.receiving_interface);
  return entry;
}

size_t ReverseTable::entries_from(uint64_t interface_id) const {
  auto it = per_interface_.find(interface_id);
  return it == per_interface_.end() ? 0 : it->second;
}

void ReverseTable::uncount(uint64_t receiving_interface) {
  auto it = per_interface_.find(receiving_interface);
  if (it == per_interface_.end()) return;
  if (--it->second == 0) per_interface_.erase(it);
}

namespace {

// Entries a newcomer's search looks at before it settles for the heaviest of them.
constexpr int kRoomLooks = 64;
// Newcomers between two looks for the loudest interface (which walks every interface).
constexpr uint32_t kLoudestRecountEvery = 1024;

}  // namespace

// One entry leaves per newcomer: the first, from a random slot on, whose receiving interface
// holds at least half as many as the loudest. One random read, then neighbouring slots; a
// sweep in slot order instead piles the survivors into long probe runs. The random slot is
// drawn one newcomer ahead and fetched then: in a table larger than the cache, its miss was
// most of a full table's cost per packet.
void ReverseTable::make_room() {
  if (recount_in_ == 0) {
    size_t loudest = 0;
    for (const auto& [id, count] : per_interface_) loudest = std::max(loudest, count);
    heavy_ = std::max<size_t>(loudest / 2, 1);
    recount_in_ = kLoudestRecountEvery;
  }
  --recount_in_;
  const size_t mask = slots_.capacity() - 1;
  size_t victim = slots_.capacity();
  size_t victim_share = 0;
  size_t slot = next_room_ & mask;
  for (int looks = 0; looks < kRoomLooks; slot = (slot + 1) & mask) {
    if (!slots_.occupied(slot)) continue;
    ++looks;
    const auto& held = slots_.entry_at(slot);
    const size_t share = entries_from(unpack(held.first, held.second).receiving_interface);
    if (share > victim_share) {
      victim = slot;
      victim_share = share;
    }
    if (share >= heavy_) break;
  }
  // None heavy among them: the loudest has changed since it was counted.
  if (victim_share < heavy_) recount_in_ = 0;
  const key_type key = slots_.entry_at(victim).first;
  const Slot held = slots_.entry_at(victim).second;
  uncount(unpack(key, held).receiving_interface);
  if (is_wide(held)) wide_ids_.erase(key);
  slots_.erase_slot(victim);
  ++displaced_;
  next_room_ = next_random();
  slots_.prefetch_slot(next_room_ & mask);
}

uint64_t ReverseTable::next_random() {
  random_state_ ^= random_state_ << 13;
  random_state_ ^= random_state_ >> 7;
  random_state_ ^= random_state_ << 17;
  return random_state_;
}

void ReverseTable::clear() {
  slots_.clear();
  wide_ids_.clear();
  per_interface_.clear();
}

void ReverseTable::shrink_to_fit() {
  slots_.shrink_to_fit();
  wide_ids_.shrink_to_fit();
}

ReverseEntry ReverseTable::unpack(const key_type& key, const Slot& slot) const {
  ReverseEntry entry{receiving_of(slot), (slot.fields >> 8) & kWide, slot.timestamp,
                     static_cast<uint8_t>(slot.fields)};
  if (is_wide(slot)) std::tie(entry.receiving_interface, entry.outbound_interface) = wide_ids_.at(key);
  return entry;
}

}  // namespace rns::transport
