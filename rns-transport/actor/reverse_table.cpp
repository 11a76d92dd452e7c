#include "rns-transport/actor/reverse_table.hpp"

#include <tuple>

namespace rns::transport {

void ReverseTable::insert_or_assign(const key_type& key, const ReverseEntry& entry) {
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
  return entry;
}

void ReverseTable::clear() {
  slots_.clear();
  wide_ids_.clear();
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
