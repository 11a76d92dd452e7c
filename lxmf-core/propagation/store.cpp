/*
 * Keeps a node's messages in an index in memory and, when a storage path is set, in one file each,
 * whose name carries enough to rebuild the index from a directory listing. A deposit passes a
 * cheap check, the costly stamp computation and the same check again, then its file is written and
 * last its entry is indexed. Removal touches the index alone, and pruning later deletes the files
 * that no entry claims. The total in stored_bytes must follow the sizes of the indexed entries, so
 * insertion and removal go through the two functions that adjust it.
 */
#include "lxmf-core/propagation/store.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStoreLogTarget = "lxmf_core::propagation_node";

// Data shorter than 16 bytes leaves the rest of the hash zero, so an empty file is not read past
// its end.
base::Hash16 store_leading_hash(base::ByteSpan data) {
  base::Hash16 out{};
  std::copy_n(data.begin(), std::min(data.size(), out.size()), out.begin());
  return out;
}

// A directory entry's name when it may be a message file.
std::optional<std::string> store_candidate_name(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return std::nullopt;  // follows symbolic links
  std::string name = entry.path().filename().string();
  // The load and the orphan sweep share this filter, so a name reserved here is neither indexed
  // nor deleted. A new kind of file in the directory must be kept out in the same way.
  if (!base::is_valid_utf8(name) || is_reserved_store_name(name)) return std::nullopt;
  return name;
}

// Which part of a loaded file is the message: the name's id is the hash of the message, so a
// file that is exactly the message, or the message and a stamp, tells itself apart.
PropagationEntry store_entry_from_file(const StoreFileName& parsed, std::string name, base::ByteSpan bytes) {
  PropagationEntry entry;
  entry.transient_id = parsed.transient_id;
  entry.received = parsed.received;
  entry.stamp_bits = parsed.stamp_value;
  entry.file_name = std::move(name);
  base::ByteSpan message = bytes;
  // Take a file of 232 bytes. If all of it hashes to the id in the name, it is a bare message of
  // size 232. If the first 200 bytes do, it is a message of size 200 and a stamp. If neither does,
  // all 232 bytes stand as the message for now.
  entry.message_hash = rns::crypto::full_hash(bytes);
  if (entry.message_hash == parsed.transient_id) {
    entry.has_trailing_stamp = false;
  } else if (bytes.size() >= kPropagationStampSize &&
             rns::crypto::full_hash(bytes.first(bytes.size() - kPropagationStampSize)) == parsed.transient_id) {
    message = bytes.first(bytes.size() - kPropagationStampSize);
    entry.message_hash = parsed.transient_id;
    entry.has_trailing_stamp = true;
  } else {
    entry.has_trailing_stamp = true;  // undecided until the bytes decode as a message
  }
  entry.size = message.size();
  // The leading bytes serve as the destination unless the message decodes below and supplies its
  // own; a deposit takes its destination the same way.
  entry.destination_hash = store_leading_hash(message);
  if (auto unpacked = unpack_lxmf_message(message); unpacked && unpacked->message_id) {
    entry.message_hash = *unpacked->message_id;
    entry.destination_hash = unpacked->destination_hash;
    // The sizes are equal when no stamp was split off, so a successful decode of the whole file
    // settles the undecided case: nothing trails the message.
    if (message.size() == bytes.size()) entry.has_trailing_stamp = false;
  }
  return entry;
}

// The new name is a reserved one, so later loads skip the file. If the rename fails, the file
// keeps its name and the next load tries it again.
void store_quarantine(const fs::path& path) {
  std::error_code ignored;
  fs::rename(path, path.parent_path() / corrupt_store_name(path.filename().string()), ignored);
}

struct StoreLoadCounts {
  uint64_t loaded = 0;
  uint64_t quarantined = 0;
};

