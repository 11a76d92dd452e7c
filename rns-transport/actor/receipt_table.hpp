#pragma once
// The receipts of packets this node sent, waiting for their delivery proofs.

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-wire/receipt.hpp"

namespace rns::transport {

using base::Hash16;

inline constexpr size_t kMaxReceipts = 1024;

// Receipts by truncated packet hash, each with the message id its delivery proof reports, at
// most `max_entries` of them: a new receipt pushes the oldest out, without its callbacks.
// Every outbound data packet makes one, so the cap holds at each insert rather than being
// restored later by sorting a pile of them.
class ReceiptTable {
 public:
  struct Entry {
    wire::PacketReceipt receipt;
    std::optional<base::ByteVec> message_id;
    std::optional<crypto::Key32> recipient_key;  // set: the proof must carry its signature
  };

  explicit ReceiptTable(size_t max_entries = kMaxReceipts) : max_entries_(max_entries) {}

  bool contains(const Hash16& key) const { return entries_.contains(key); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The receipt under `key`; throws std::out_of_range when there is none.
  wire::PacketReceipt& at(const Hash16& key) { return entries_.at(key).entry.receipt; }
  const wire::PacketReceipt& at(const Hash16& key) const { return entries_.at(key).entry.receipt; }
  // The message id under `key`; throws std::out_of_range when there is no receipt.
  const std::optional<base::ByteVec>& message_id(const Hash16& key) const { return entries_.at(key).entry.message_id; }

  // Files the receipt as the newest, replacing one under the same key.
  void insert_or_assign(const Hash16& key, wire::PacketReceipt receipt,
                        std::optional<base::ByteVec> message_id = std::nullopt,
                        std::optional<crypto::Key32> recipient_key = std::nullopt);
  // The entry under `key`; nullptr when there is none.
  const Entry* find(const Hash16& key) const;
  // Takes the entry under `key` out.
  std::optional<Entry> extract(const Hash16& key);
  void clear();

  // Calls `fn(receipt)` on each receipt, oldest first.
  template <typename Fn>
  void for_each(Fn&& fn) {
    for (const Hash16& key : order_) fn(entries_.at(key).entry.receipt);
  }
  // Removes the entries whose receipt `pred` holds for; returns how many.
  template <typename Pred>
  size_t erase_if(Pred&& pred) {
    size_t removed = 0;
    for (auto it = order_.begin(); it != order_.end();) {
      auto entry = entries_.find(*it);
      if (!pred(std::as_const(entry->second.entry.receipt))) {
        ++it;
        continue;
      }
      entries_.erase(entry);
      it = order_.erase(it);
      ++removed;
    }
    return removed;
  }

 private:
  struct Node {
    Entry entry;
    std::list<Hash16>::iterator position;  // in order_
  };

  std::unordered_map<Hash16, Node, base::ArrayHash> entries_;
  std::list<Hash16> order_;  // oldest first
  size_t max_entries_;
};

}  // namespace rns::transport
