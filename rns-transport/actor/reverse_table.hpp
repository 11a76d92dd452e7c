#pragma once
// Where each forwarded packet came from, so that its proof can go back. A flood forwards
// millions of packets and each entry stays 480 s, so the size of a slot is what a transport
// node's memory, and its fresh pages per packet, come to: 32 bytes with the key, two to a
// cache line. Interface ids come from counters that start at 1, so a slot keeps 28 bits of
// each; an entry with a larger id keeps both ids in a side table.
//
// The 480 s expiry alone lets a flood hold memory without bound, so the table keeps at most
// `limit` entries: past it, each newcomer takes the place of an entry of one of the
// receiving interfaces that hold the most, so that a flood displaces its own entries, not
// those of quieter interfaces.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/bytes.hpp"
#include "base/flat_table.hpp"
#include "rns-transport/actor/table_walk.hpp"

namespace rns::transport {

// Every forwarding has both interfaces, so the outbound one is a plain id.
struct ReverseEntry {
  uint64_t receiving_interface = 0;
  uint64_t outbound_interface = 0;
  double timestamp = 0.0;
  uint8_t hops = 0;
  friend bool operator==(const ReverseEntry&, const ReverseEntry&) = default;
};

class ReverseTable {
 public:
  using key_type = base::Hash16;
  static constexpr size_t kDefaultLimit = size_t{1} << 18;

  explicit ReverseTable(size_t limit = kDefaultLimit);

  // Starts fetching the slot an insert of `key` will write.
  void prefetch(const key_type& key) const { slots_.prefetch(key); }
  void insert_or_assign(const key_type& key, const ReverseEntry& entry);
  bool contains(const key_type& key) const { return slots_.contains(key); }
  std::optional<ReverseEntry> find(const key_type& key) const;
  // Removes the entry and hands it over.
  std::optional<ReverseEntry> extract(const key_type& key);

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  size_t capacity() const { return slots_.capacity(); }
  // Keeps the capacity.
  void clear();
  void shrink_to_fit();
  // Entries whose ids did not fit their slot.
  size_t wide_entries() const { return wide_ids_.size(); }
  size_t limit() const { return limit_; }
  // Entries that made room for newcomers over the limit, since the start.
  uint64_t displaced() const { return displaced_; }
  // Entries that arrived on `interface_id`.
  size_t entries_from(uint64_t interface_id) const;

  // Visits the entries from the cursor on, a slice at a time (walk_slice over a flat table);
  // `visit(key, entry)` returns true to erase the entry.
  template <typename Visit>
  bool walk(TableCursor& cursor, size_t& budget, Visit&& visit) {
    return walk_slice(slots_, cursor, budget, [&](const key_type& key, const Slot& slot) {
      const ReverseEntry entry = unpack(key, slot);
      if (!visit(key, entry)) return false;
      uncount(entry.receiving_interface);
      if (is_wide(slot)) wide_ids_.erase(key);
      return true;
    });
  }

  // Every entry, in slot order.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [key, slot] : slots_) visit(key, unpack(key, slot));
  }

 private:
  struct Slot {
    double timestamp = 0.0;
    uint64_t fields = 0;  // receiving id (28 bits), outbound id (28 bits), hops (8 bits)
  };
  // A receiving id of all ones: both ids are in the side table.
  static constexpr uint64_t kWide = (uint64_t{1} << 28) - 1;

  static uint64_t receiving_of(const Slot& slot) { return slot.fields >> 36; }
  static bool is_wide(const Slot& slot) { return receiving_of(slot) == kWide; }
  ReverseEntry unpack(const key_type& key, const Slot& slot) const;
  void uncount(uint64_t receiving_interface);
  void make_room();
  uint64_t next_random();

  size_t limit_;
  uint64_t random_state_;
  uint64_t next_room_ = 0;  // where the next newcomer over the limit starts to look
  size_t heavy_ = 1;         // half of what the loudest receiving interface held when counted
  uint32_t recount_in_ = 0;  // newcomers until it is counted again
  uint64_t displaced_ = 0;
  std::unordered_map<uint64_t, size_t> per_interface_;  // receiving interface → entries
  base::FlatTable<key_type, Slot, base::ArrayHash> slots_;
  static_assert(sizeof(decltype(slots_)::Entry) == 32, "two slots to a cache line");
  base::FlatTable<key_type, std::pair<uint64_t, uint64_t>, base::ArrayHash> wide_ids_;
};

}  // namespace rns::transport
