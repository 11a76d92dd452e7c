/*
 * Keeps a hash map and an age list in step: each key stands once in both, and its map node holds
 * its place in the list, so refiling and extracting need no search.
 */
#include "rns-transport/actor/receipt_table.hpp"

namespace rns::transport {

void ReceiptTable::insert_or_assign(const Hash16& key, wire::PacketReceipt receipt,
                                    std::optional<base::ByteVec> message_id,
                                    std::optional<crypto::Key32> recipient_key) {
  auto [it, inserted] = entries_.try_emplace(key);
  Node& node = it->second;
  node.entry = Entry{std::move(receipt), std::move(message_id), recipient_key};
  if (inserted) {
    node.position = order_.insert(order_.end(), key);
  } else {
    // Splicing moves the list node itself, so the stored `position` stays valid.
    order_.splice(order_.end(), order_, node.position);
  }
  while (entries_.size() > max_entries_) {
    // The map entry goes first, because `pop_front` destroys the key used to find it.
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

const ReceiptTable::Entry* ReceiptTable::find(const Hash16& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

std::optional<ReceiptTable::Entry> ReceiptTable::extract(const Hash16& key) {
  auto node = entries_.extract(key);
  if (!node) return std::nullopt;
  order_.erase(node.mapped().position);
  return std::move(node.mapped().entry);
}

void ReceiptTable::clear() {
  entries_.clear();
  order_.clear();
}

}  // namespace rns::transport
