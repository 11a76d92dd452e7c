#pragma once
// A hash table with its entries inline in one array (open addressing, linear probing), for
// tables that take millions of short-lived entries: no allocation per entry, and growth
// moves entries instead of relinking nodes. A byte per slot, in an array of its own, holds
// seven bits of the key's hash, so a probe rarely reads a slot that does not match and a
// miss reads usually one cache line of them.
//
// Erasure shifts the entries after the freed slot back (no tombstones), so a table keeps its
// probe lengths however many entries pass through it. The capacity is a power of two; the
// table doubles when seven eighths full and gives its memory back only when asked
// (shrink_to_fit), so that a caller erasing in a walk keeps its slot positions. The arrays of
// a large table come straight from the system (base::map_pages): given back at once, and on
// huge pages where they are free, so that a doubling under load costs few fresh pages.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/memory/pages.hpp"

namespace base {

template <typename Key, typename Value, typename Hash>
class FlatTable {
  static_assert(std::is_nothrow_move_constructible_v<Key> && std::is_nothrow_move_constructible_v<Value>,
                "growing and erasing move entries");

 public:
  struct Entry {
    Key first;
    Value second;
  };
  using key_type = Key;
  using mapped_type = Value;
  using value_type = Entry;

  static constexpr size_t kMinCapacity = 16;

  template <bool Const>
  class Iterator {
    using Table = std::conditional_t<Const, const FlatTable, FlatTable>;

   public:
    using value_type = Entry;
    using reference = std::conditional_t<Const, const Entry&, Entry&>;
    using pointer = std::conditional_t<Const, const Entry*, Entry*>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(Table* table, size_t slot) : table_(table), slot_(slot) { skip_empty(); }
    operator Iterator<true>() const
      requires(!Const)
    {
      return Iterator<true>(table_, slot_);
    }
    reference operator*() const { return table_->slots_[slot_]; }
    pointer operator->() const { return &table_->slots_[slot_]; }
    Iterator& operator++() {
      ++slot_;
      skip_empty();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    size_t slot() const { return slot_; }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.slot_ == b.slot_; }

   private:
    void skip_empty() {
      while (slot_ < table_->capacity_ && table_->tags_[slot_] == kEmpty) ++slot_;
    }
    Table* table_ = nullptr;
    size_t slot_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  FlatTable() = default;
  FlatTable(const FlatTable&) = delete;
  FlatTable& operator=(const FlatTable&) = delete;
  FlatTable(FlatTable&& other) noexcept
      : tag_pages_(std::move(other.tag_pages_)),
        slot_pages_(std::move(other.slot_pages_)),
        tags_(std::exchange(other.tags_, nullptr)),
        slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  FlatTable& operator=(FlatTable&& other) noexcept {
    if (this != &other) {
      release();
      tag_pages_ = std::move(other.tag_pages_);
      slot_pages_ = std::move(other.slot_pages_);
      tags_ = std::exchange(other.tags_, nullptr);
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~FlatTable() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, capacity_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, capacity_); }

  iterator find(const Key& key) { return iterator(this, find_slot(key)); }
  const_iterator find(const Key& key) const { return const_iterator(this, find_slot(key)); }
  bool contains(const Key& key) const { return find_slot(key) != capacity_; }
  Value& at(const Key& key) { return slots_[checked_slot(key)].second; }
  const Value& at(const Key& key) const { return slots_[checked_slot(key)].second; }

  Value& operator[](const Key& key) {
    auto [slot, found] = place(key);
    if (!found) emplace_at(slot, key, Value{});
    return slots_[slot].second;
  }

  std::pair<iterator, bool> insert_or_assign(const Key& key, Value value) {
    auto [slot, found] = place(key);
    if (found) {
      slots_[slot].second = std::move(value);
    } else {
      emplace_at(slot, key, std::move(value));
    }
    return {iterator(this, slot), !found};
  }

  size_t erase(const Key& key) {
    const size_t slot = find_slot(key);
    if (slot == capacity_) return 0;
    erase_slot(slot);
    return 1;
  }
  void erase(const_iterator it) { erase_slot(it.slot()); }

  // Removes the entry and hands its value over.
  std::optional<Value> extract(const Key& key) {
    const size_t slot = find_slot(key);
    if (slot == capacity_) return std::nullopt;
    std::optional<Value> value(std::move(slots_[slot].second));
    erase_slot(slot);
    return value;
  }

