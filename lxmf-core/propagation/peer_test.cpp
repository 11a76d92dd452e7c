/*
 * Checks a peer's saved record by writing hand-built bytes under the peer's file name and loading
 * them against a node that indexes ids 1, 2 and 3. A load must return the indexed ids that the
 * record does not list as handled, so a record that cannot be used shows up as all three ids.
 * Further tests fix the exact bytes of a save, removal of a peer, the material and cost of the
 * peering key, and the handling of mutated records.
 */
#include "lxmf-core/propagation/peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/msgpack/writer.hpp"
#include "base/mutation_testing.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf::propagation_peer_test {
namespace {

using base::ByteVec;
using base::Hash16;
using base::Hash32;
namespace fs = std::filesystem;

// Sixteen bytes of 0xAB read as "ab" sixteen times in hex, which is the file name the save test
// spells out.
const Hash16 kPeer = [] {
  Hash16 h;
  h.fill(0xAB);
  return h;
}();

Hash32 id(uint8_t n) {
  Hash32 h{};
  h.fill(n);
  return h;
}

// A node on `dir` whose index holds ids 1, 2 and 3.
PropagationNode node_with_three(const fs::path& dir) {
  PropagationNode node = new_in_memory_propagation_node({}, {});
  node.storage_path = dir;
  for (uint8_t n = 1; n <= 3; ++n) node.messages[id(n)] = PropagationEntry{.transient_id = id(n)};
  return node;
}

std::vector<Hash32> sorted(std::vector<Hash32> ids) {
  std::ranges::sort(ids);
  return ids;
}

// Nine elements with the given pieces; byte strings as bin unless a writer says otherwise.
struct FileParts {
  size_t hash_len = 16;
  bool hash_as_integers = false;
  size_t elements = 9;
  uint64_t element3 = 0;
  bool element4_nil = true;
  std::vector<ByteVec> handled;
};

// Writes elements 0 to 8 in file order. A count below nine ends the bytes after the hash, so the
// eight-element case holds just its array header and the hash.
ByteVec peer_file(const FileParts& p) {
  base::RecordWriter w;
  w.array(p.elements);
  const ByteVec hash(p.hash_len, 0xAB);
  if (p.hash_as_integers) {
    w.bytes(hash);
  } else {
    w.bin(hash);
  }
  if (p.elements < 9) return w.take();
  w.f64(1.5).u64(7).u64(p.element3);
  if (p.element4_nil) {
    w.nil();
  } else {
    w.u64(3);
  }
  w.u64(9).boolean(true).boolean(false);
  w.array(p.handled.size());
  // These ids go through the writer call that hash_as_integers picks for the hash, while a saved
  // file holds them as bin, so the tests give the loader both forms.
  for (const ByteVec& h : p.handled) w.bytes(h);
  return w.take();
}

ByteVec bytes_of(const Hash32& h) { return ByteVec(h.begin(), h.end()); }

// Both results are sorted before comparison because the index is an unordered map, so the order of
// unhandled ids means nothing. Every case starts in its own directory and with its own peers, so
// no case sees the file or state of another.
TEST(PropagationPeerFile, UnhandledIdsFollowTheFilesHandledList) {
  const ByteVec id1 = bytes_of(id(1));
  ByteVec id2_short = bytes_of(id(2));
  // One byte to each side of the valid 32, made from ids the node does index: a loader that cut
  // the 33-byte string down to 32 would match id 3 and return too few ids.
  id2_short.pop_back();
  ByteVec id3_long = bytes_of(id(3));
  id3_long.push_back(0);
  struct Case {
    const char* name;
    std::optional<ByteVec> file;
    std::vector<Hash32> unhandled;
  } cases[] = {
      {"no file", std::nullopt, {id(1), id(2), id(3)}},
      {"handled id 1", peer_file({.handled = {id1}}), {id(2), id(3)}},
      {"hash as integers", peer_file({.hash_as_integers = true, .handled = {id1}}), {id(2), id(3)}},
      {"element 4 a number", peer_file({.element4_nil = false, .handled = {id1}}), {id(2), id(3)}},
      {"31 and 33 byte ids ignored", peer_file({.handled = {id2_short, id3_long}}), {id(1), id(2), id(3)}},
      {"15-byte peer hash", peer_file({.hash_len = 15, .handled = {id1}}), {id(1), id(2), id(3)}},
      {"eight elements", peer_file({.elements = 8}), {id(1), id(2), id(3)}},
      {"element 3 above a byte", peer_file({.element3 = 256, .handled = {id1}}), {id(1), id(2), id(3)}},
      {"not MessagePack", ByteVec{0xC1, 0x00}, {id(1), id(2), id(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("peer_file");
    const fs::path path = dir.path() / peer_file_name(kPeer);
    if (c.file) {
      ASSERT_TRUE(base::write_private_file(path, *c.file));
    }
    PropagationNode node = node_with_three(dir.path());
    PropagationPeers peers;
    EXPECT_EQ(sorted(load_peer_file(node, peers, kPeer)), c.unhandled);
    // The load must also have filled the peer itself: operator[] would create a missing one here,
    // and no case expects an empty list.
    EXPECT_EQ(sorted(peers.peers[kPeer].unhandled_ids), c.unhandled);
    // Whatever it held, loading leaves the file as it was.
    if (c.file) {
      EXPECT_EQ(base::read_file(path).value_or(ByteVec{}), *c.file);
    }
  }
}

TEST(PropagationPeerFile, SavedFileKeepsOnlyStoredHandledIdsAndLoadsBack) {
  base::TempDir dir("peer_save");
  PropagationNode node = node_with_three(dir.path());
  PropagationPeer peer{.peer_hash = kPeer};
  peer.handled_ids = {id(2), id(9)};  // 9 is no longer stored
  ASSERT_TRUE(save_peer_file(node, peer));

  const ByteVec bytes = base::read_file(dir.path() / "abababababababababababababababab.peer").value();
  // Nine elements: bin16 hash, float64 0.0, 0, 0, nil, nil, false, false, [bin32].
  ByteVec expected{0x99, 0xC4, 0x10};
  base::append(expected, kPeer);
  // 0xCB and eight zero bytes are the float, then come two zeros, two nils and two falses. 0x91
  // opens an array of one, since id 9 is left out, and 0xC4 0x20 announces 32 bytes. The whole
  // file is 3 + 16 + 18 + 32 = 69 bytes.
  base::append(expected, ByteVec{0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xC0, 0xC0, 0xC2, 0xC2, 0x91, 0xC4, 0x20});
  base::append(expected, id(2));
  EXPECT_EQ(bytes, expected);

  PropagationPeers peers;
  EXPECT_EQ(sorted(load_peer_file(node, peers, kPeer)), (std::vector<Hash32>{id(1), id(3)}));
  EXPECT_EQ(peers.peers[kPeer].handled_ids, (HashSet32{id(2)}));
  // The temporary file was renamed, not left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// With no directory there is nothing to write, and this counts as success, so a caller can save
// without first asking what kind of node it has.
TEST(PropagationPeerFile, NodeWithoutDirectoryWritesNothing) {
  PropagationNode node = new_in_memory_propagation_node({}, {});
  EXPECT_TRUE(save_peer_file(node, PropagationPeer{.peer_hash = kPeer}));
}

TEST(PropagationPeers, RemovalForgetsStaticAndOrdinaryPeers) {
  PropagationPeers peers;
  peers.peers[kPeer] = PropagationPeer{.peer_hash = kPeer};
  peers.static_peers.insert(kPeer);
  // A second peer under another hash shows that removal goes by key and leaves the rest alone.
  peers.peers[Hash16{}] = PropagationPeer{};
  remove_propagation_peer(peers, kPeer);
  EXPECT_FALSE(peers.peers.contains(kPeer));
  EXPECT_FALSE(peers.static_peers.contains(kPeer));
  EXPECT_TRUE(peers.peers.contains(Hash16{}));
}

TEST(PeeringKey, MeetsTheCostOverPeerHashThenOwnIdentityHash) {
  Hash16 own{};
  own.fill(0x11);
  const std::optional<Stamp> key = search_peering_key(kPeer, own, 8, 2);
  ASSERT_TRUE(key);
  // The order counts: sixteen bytes of 0xAB, then sixteen of 0x11. Swapping them gives another
  // workblock, for which the key found would not meet the cost except by luck.
  ByteVec material(kPeer.begin(), kPeer.end());
  base::append(material, own);
  EXPECT_EQ(peering_key_material(kPeer, own), material);
  EXPECT_GE(stamp_value(stamp_workblock(material, 25), *key), 8u);
  // A peer that asks no work gets the zero key at once.
  EXPECT_EQ(*search_peering_key(kPeer, own, 0, 1), Stamp{});
}

TEST(PropagationPeerFile, MutatedFilesDecodeOrFailWithoutHarm) {
  base::TempDir dir("peer_fuzz");
  PropagationNode node = node_with_three(dir.path());
  const ByteVec valid = peer_file({.handled = {bytes_of(id(1)), bytes_of(id(2))}});
  // Differs from the first input in the form of the hash and in element 4, so mutations start from
  // both accepted layouts.
  const ByteVec integers = peer_file({.hash_as_integers = true, .element4_nil = false, .handled = {bytes_of(id(3))}});
  base::Mutator mutator(0x9ee5, {valid, integers});
  const fs::path path = dir.path() / peer_file_name(kPeer);
  for (int i = 0; i < 3000; ++i) {
    const ByteVec bytes = mutator.next(1 + static_cast<int>(mutator.below(3)));
    auto record = decode_peer_file(bytes);
    if (record) {
      for (const Hash32& h : record->handled_ids) EXPECT_EQ(h.size(), 32u);
    }
    // Each mutation is decoded in memory, but just every tenth, 300 of the 3000, takes the slower
    // way through the disk.
    if (i % 10 != 0) continue;
    ASSERT_TRUE(base::write_private_file(path, bytes));
    PropagationPeers peers;
    // Whatever the bytes claim, a load can return no more than the three ids in the index.
    EXPECT_LE(load_peer_file(node, peers, kPeer).size(), 3u);
    EXPECT_EQ(base::read_file(path).value_or(ByteVec{}), bytes);
  }
}

}  // namespace
}  // namespace lxmf::propagation_peer_test
