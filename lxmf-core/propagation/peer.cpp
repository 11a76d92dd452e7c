/*
 * Keeps a peer's handled messages across restarts and works out from them what is still to be
 * offered. Loading reads the peer's file, subtracts its ids from the node's index and puts both
 * lists in the peer's record; saving writes back the handled ids that the index still contains.
 * Encoder and decoder share one nine-element layout, so a change to one must be made in the other.
 * Forgetting a peer and searching for its peering key work apart from the file.
 */
#include "lxmf-core/propagation/peer.hpp"

#include <algorithm>

#include "base/file.hpp"
#include "base/msgpack/record.hpp"
#include "base/msgpack/writer.hpp"

namespace lxmf {
namespace {

constexpr size_t kPeerFileElements = 9;

std::expected<void, base::RecordError> peer_file_check(bool ok, const msgpack::object& value,
                                                       std::string_view expected) {
  if (ok) return {};
  return std::unexpected(base::invalid_type_error(value, expected));
}

bool peer_file_is_uint_at_most(const msgpack::object& value, uint64_t max) {
  // The type is tested first because `via` is a union: reading `u64` from another kind of value
  // would misread its bits.
  return value.type == msgpack::type::POSITIVE_INTEGER && value.via.u64 <= max;
}

bool peer_file_is_number(const msgpack::object& value) {
  return value.type == msgpack::type::POSITIVE_INTEGER || value.type == msgpack::type::NEGATIVE_INTEGER ||
         value.type == msgpack::type::FLOAT32 || value.type == msgpack::type::FLOAT64;
}

// Elements 1 to 7 carry nothing this node uses, but their types must hold.
std::expected<void, base::RecordError> peer_file_check_middle(std::span<const msgpack::object> items) {
  using msgpack::type::BOOLEAN;
  using msgpack::type::NIL;
  // Accepts nil or an integer from 0 to 255; 256 or -1 is an error.
  const auto nil_or_u8 = [](const msgpack::object& v) { return v.type == NIL || peer_file_is_uint_at_most(v, 255); };
  // Entry i describes element i + 1, as element 0 is the peer hash. The elements are indexed
  // without a bounds check, so the caller must have verified the length first.
  const std::array<std::pair<bool, std::string_view>, 7> checks{{
      {peer_file_is_number(items[1]), "a number"},
      {peer_file_is_uint_at_most(items[2], UINT32_MAX), "u32"},
      {peer_file_is_uint_at_most(items[3], 255), "u8"},
      {nil_or_u8(items[4]), "option u8"},
      {nil_or_u8(items[5]), "option u8"},
      {items[6].type == BOOLEAN, "a boolean"},
      {items[7].type == BOOLEAN, "a boolean"},
  }};
  for (size_t i = 0; i < checks.size(); ++i) {
    if (auto ok = peer_file_check(checks[i].first, items[i + 1], checks[i].second); !ok) return ok;
  }
  return {};
}

std::expected<HashSet32, base::RecordError> peer_file_handled(const msgpack::object& value) {
  auto list = base::read_array(value);
  if (!list) return std::unexpected(list.error());
  HashSet32 handled;
  for (const msgpack::object& item : *list) {
    auto bytes = base::read_bytes(item);
    if (!bytes) return std::unexpected(bytes.error());
    // An id of another length is skipped, while an item that is not bytes fails the whole record
    // above. Repeated ids collapse in the set.
    if (bytes->size() != 32) continue;
    base::Hash32 id;
    std::ranges::copy(*bytes, id.begin());
    handled.insert(id);
  }
  return handled;
}

}  // namespace

std::string peer_file_name(const base::Hash16& peer_hash) { return base::to_hex(peer_hash) + ".peer"; }

std::expected<PeerFileRecord, base::RecordError> decode_peer_file(base::ByteSpan bytes) {
  auto decoded = base::DecodedValue::parse(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  auto items = base::read_array(decoded->root());
  if (!items) return std::unexpected(items.error());
  // This check must stay ahead of the indexing below, which reaches up to element 8.
  if (items->size() != kPeerFileElements) {
    return std::unexpected(base::RecordError{"array had incorrect length, expected 9"});
  }
  auto peer_hash = base::read_fixed_bytes<16>((*items)[0]);
  if (!peer_hash) return std::unexpected(peer_hash.error());
  if (auto middle = peer_file_check_middle(*items); !middle) return std::unexpected(middle.error());
  auto handled = peer_file_handled((*items)[8]);
  if (!handled) return std::unexpected(handled.error());
  return PeerFileRecord{*peer_hash, std::move(*handled)};
}

base::ByteVec encode_peer_file(const base::Hash16& peer_hash, const std::vector<base::Hash32>& handled_ids) {
  base::RecordWriter w;
  // The filler values must pass peer_file_check_middle in this order: a number, a u32, a u8, two
  // optional u8 and two booleans.
  w.array(kPeerFileElements).bin(peer_hash).f64(0.0).u64(0).u64(0).nil().nil().boolean(false).boolean(false);
  w.array(handled_ids.size());
  for (const base::Hash32& id : handled_ids) w.bin(id);
  return w.take();
}

std::vector<base::Hash32> load_peer_file(const PropagationNode& node, PropagationPeers& peers,
                                         const base::Hash16& peer_hash) {
  // Stays empty when there is no directory or when the file is missing, too large or malformed.
  // Every stored message then counts as unhandled, so a lost file costs repeated offers, not
  // missed messages.
  HashSet32 handled;
  if (node.storage_path) {
    // The ids of at most every message a full store can hold, 34 bytes each, and the peer's record.
    const uint64_t max_size = node.config.storage_limit / kMinPropagatedMessageSize * 34 + 4096;
    // For a store with room for 1,000 messages the bound is 1,000 * 34 + 4,096 = 38,096 bytes; 34
    // is a 2-byte bin header and the 32-byte id.
    auto bytes = base::read_own_file(*node.storage_path / peer_file_name(peer_hash), max_size);
    if (bytes) {
      if (auto record = decode_peer_file(*bytes)) handled = std::move(record->handled_ids);
    }
  }
  std::vector<base::Hash32> unhandled;
  for (const auto& [id, entry] : node.messages) {
    if (!handled.contains(id)) unhandled.push_back(id);
  }
  // Creates a record with default values for a new peer. An existing one has just its hash and two
  // lists replaced, so sync times, counters and peering key survive a reload.
  PropagationPeer& peer = peers.peers[peer_hash];
  peer.peer_hash = peer_hash;
  peer.unhandled_ids = unhandled;
  peer.handled_ids = std::move(handled);
  return unhandled;
}

// The result holds copies and refers to neither node nor peer, so it can be written after the lock
// is released.
std::optional<PeerFileWrite> peer_file_write(const PropagationNode& node, const PropagationPeer& peer) {
  if (!node.storage_path) return std::nullopt;
  std::vector<base::Hash32> handled;
  // Ids no longer stored will never be offered again; the file keeps only the others.
  for (const base::Hash32& id : peer.handled_ids) {
    if (node.messages.contains(id)) handled.push_back(id);
  }
  // The set has no fixed iteration order; sorting makes equal sets give identical file bytes.
  std::ranges::sort(handled);
  return PeerFileWrite{*node.storage_path / peer_file_name(peer.peer_hash), encode_peer_file(peer.peer_hash, handled)};
}

std::expected<void, base::IoError> save_peer_file(const PropagationNode& node, const PropagationPeer& peer) {
  const std::optional<PeerFileWrite> write = peer_file_write(node, peer);
  // Having no directory counts as success.
  if (!write) return {};
  return base::write_private_file(write->path, write->bytes);
}

// A hash that is in neither table is no error. The peer's file is left alone, so loading the same
// peer later finds its handled ids again.
void remove_propagation_peer(PropagationPeers& peers, const base::Hash16& peer_hash) {
  peers.peers.erase(peer_hash);
  peers.static_peers.erase(peer_hash);
}

base::ByteVec peering_key_material(const base::Hash16& peer_hash, const base::Hash16& own_identity_hash) {
  // The order is part of the key: the node that checks it puts its own hash first and the offering
  // identity second, and swapping them would give other material.
  base::ByteVec material(peer_hash.begin(), peer_hash.end());
  base::append(material, own_identity_hash);
  return material;
}

std::optional<Stamp> search_peering_key(const base::Hash16& peer_hash, const base::Hash16& own_identity_hash,
                                        uint8_t cost, unsigned threads) {
  const base::ByteVec material = peering_key_material(peer_hash, own_identity_hash);
  auto found = generate_stamp(material, cost, kPeeringKeyRounds, threads);
  if (!found) return std::nullopt;
  return found->stamp;
}

}  // namespace lxmf