  // Keeps the capacity, as the standard containers do.
  void clear() {
    for (size_t i = 0; i < capacity_ && size_ > 0; ++i) {
      if (tags_[i] == kEmpty) continue;
      slots_[i].~Entry();
      tags_[i] = kEmpty;
      --size_;
    }
  }

  // Moves the entries into the smallest capacity that lets them double before it grows
  // again, and frees the old array.
  void shrink_to_fit() {
    size_t target = kMinCapacity;
    while (target * 7 / 16 < size_) target *= 2;
    if (target < capacity_) rehash(target);
  }

  // Starts fetching the memory a lookup or insert of `key` will read first, for a caller
  // that has other work to do before it.
  void prefetch(const Key& key) const {
    if (capacity_ == 0) return;
    const size_t slot = Hash{}(key) & (capacity_ - 1);
    __builtin_prefetch(&tags_[slot]);
    __builtin_prefetch(&slots_[slot], 1);
  }

  // Starts fetching `slot`, for a caller that will look at it next.
  void prefetch_slot(size_t slot) const {
    __builtin_prefetch(&tags_[slot]);
    __builtin_prefetch(&slots_[slot], 1);
  }

  // Slot access, for walks that erase as they go and spread over several calls.
  bool occupied(size_t slot) const { return tags_[slot] != kEmpty; }
  Entry& entry_at(size_t slot) { return slots_[slot]; }
  // Erasing may move a later entry back into `slot`, and so over the end of the array one
  // from its start: a walk in slot order looks at `slot` again and misses none.
  void erase_slot(size_t slot) {
    const size_t mask = capacity_ - 1;
    slots_[slot].~Entry();
    tags_[slot] = kEmpty;
    --size_;
    size_t hole = slot;
    for (size_t next = (hole + 1) & mask; tags_[next] != kEmpty; next = (next + 1) & mask) {
      const size_t home = Hash{}(slots_[next].first) & mask;
      // An entry may fill the hole only if the hole lies between its home and its slot.
      if (((next - home) & mask) < ((next - hole) & mask)) continue;
      new (&slots_[hole]) Entry(std::move(slots_[next]));
      slots_[next].~Entry();
      tags_[hole] = tags_[next];
      tags_[next] = kEmpty;
      hole = next;
    }
  }

 private:
  static constexpr uint8_t kEmpty = 0;
  static uint8_t tag_of(size_t hash) { return static_cast<uint8_t>(0x80 | (hash >> (sizeof(size_t) * 8 - 7))); }

  size_t find_slot(const Key& key) const {
    if (size_ == 0) return capacity_;
    const size_t hash = Hash{}(key);
    const uint8_t tag = tag_of(hash);
    const size_t mask = capacity_ - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      if (tags_[i] == kEmpty) return capacity_;
      if (tags_[i] == tag && slots_[i].first == key) return i;
    }
  }

  size_t checked_slot(const Key& key) const {
    const size_t slot = find_slot(key);
    if (slot == capacity_) throw std::out_of_range("FlatTable::at: no such key");
    return slot;
  }

  // The slot holding `key` (true), or the free slot where it goes (false), growing first if
  // one more entry would fill the table past seven eighths (probes skip slots by their tag
  // byte, so even long runs stay cheap).
  std::pair<size_t, bool> place(const Key& key) {
    if (capacity_ == 0) rehash(kMinCapacity);
    const size_t hash = Hash{}(key);
    const uint8_t tag = tag_of(hash);
    for (;;) {
      const size_t mask = capacity_ - 1;
      size_t i = hash & mask;
      // The entry's slot is usually its home slot or one soon after: fetched with the tags.
      __builtin_prefetch(&slots_[i], 1);
      for (; tags_[i] != kEmpty; i = (i + 1) & mask) {
        if (tags_[i] == tag && slots_[i].first == key) return {i, true};
      }
      if ((size_ + 1) * 8 <= capacity_ * 7) return {i, false};
      grow();
    }
  }

  void emplace_at(size_t slot, const Key& key, Value value) {
    new (&slots_[slot]) Entry{key, std::move(value)};
    tags_[slot] = tag_of(Hash{}(key));
    ++size_;
  }

  static constexpr size_t kMapFromBytes = 256 * 1024;