// A name that does not parse is passed over and its file left alone; quarantine is for a file that
// is named like a message but cannot be read.
void store_load_file(PropagationNode& node, const fs::directory_entry& dir_entry, StoreLoadCounts& counts) {
  auto name = store_candidate_name(dir_entry);
  if (!name) return;
  auto parsed = parse_store_filename(*name);
  if (!parsed) return;
  // The cap follows the config given at this load, 1,024,032 bytes by default, and not the one in
  // force when the file was written.
  auto bytes = base::read_own_file(dir_entry.path(), max_store_file_size(node.config));
  if (!bytes) {
    BASE_LOG(warn, kStoreLogTarget, "quarantining unreadable propagation message",
             {"file", dir_entry.path().string()}, {"error", bytes.error().message()});
    store_quarantine(dir_entry.path());
    ++counts.quarantined;
    return;
  }
  // Two files can carry the same id with different times. The first one listed wins, in whatever
  // order the directory gives them, and the other stays on disk uncounted.
  if (contains_propagation_entry(node, parsed->transient_id)) return;
  (void)insert_propagation_entry(node, store_entry_from_file(*parsed, std::move(*name), *bytes));
  ++counts.loaded;
}

// The higher the result, the sooner the entry is dropped. Age adds a quarter per day with a floor
// of 1, so the first four days weigh the same. At eight days the factor is 2: a 1,000-byte message
// scores 2,000, or 200 if its destination is prioritised.
double store_priority(const PropagationNode& node, const PropagationEntry& entry, double now) {
  double age_factor = ((now - entry.received) / 86'400.0) * 0.25;
  // NaN needs its own test because it compares false with 1.0, and a NaN score would break the
  // ordering that std::sort relies on. A received time in the future gives a negative age and also
  // ends at 1.
  if (std::isnan(age_factor) || age_factor < 1.0) age_factor = 1.0;
  const double weight = node.prioritised_destinations.contains(entry.destination_hash) ? age_factor * 0.1 : age_factor;
  return weight * static_cast<double>(entry.size);
}

fs::path store_entry_path(const fs::path& dir, const PropagationEntry& entry) {
  // A loaded file may have a two-part name or a fractional time, which store_file_name would not
  // reproduce, so the name found on disk comes first.
  if (!entry.file_name.empty()) return dir / entry.file_name;
  return dir / store_file_name(entry.transient_id, entry.received, entry.stamp_bits);
}

// Needs storage_path to be set, as it is dereferenced unchecked. A listing error ends the sweep
// early, and the files not reached wait for a later one.
void store_delete_orphans(const PropagationNode& node) {
  std::error_code ec;
  fs::directory_iterator it(*node.storage_path, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto name = store_candidate_name(*it);
    if (!name) continue;
    auto parsed = parse_store_filename(*name);
    if (!parsed || contains_propagation_entry(node, parsed->transient_id)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

PropagationNode new_in_memory_propagation_node(const PropagationNodeConfig& config,
                                               const base::Hash16& destination_hash) {
  PropagationNode node;
  node.config = config;
  node.destination_hash = destination_hash;
  return node;
}

// Returns an error when the directory cannot be created or opened. A bad file is set aside
// instead, and a listing that breaks off keeps the entries read so far.
std::expected<PropagationNode, base::IoError> load_propagation_store(const PropagationNodeConfig& config,
                                                                     const base::Hash16& destination_hash,
                                                                     const fs::path& dir,
                                                                     std::shared_ptr<const base::Clock> clock) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
  PropagationNode node = new_in_memory_propagation_node(config, destination_hash);
  node.storage_path = dir;
  node.clock = std::move(clock);
  if (!fs::exists(dir, ec)) return node;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(base::IoError::from_errno(ec.value()));
  StoreLoadCounts counts;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    store_load_file(node, *it, counts);
  }
  // Tested again after the loop because a failed increment can also turn the iterator into the
  // end, which leaves the loop without passing the check inside it.
  if (ec) {
    // The listing cannot go on past an entry it failed to read.
    BASE_LOG(warn, kStoreLogTarget, "skipping unreadable messagestore entry", {"error", ec.message()});
    ++counts.quarantined;
  }
  if (counts.loaded > 0 || counts.quarantined > 0) {
    BASE_LOG(info, kStoreLogTarget, "loaded propagation messages from disk", {"loaded", counts.loaded},
             {"quarantined", counts.quarantined});
  }
  return node;
}

// Reads node.clock, which must not be null. The file name and the trailing-stamp flag keep their
// defaults until the caller decides on a file.
PropagationEntry new_propagation_entry(const PropagationNode& node, const base::Hash32& transient_id,
                                       const base::Hash32& message_hash, const base::Hash16& destination_hash,
                                       uint64_t size, uint8_t stamp_value) {
  PropagationEntry entry;
  entry.transient_id = transient_id;
  entry.message_hash = message_hash;
  entry.destination_hash = destination_hash;
  entry.received = node.clock->now_timestamp();
  entry.size = size;
  entry.stamp_bits = stamp_value;
  return entry;
}

bool contains_propagation_entry(const PropagationNode& node, const base::Hash32& transient_id) {
  return node.messages.contains(transient_id);
}

bool insert_propagation_entry(PropagationNode& node, PropagationEntry entry) {
  if (node.ignored_destinations.contains(entry.destination_hash)) return false;
  node.stored_bytes += entry.size;
  const base::Hash32 id = entry.transient_id;
  if (auto old = node.messages.find(id); old != node.messages.end()) {
    // Replacing an entry must not count it twice: with 1,000 bytes stored, a 500-byte entry over a
    // 300-byte one gives 1,500 - 300 = 1,200. The min keeps the unsigned total from wrapping below
    // zero.
    node.stored_bytes -= std::min(node.stored_bytes, old->second.size);
  }
  node.messages.insert_or_assign(id, std::move(entry));
  return true;
}

std::optional<PropagationEntry> remove_propagation_entry(PropagationNode& node, const base::Hash32& transient_id) {
  auto it = node.messages.find(transient_id);
  if (it == node.messages.end()) return std::nullopt;
  PropagationEntry entry = std::move(it->second);
  node.messages.erase(it);
  node.stored_bytes -= std::min(node.stored_bytes, entry.size);
  return entry;
}

base::Hash32 propagation_transient_id(base::ByteSpan message) {
  // Runs before the size check, so a message under 32 bytes must not underflow here: it yields the
  // hash of no bytes, and the precheck then rejects it.
  return rns::crypto::full_hash(message.first(message.size() - std::min(message.size(), kPropagationStampSize)));
}

std::optional<StoreResult> precheck_propagated_message(const PropagationNode& node, base::ByteSpan message,
                                                       const base::Hash32& transient_id) {
  // Has to come first, since the subtraction of the stamp size below would wrap for a message
  // shorter than 32 bytes.
  if (message.size() < kMinPropagatedMessageSize) return StoreResult::Rejected;
  if (contains_propagation_entry(node, transient_id)) return StoreResult::Dropped;
  const uint64_t data_size = message.size() - kPropagationStampSize;
  // The incoming size is not added to stored_bytes here, so a store exactly at its limit still
  // takes one more message, and pruning trims it later.
  if (node.stored_bytes > node.config.storage_limit || data_size > node.config.max_message_size) {
    return StoreResult::Dropped;
  }
  return std::nullopt;
}

// The message must hold at least 32 bytes, which the precheck ensures; last() on a shorter span is
// undefined.
uint8_t propagation_stamp_value(base::ByteSpan message, const base::Hash32& transient_id) {
  const base::ByteVec workblock = stamp_workblock(transient_id, kPropagationStampRounds);
  // A value of 256 (an all-zero digest) cannot be named in a file; it still meets every cost.
  return static_cast<uint8_t>(std::min(stamp_value(workblock, message.last(kPropagationStampSize)), 255u));
}

StoreResult store_stamped_message(PropagationNode& node, base::ByteSpan message, const base::Hash32& transient_id,
                                  uint8_t value) {
  // Repeated because the caller may have let go of the lock during the workblock, when another
  // deposit could have stored this id or filled the store.
  if (auto ended = precheck_propagated_message(node, message, transient_id)) return *ended;
  if (value < node.config.stamp_cost) return StoreResult::Rejected;
  const base::ByteSpan data = message.first(message.size() - kPropagationStampSize);
  // The message is not decoded here, so its transient id also stands as the message hash.
  PropagationEntry entry =
      new_propagation_entry(node, transient_id, transient_id, store_leading_hash(data), data.size(), value);
  // Insertion would refuse an ignored destination too, but only after the file had been written.
  if (node.ignored_destinations.contains(entry.destination_hash)) return StoreResult::Dropped;
  if (node.storage_path) {
    entry.file_name = store_file_name(transient_id, entry.received, value);
    entry.has_trailing_stamp = true;
    // The file gets the message with its stamp, while entry.size counts the message alone. Writing
    // before indexing means a failed write leaves no entry without a file.
    auto written = base::write_private_file(*node.storage_path / entry.file_name, message);
    if (!written) {
      BASE_LOG(warn, kStoreLogTarget, "failed to persist propagated message", {"error", written.error().message()});
      return StoreResult::Dropped;
    }
  }
  return insert_propagation_entry(node, std::move(entry)) ? StoreResult::Accepted : StoreResult::Dropped;
}

StoreResult store_propagated_message(PropagationNode& node, base::ByteSpan message) {
  const base::Hash32 transient_id = propagation_transient_id(message);
  // The cheap checks come before the workblock, so repeats and a full store cost no work.
  if (auto ended = precheck_propagated_message(node, message, transient_id)) return *ended;
  return store_stamped_message(node, message, transient_id, propagation_stamp_value(message, transient_id));
}

void expire_propagation_entries(PropagationNode& node, uint64_t expiry_seconds) {
  const double cutoff = node.clock->now_timestamp() - static_cast<double>(expiry_seconds);
  // Ids are collected first because erasing from the map inside the loop would invalidate its
  // iterator. At time 3,000,000 with the default expiry the cutoff is 408,000, and an entry
  // received exactly then is kept.
  std::vector<base::Hash32> expired;
  for (const auto& [id, entry] : node.messages) {
    if (entry.received < cutoff) expired.push_back(id);
  }
  for (const auto& id : expired) remove_propagation_entry(node, id);
}

void enforce_propagation_storage_limit(PropagationNode& node, uint64_t limit) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (node.stored_bytes <= limit) return;
  const uint64_t excess = node.stored_bytes - limit;
  const double now = node.clock->now_timestamp();
  // The pointers lead into the map and stay valid because nothing is erased until ranking is done;
  // removal then works from copied ids.
  std::vector<std::pair<double, const PropagationEntry*>> ranked;
  ranked.reserve(node.messages.size());
  for (const auto& [id, entry] : node.messages) ranked.emplace_back(store_priority(node, entry, now), &entry);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<base::Hash32> removal;
  uint64_t freed = 0;
  for (const auto& [priority, entry] : ranked) {
    // With 1,200 bytes stored and a limit of 1,000, the excess is 200. If a 400-byte entry ranks
    // first, it goes alone and 800 bytes remain.
    if (freed >= excess) break;
    removal.push_back(entry->transient_id);
    freed += entry->size;
  }
  for (const auto& id : removal) remove_propagation_entry(node, id);
}

void prune_propagation_node(PropagationNode& node) {
  const size_t before = node.messages.size();
  // Expiry runs first, so that trimming counts only what is left and does not drop live messages
  // to make up for expired ones.
  expire_propagation_entries(node, node.config.message_expiry);
  enforce_propagation_storage_limit(node, node.config.storage_limit);
  // The directory is listed only if this call removed something. A file whose entry was removed
  // elsewhere therefore stays until a prune that also drops an entry.
  if (node.messages.size() >= before || !node.storage_path) return;
  store_delete_orphans(node);
}

std::vector<std::pair<fs::path, base::Hash32>> message_paths_for_ids(const PropagationNode& node,
                                                                     const std::vector<base::Hash32>& ids) {
  std::vector<std::pair<fs::path, base::Hash32>> out;
  if (!node.storage_path) return out;
  for (const auto& id : ids) {
    auto it = node.messages.find(id);
    // The path is built from the entry and not checked on disk, so opening it can still fail.
    if (it != node.messages.end()) out.emplace_back(store_entry_path(*node.storage_path, it->second), id);
  }
  return out;
}

}  // namespace lxmf
