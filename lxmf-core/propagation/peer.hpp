#pragma once
// The peers of a propagation node: one record per peer node, the ".peer" file that remembers
// which stored messages a peer has handled, and the peering key offered to it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/io_error.hpp"
#include "base/msgpack/reader.hpp"
#include "lxmf-core/propagation/store.hpp"
#include "lxmf-core/stamp.hpp"

namespace lxmf {

using HashSet32 = std::unordered_set<base::Hash32, base::ArrayHash>;

// A propagation peer (times in seconds since the epoch).
struct PropagationPeer {
  double created_at = 0.0;
  double last_heard = 0.0;
  base::Hash16 peer_hash{};
  // Stored messages the peer has not handled, as load_peer_file last found them.
  std::vector<base::Hash32> unhandled_ids;
  // Stored messages the peer has handled: from its file, and joined as the sync learns more.
  HashSet32 handled_ids;
  // Seconds of the last sync attempt; 0 for a peer never tried.
  double last_sync_attempt = 0.0;
  uint64_t offered = 0;
  uint64_t accepted = 0;
  // Set for peers the rotation must keep.
  bool excluded = false;
  // The stamp cost the peer announced for peering, and the key found for it.
  uint8_t peering_cost = 0;
  std::optional<Stamp> peering_key;
  friend bool operator==(const PropagationPeer&, const PropagationPeer&) = default;
};

struct PropagationPeers {
  std::unordered_map<base::Hash16, PropagationPeer, base::ArrayHash> peers;
  std::unordered_set<base::Hash16, base::ArrayHash> static_peers;
};

// The decoded content of a peer file.
struct PeerFileRecord {
  base::Hash16 peer_hash{};
  HashSet32 handled_ids;
};

// "<32 hex digits>.peer".
std::string peer_file_name(const base::Hash16& peer_hash);

// The record a peer file holds; an error for any other shape or a peer hash not 16 bytes long.
std::expected<PeerFileRecord, base::RecordError> decode_peer_file(base::ByteSpan bytes);
// Nine elements: peer hash, neutral values, then the handled ids as bin values.
base::ByteVec encode_peer_file(const base::Hash16& peer_hash, const std::vector<base::Hash32>& handled_ids);

// The peer's unhandled ids (stored messages not in its file's handled list, in index order);
// creates its record if missing and remembers both lists in it. The caller holds the node's lock.
std::vector<base::Hash32> load_peer_file(const PropagationNode& node, PropagationPeers& peers,
                                         const base::Hash16& peer_hash);

// A peer file's place and bytes, to be written later; taken under the node's lock.
struct PeerFileWrite {
  std::filesystem::path path;
  base::ByteVec bytes;
};

// What save_peer_file writes; nothing for a node without a directory.
std::optional<PeerFileWrite> peer_file_write(const PropagationNode& node, const PropagationPeer& peer);

// Writes the peer's handled ids that are still stored to its file (temporary file, then
// rename). Nothing to do for a node without a directory.
std::expected<void, base::IoError> save_peer_file(const PropagationNode& node, const PropagationPeer& peer);

// Forgets a peer, static or not.
void remove_propagation_peer(PropagationPeers& peers, const base::Hash16& peer_hash);

// Material of the peering key for a peer: its destination hash, then our identity hash.
base::ByteVec peering_key_material(const base::Hash16& peer_hash, const base::Hash16& own_identity_hash);

// A key meeting `cost` over the 25-round workblock of the material; nothing when the bounded
// search gave up. Slow for real costs: run it without the node's lock.
std::optional<Stamp> search_peering_key(const base::Hash16& peer_hash, const base::Hash16& own_identity_hash,
                                        uint8_t cost, unsigned threads = default_search_threads());

}  // namespace lxmf