  void rehash(size_t capacity) {
    // Fresh pages from the system are already zero (kEmpty) and are not touched here.
    Pages tag_pages, slot_pages;
    uint8_t* tags = nullptr;
    Entry* slots = nullptr;
    if (capacity * sizeof(Entry) >= kMapFromBytes) {
      tag_pages = map_pages(capacity, Backing::huge_now_if_free);
      slot_pages = map_pages(capacity * sizeof(Entry), Backing::huge_now_if_free);
      tags = reinterpret_cast<uint8_t*>(tag_pages.get());
      slots = reinterpret_cast<Entry*>(slot_pages.get());
    } else {
      tags = static_cast<uint8_t*>(std::calloc(capacity, 1));
      slots = static_cast<Entry*>(std::malloc(capacity * sizeof(Entry)));
      if (!tags || !slots) {
        std::free(tags);
        std::free(slots);
        throw std::bad_alloc();
      }
    }
    const size_t mask = capacity - 1;
    for (size_t i = 0; i < capacity_; ++i) {
      if (tags_[i] == kEmpty) continue;
      size_t j = Hash{}(slots_[i].first) & mask;
      while (tags[j] != kEmpty) j = (j + 1) & mask;
      new (&slots[j]) Entry(std::move(slots_[i]));
      slots_[i].~Entry();
      tags[j] = tags_[i];
    }
    free_arrays();
    tag_pages_ = std::move(tag_pages);
    slot_pages_ = std::move(slot_pages);
    tags_ = tags;
    slots_ = slots;
    capacity_ = capacity;
  }

  // Doubles the capacity. Mapped arrays grow where they are: their pages move instead of
  // being copied, and only the new half is fresh memory, which the system must zero first
  // (under load the larger cost of a doubling, more than moving the entries).
  void grow() {
    if (!tag_pages_) {
      rehash(capacity_ * 2);
      return;
    }
    const size_t old_capacity = capacity_;
    grow_pages(tag_pages_, 2 * old_capacity, Backing::huge_now_if_free);
    tags_ = reinterpret_cast<uint8_t*>(tag_pages_.get());
    grow_pages(slot_pages_, 2 * old_capacity * sizeof(Entry), Backing::huge_now_if_free);
    slots_ = reinterpret_cast<Entry*>(slot_pages_.get());
    capacity_ = 2 * old_capacity;
    const size_t mask = capacity_ - 1;
    // The run that wraps past the old end is set aside and put back last, so that the walk
    // below meets every other run from its start: an entry then finds its new place among
    // slots already walked (or in the new half), never in one it has yet to move out of.
    size_t wrapped_end = 0;
    while (tags_[wrapped_end] != kEmpty) ++wrapped_end;
    std::vector<Entry> wrapped;
    wrapped.reserve(wrapped_end);
    for (size_t i = 0; i < wrapped_end; ++i) {
      wrapped.push_back(std::move(slots_[i]));
      slots_[i].~Entry();
      tags_[i] = kEmpty;
    }
    for (size_t i = wrapped_end; i < old_capacity; ++i) {
      if (tags_[i] == kEmpty) continue;
      size_t j = Hash{}(slots_[i].first) & mask;
      while (j != i && tags_[j] != kEmpty) j = (j + 1) & mask;
      if (j == i) continue;  // still reached from its home
      new (&slots_[j]) Entry(std::move(slots_[i]));
      slots_[i].~Entry();
      tags_[j] = tags_[i];
      tags_[i] = kEmpty;
    }
    for (Entry& entry : wrapped) {
      const size_t hash = Hash{}(entry.first);
      size_t j = hash & mask;
      while (tags_[j] != kEmpty) j = (j + 1) & mask;
      new (&slots_[j]) Entry(std::move(entry));
      tags_[j] = tag_of(hash);
    }
  }

  void free_arrays() {
    if (tag_pages_) {
      tag_pages_.reset();
      slot_pages_.reset();
    } else {
      std::free(tags_);
      std::free(slots_);
    }
  }

  void release() {
    clear();
    free_arrays();
    tags_ = nullptr;
    slots_ = nullptr;
    capacity_ = 0;
  }

  Pages tag_pages_;  // set when the arrays are mapped rather than allocated
  Pages slot_pages_;
  uint8_t* tags_ = nullptr;
  Entry* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace base
