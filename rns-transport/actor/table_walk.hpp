#pragma once
// Walking a hash table a slice at a time, so that a job over a big table can spread its work
// over several maintenance passes instead of holding the actor for all of it at once.

#include <cstddef>
#include <vector>

#include "base/flat_table.hpp"

namespace rns::transport {

// Where a walk stands: the next bucket to visit, of a table with `bucket_count` buckets.
// Between slices the table may change. Entries added to buckets already visited wait for the
// next walk; a rehash moves every entry, so a changed bucket count starts the walk again
// (rare: tables rehash only when they grow by a factor).
struct TableCursor {
  size_t next_bucket = 0;
  size_t bucket_count = 0;  // 0: no walk in progress
};

// Empty buckets are read in sequence, entries each from somewhere else in memory: a step
// of a walk is one entry, or this many buckets.
inline constexpr size_t kBucketsPerStep = 16;

// Visits the entries of `table` bucket by bucket from the cursor on, spending steps of
// `budget`; `visit(key, value)` returns true to erase the entry. Stops when the budget is
// spent (false: call again later) or at the end of the table (true; the cursor is then
// reset). A whole bucket is visited once begun, so the budget may be overdrawn by the length
// of one bucket's chain.
template <typename Table, typename Visit>
bool walk_slice(Table& table, TableCursor& cursor, size_t& budget, Visit&& visit) {
  if (cursor.bucket_count != table.bucket_count()) cursor = TableCursor{0, table.bucket_count()};
  std::vector<typename Table::key_type> doomed;
  while (cursor.next_bucket < cursor.bucket_count) {
    if (budget == 0) return false;
    const size_t bucket = cursor.next_bucket++;
    if (bucket % kBucketsPerStep == 0) --budget;
    for (auto it = table.begin(bucket); it != table.end(bucket); ++it) {
      if (budget > 0) --budget;
      if (visit(it->first, it->second)) doomed.push_back(it->first);
    }
    for (const auto& key : doomed) table.erase(key);
    doomed.clear();
  }
  cursor = TableCursor{};
  return true;
}

// The same over a flat table, whose buckets are its slots. An erasure moves later entries
// back, so the walk looks at the erased slot again; an entry moved over the end of the
// array, from its start, is then seen a second time.
template <typename Key, typename Value, typename Hash, typename Visit>
bool walk_slice(base::FlatTable<Key, Value, Hash>& table, TableCursor& cursor, size_t& budget, Visit&& visit) {
  if (cursor.bucket_count != table.capacity()) cursor = TableCursor{0, table.capacity()};
  while (cursor.next_bucket < cursor.bucket_count) {
    if (budget == 0) return false;
    const size_t slot = cursor.next_bucket;
    if (!table.occupied(slot)) {
      if (slot % kBucketsPerStep == 0) --budget;
      ++cursor.next_bucket;
      continue;
    }
    --budget;
    auto& entry = table.entry_at(slot);
    if (visit(entry.first, entry.second)) {
      table.erase_slot(slot);
    } else {
      ++cursor.next_bucket;
    }
  }
  cursor = TableCursor{};
  return true;
}

}  // namespace rns::transport
