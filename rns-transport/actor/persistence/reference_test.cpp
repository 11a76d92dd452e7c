/*
 * Checks both directions of the reference format: hand-packed files go through the decoders, and
 * built snapshots are encoded and then decoded again. The hand-packed entries start from one valid
 * path in which single elements are replaced, so a dropped record can be traced to one change. The
 * helpers `counting` and `counting_bytes` fill values with rising bytes from a given start, which
 * makes each field recognisable after decoding.
 */
#include "rns-transport/actor/persistence/reference.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"

namespace rns::transport::persistence_reference_test {
namespace {

using persistence_files_testing::counting;
using persistence_files_testing::counting_bytes;
using persistence_files_testing::Fixture;
using persistence_files_testing::hex_bytes;

// One path entry as the reference implementation writes it, with changes made by `edit`
// (element index -> writer); elements past `count` are left out.
struct EntryFixture {
  // Also the length written in the array header. With 7 the packet hash is missing; with 9 a nil
  // follows the eight regular elements.
  size_t count = 8;
  // Applies to indexes 0 to 7 that lie below `count`; an edit must write exactly one value, or the
  // elements after it shift.
  std::map<size_t, std::function<void(Fixture&)>> edits;

  void pack(Fixture& f) const {
    // Indexed by element position, so the order here is the file order of a path entry.
    const std::function<void(Fixture&)> defaults[] = {
        [](Fixture& x) { x.bin(counting_bytes<16>()); },
        [](Fixture& x) { x.pack.pack_double(100.0); },
        [](Fixture& x) { x.bin(counting_bytes<16>(0x40)); },
        [](Fixture& x) { x.pack.pack_uint8(2); },
        [](Fixture& x) { x.pack.pack_double(1e10); },
        [](Fixture& x) {
          x.pack.pack_array(2);
          // The second blob is one byte too long, so every entry with the default element 5 also
          // exercises the dropping of a single blob.
          x.bin(counting_bytes<10>()).bin(counting_bytes<11>());
        },
        [](Fixture& x) { x.bin(counting_bytes<32>(0x60)); },
        [](Fixture& x) { x.bin(counting_bytes<32>(0x80)); },
    };
    f.pack.pack_array(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
      // This test comes first because `defaults` has only eight elements.
      if (i >= 8) {
        f.pack.pack_nil();
      } else if (edits.contains(i)) {
        edits.at(i)(f);
      } else {
        defaults[i](f);
      }
    }
  }
};

base::ByteVec destination_table(const std::vector<EntryFixture>& entries) {
  Fixture f;
  f.pack.pack_array(static_cast<uint32_t>(entries.size()));
  for (const EntryFixture& e : entries) e.pack(f);
  return f.bytes();
}

TEST(DestinationTableFile, ReadsReferenceEntriesAndSkipsMalformedOnes) {
  // Six entries go in and three come out: the plain one, the one with nine elements and the last
  // one, whose odd time values are tolerated.
  auto records = decode_destination_table(destination_table({
      EntryFixture{},
      EntryFixture{9, {}},                                                     // extra elements ignored
      EntryFixture{8, {{3, [](Fixture& f) { f.pack.pack_uint16(256); }}}},     // hops 256: skipped
      EntryFixture{8, {{0, [](Fixture& f) { f.bin(counting_bytes<15>()); }}}},  // short hash: skipped
      EntryFixture{8, {{6, [](Fixture& f) { f.pack.pack_nil(); }}}},           // no interface hash: skipped
      EntryFixture{8, {{1, [](Fixture& f) { f.pack.pack_uint32(7); }}, {4, [](Fixture& f) { f.str("x"); }}}},
  }));
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 3u);
  const ReferencePathRecord& r = (*records)[0];
  EXPECT_EQ(r.destination_hash, counting<16>());
  EXPECT_EQ(r.timestamp, 100.0);
  EXPECT_EQ(r.received_from, counting<16>(0x40));
  EXPECT_EQ(r.hops, 2);
  EXPECT_EQ(r.expires, 1e10);
  EXPECT_EQ(r.random_blobs, std::vector<RandomBlob>{counting<10>()});  // the 11-byte blob is dropped
  EXPECT_EQ(r.interface_hash, counting<32>(0x60));
  EXPECT_EQ(r.packet_hash, counting<32>(0x80));
  // Index 2 is the sixth entry of the file, since the third, fourth and fifth were skipped.
  EXPECT_EQ((*records)[2].timestamp, 7.0);  // an integer time
  EXPECT_EQ((*records)[2].expires, 0.0);    // a string reads as 0.0
}

// The first case has a valid entry ahead of the short one, which shows that records already read
// are not returned with the error. The other two fail before any entry is looked at: one has a top
// value of the wrong type, the other ends in the middle of the data.
TEST(DestinationTableFile, ShortEntryOrWrongTopValueRefusesTheFile) {
  struct Case {
    std::string name;
    base::ByteVec bytes;
    std::string error;
  };
  Fixture map;
  map.pack.pack_map(0);
  const Case cases[] = {
      {"second entry of 7", destination_table({EntryFixture{}, EntryFixture{7, {}}}),
       "deserialization error: short destination_table entry"},
      {"map on top", map.bytes(), "deserialization error: expected destination_table array, got {}"},
      {"cut", hex_bytes("91 98"), "deserialization error: unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = decode_destination_table(c.bytes);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message(), c.error);
  }
}

// Packs four items of which two are usable tunnels. The array headers have to match what is packed
// after them by hand, because a wrong count would move the following values into another tunnel.
base::ByteVec tunnels_file() {
  Fixture f;
  f.pack.pack_array(4);
  f.pack.pack_array(3);  // short tunnel: skipped
  f.bin(counting_bytes<32>()).pack.pack_nil();
  f.pack.pack_array(0);
  f.pack.pack_array(4);  // nil interface hash; one good path, a short one, one with a nil hash
  f.bin(counting_bytes<32>(1)).pack.pack_nil();
  f.pack.pack_array(3);
  EntryFixture{}.pack(f);
  // Unlike in the path table, this short entry must not refuse the file.
  EntryFixture{7, {}}.pack(f);
  EntryFixture{8, {{6, [](Fixture& x) { x.pack.pack_nil(); }}}}.pack(f);
  f.pack.pack_double(50.0);
  f.pack.pack_array(4);  // paths not an array
  // A boolean stands where the paths belong; the tunnel is still expected back, with no paths.
  f.bin(counting_bytes<32>(2)).bin(counting_bytes<32>(3)).pack.pack_true();
  // The expiry is an integer here and should be read as 9.0.
  f.pack.pack_uint8(9);
  f.pack.pack_uint8(7);  // not an array: skipped
  return f.bytes();
}

TEST(TunnelsFile, ReadsReferenceTunnelsAndSkipsMalformedOnes) {
  auto tunnels = decode_tunnels_table(tunnels_file());
  ASSERT_TRUE(tunnels) << tunnels.error().message();
  ASSERT_EQ(tunnels->size(), 2u);
  const ReferenceTunnelRecord& first = (*tunnels)[0];
  EXPECT_EQ(first.tunnel_id, counting<32>(1));
  EXPECT_FALSE(first.interface_hash);
  EXPECT_EQ(first.expires, 50.0);
  // The path of seven elements is gone, and the one with a nil interface hash stays because it
  // sits inside a tunnel.
  ASSERT_EQ(first.paths.size(), 2u);
  EXPECT_EQ(first.paths[0].interface_hash, counting<32>(0x60));
  EXPECT_FALSE(first.paths[1].interface_hash);
  const ReferenceTunnelRecord& second = (*tunnels)[1];
  EXPECT_EQ(second.interface_hash, counting<32>(3));
  EXPECT_TRUE(second.paths.empty());
  EXPECT_EQ(second.expires, 9.0);

  // A nil at the top is an error, not an empty table.
  auto refused = decode_tunnels_table(hex_bytes("c0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "deserialization error: expected tunnels array, got null");
}

// Gives a path without a next hop whose blob number i starts with byte i, so the first blob read
// back tells how many were cut off the front.
PathEntry sample_path(uint64_t interface_id, size_t blobs) {
  PathEntry path;
  for (size_t i = 0; i < blobs; ++i) path.random_blobs.push_back(counting<10>(static_cast<uint8_t>(i)));
  path.timestamp = 10.0;
  path.expires = 20.0;
  path.interface_id = interface_id;
  path.packet_hash = counting<32>(0x90);
  path.hops = 1;
  return path;
}

TEST(DestinationTableFile, BuiltFromTheSnapshotAndReadBack) {
  RoutingSnapshot snapshot;
  // 40 blobs are more than the file keeps: 40 - 32 = 8, so the list read back must begin with blob
  // 8.
  snapshot.paths.emplace(counting<16>(), sample_path(1, 40));  // no next hop
  PathEntry without_hash = sample_path(1, 3);
  without_hash.packet_hash.reset();
  snapshot.paths.emplace(counting<16>(0x10), without_hash);  // left out
  snapshot.paths.emplace(counting<16>(0x20), sample_path(2, 3));  // unnamed interface: left out
  // All three paths are left out while no interface has a name, and the result is still a valid
  // empty array. Once id 1 is named, the first path qualifies; the second still lacks its packet
  // hash and the third still lacks a name.
  EXPECT_EQ(*build_destination_table(snapshot), hex_bytes("90"));  // no interface names at all
  snapshot.interface_names = {{1, "eth0"}};

  const auto bytes = build_destination_table(snapshot);
  ASSERT_TRUE(bytes);
  const auto head = hex_bytes("91 98 c4 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f cb");
  // Comparing the start with literal bytes catches a change of format that the writer and the
  // reader would both follow, which reading back alone would not show.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes->begin()));
  auto records = decode_destination_table(*bytes);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const ReferencePathRecord& r = (*records)[0];
  EXPECT_EQ(r.received_from, counting<16>());  // the destination itself
  ASSERT_EQ(r.random_blobs.size(), 32u);
  EXPECT_EQ(r.random_blobs.front(), counting<10>(8));
  EXPECT_EQ(r.interface_hash, crypto::full_hash(base::as_span(std::string("eth0"))));
  EXPECT_EQ(r.packet_hash, counting<32>(0x90));
}

// Interface 5 has no name at first, so the tunnel and its path both carry nil. The same snapshot
// is then encoded again with a name for 5, and both must carry the hash of that name.
TEST(TunnelsFile, EveryTunnelIsWrittenUnregisteredOnesWithNil) {
  RoutingSnapshot snapshot;
  TunnelEntry tunnel{counting<32>(), 5, {}, 99.0};
  TunnelPath path{counting<16>(), {counting<10>()}, 1.0, 2.0, counting<16>(0x70), counting<32>(0x30), 3};
  TunnelPath unhashed = path;
  unhashed.packet_hash.reset();
  tunnel.paths.emplace(path.destination_hash, path);
  // This path has no packet hash, so it must be missing from the array and from its count; the
  // single path read back below shows both.
  tunnel.paths.emplace(counting<16>(0x50), unhashed);
  snapshot.tunnels.emplace(tunnel.tunnel_id, tunnel);
  auto tunnels = decode_tunnels_table(*build_tunnels_table(snapshot));
  ASSERT_TRUE(tunnels);
  ASSERT_EQ(tunnels->size(), 1u);
  const ReferenceTunnelRecord& back = (*tunnels)[0];
  EXPECT_FALSE(back.interface_hash);
  EXPECT_EQ(back.expires, 99.0);
  ASSERT_EQ(back.paths.size(), 1u);
  EXPECT_FALSE(back.paths[0].interface_hash);
  EXPECT_EQ(back.paths[0].received_from, counting<16>(0x70));
  EXPECT_EQ(back.paths[0].hops, 3);

  snapshot.interface_names = {{5, "radio"}};
  tunnels = decode_tunnels_table(*build_tunnels_table(snapshot));
  ASSERT_TRUE(tunnels);
  const auto radio = crypto::full_hash(base::as_span(std::string("radio")));
  EXPECT_EQ((*tunnels)[0].interface_hash, radio);
  EXPECT_EQ((*tunnels)[0].paths.at(0).interface_hash, radio);
}

}  // namespace
}  // namespace rns::transport::persistence_reference_test
