#pragma once
// A propagation node's message store: an index in memory keyed by transient id, and, for a
// node on disk, one file per message (the message followed by its 32-byte stamp).
//
// The node has no lock of its own; its owner guards it with one mutex for each operation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "lxmf-core/propagation/store_name.hpp"
#include "lxmf-core/router_state.hpp"

namespace lxmf {

// A node's limits, fixed at creation.
struct PropagationNodeConfig {
  uint64_t storage_limit = 268'435'456;
  uint64_t message_expiry = 2'592'000;
  uint64_t max_message_size = 1'024'000;
  uint8_t stamp_cost = 0;
  uint8_t peering_cost = 18;
};

// The index record of one stored message.
struct PropagationEntry {
  base::Hash32 transient_id{};
  base::Hash32 message_hash{};
  base::Hash16 destination_hash{};
  double received = 0.0;
  uint64_t size = 0;  // the message without its stamp
  uint8_t stamp_bits = 0;
  // The file ends in the 32-byte stamp, which readers strip before serving the message.
  bool has_trailing_stamp = false;
  // The file's own name in the directory; empty for an entry that has no file.
  std::string file_name;
  friend bool operator==(const PropagationEntry&, const PropagationEntry&) = default;
};

// How a propagated message was taken.
enum class StoreResult : uint8_t { Accepted, Rejected, Dropped };

// Messages at or below this size cannot hold a stamp and a message.
inline constexpr size_t kMinPropagatedMessageSize = 145;
inline constexpr size_t kPropagationStampSize = 32;

// The most a stored message's file holds: the largest message the node takes, and its stamp.
inline uint64_t max_store_file_size(const PropagationNodeConfig& config) {
  return config.max_message_size + kPropagationStampSize;
}

struct PropagationNode {
  PropagationNodeConfig config;
  base::Hash16 destination_hash{};
  std::optional<std::filesystem::path> storage_path;
  std::unordered_map<base::Hash32, PropagationEntry, base::ArrayHash> messages;
  uint64_t stored_bytes = 0;
  std::unordered_set<base::Hash16, base::ArrayHash> ignored_destinations;
  std::unordered_set<base::Hash16, base::ArrayHash> prioritised_destinations;
  TimestampMap local_deliveries;
  TimestampMap locally_processed;
  // Identity -> time of its last judged offer; entries past the throttle time are pruned.
  std::unordered_map<base::Hash16, double, base::ArrayHash> offer_throttle;
  double offer_throttle_pruned_at = 0.0;
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
};

// A node without a directory.
PropagationNode new_in_memory_propagation_node(const PropagationNodeConfig& config,
                                               const base::Hash16& destination_hash);

// A node on `dir` (created if missing), its index rebuilt from the message files there.
std::expected<PropagationNode, base::IoError> load_propagation_store(
    const PropagationNodeConfig& config, const base::Hash16& destination_hash, const std::filesystem::path& dir,
    std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());

// An entry received now, without a file.
PropagationEntry new_propagation_entry(const PropagationNode& node, const base::Hash32& transient_id,
                                       const base::Hash32& message_hash, const base::Hash16& destination_hash,
                                       uint64_t size, uint8_t stamp_value);

bool contains_propagation_entry(const PropagationNode& node, const base::Hash32& transient_id);

// Indexes `entry` unless its destination is ignored; false then, and nothing changes.
bool insert_propagation_entry(PropagationNode& node, PropagationEntry entry);

// Takes an entry out of the index; its file stays.
std::optional<PropagationEntry> remove_propagation_entry(PropagationNode& node, const base::Hash32& transient_id);

// The one way a propagated message (message followed by a 32-byte stamp) enters the store.
StoreResult store_propagated_message(PropagationNode& node, base::ByteSpan message);

// store_propagated_message in steps, for callers that leave the node's lock during the
// workblock: the precheck (cheap, under the lock) ends the deposit with a result or lets it go
// on; the stamp's value (a 1,000-round workblock) needs no node; the store checks again.
base::Hash32 propagation_transient_id(base::ByteSpan message);
std::optional<StoreResult> precheck_propagated_message(const PropagationNode& node, base::ByteSpan message,
                                                       const base::Hash32& transient_id);
uint8_t propagation_stamp_value(base::ByteSpan message, const base::Hash32& transient_id);
StoreResult store_stamped_message(PropagationNode& node, base::ByteSpan message, const base::Hash32& transient_id,
                                  uint8_t value);

// Drops from the index every entry received more than `expiry_seconds` ago.
void expire_propagation_entries(PropagationNode& node, uint64_t expiry_seconds);

// Drops the heaviest entries (size by age, prioritised destinations lighter) until the store
// is within `limit` bytes.
void enforce_propagation_storage_limit(PropagationNode& node, uint64_t limit);

// Expiry and trimming by the node's own limits; when they removed entries, deletes the files
// of messages no longer indexed.
void prune_propagation_node(PropagationNode& node);

// The file of each indexed id, in the order given; ids not indexed are skipped.
std::vector<std::pair<std::filesystem::path, base::Hash32>> message_paths_for_ids(
    const PropagationNode& node, const std::vector<base::Hash32>& ids);

}  // namespace lxmf
