/*
 * Pins the byte format of the tunnel table and the rules for reading it back. Some tests compare
 * encoded bytes with fixed hex or send a snapshot through encoding and decoding; others pack
 * records by hand, to reach array lengths and map forms that the encoder does not produce. The
 * last one goes through real files in a temporary directory to check which versions load.
 */
#include "rns-transport/actor/persistence/tunnels.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/temp_dir_testing.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"

namespace rns::transport::persistence_tunnels_test {
namespace {

using persistence_files_testing::counting;
using persistence_files_testing::counting_bytes;
using persistence_files_testing::Fixture;
using persistence_files_testing::hex_bytes;

// Builds a tunnel with one path that has 40 blobs, more than the 32 a saved path keeps, and no
// next hop. Each blob starts with its own index, so a test can tell which ones were dropped.
TunnelEntry sample_tunnel(uint64_t interface_id) {
  TunnelEntry tunnel;
  tunnel.tunnel_id = counting<32>();
  tunnel.interface_id = interface_id;
  tunnel.expires = 2000.0;
  TunnelPath path;
  path.destination_hash = counting<16>(0x40);
  for (uint8_t i = 0; i < 40; ++i) path.random_blobs.push_back(counting<10>(i));
  path.timestamp = 1000.0;
  path.expires = 1500.0;
  path.hops = 4;
  path.packet_hash = counting<32>(0x50);
  tunnel.paths.emplace(path.destination_hash, path);
  return tunnel;
}

// 92 opens an array of two, 90 is the empty entry list and 03 is the version.
TEST(TunnelTableFile, EmptyTableIsThreeBytesBothWays) {
  EXPECT_EQ(*encode_tunnel_table(PersistedTunnelTable{}), hex_bytes("92 90 03"));
  auto table = decode_tunnel_table(hex_bytes("92 90 03"));
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->entries.empty());
  EXPECT_EQ(table->version, 3u);
}

TEST(TunnelTableFile, OneTunnelWithAPathWithoutBlobsReadsAsDocumented) {
  PersistedTunnelEntry entry{counting_bytes<32>(), 5, 2.0, {}, "eth0", counting_bytes<32>(0x80)};
  entry.paths.push_back({counting_bytes<16>(), std::nullopt, 3, 4.0, 5.0, {}, std::nullopt});
  const auto bytes = *encode_tunnel_table(PersistedTunnelTable{{entry}, 3});
  // One table of two fields, one entry, six entry fields, then the tunnel id. Byte strings are
  // written as arrays of integers, so 32 bytes open with dc 00 20.
  const auto head = hex_bytes("92 91 96 dc 00 20");
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
  // interface id, expires, one path: 97, destination, nil next hop, hops, two floats, no blobs, nil
  const auto middle = hex_bytes(
      "05 cb 40 00 00 00 00 00 00 00 91 97 dc 00 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f c0 03 "
      "cb 40 10 00 00 00 00 00 00 cb 40 14 00 00 00 00 00 00 90 c0 a4 65 74 68 30 dc 00 20");
  // The middle part is searched for because the tunnel id stands between it and the head. It ends
  // at the header of the interface hash, whose bytes are not compared here.
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), middle.begin(), middle.end()), bytes.end());
  EXPECT_EQ(bytes.back(), 0x03);
  auto back = decode_tunnel_table(bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->entries.at(0).paths.at(0).destination_hash, counting_bytes<16>());
  EXPECT_EQ(back->entries.at(0).interface_name, "eth0");
}

TEST(TunnelTableFile, SnapshotKeepsNamedTunnelsAndTheLast32Blobs) {
  RoutingSnapshot snapshot;
  snapshot.tunnels.emplace(counting<32>(), sample_tunnel(3));
  snapshot.tunnels.emplace(counting<32>(1), sample_tunnel(4));  // no name: left out
  snapshot.interface_names = {{3, "radio"}};
  const PersistedTunnelTable table = build_tunnel_table(snapshot);
  ASSERT_EQ(table.entries.size(), 1u);
  const auto back = decode_tunnel_table(*encode_tunnel_table(table));
  ASSERT_TRUE(back);
  const PersistedTunnelEntry& entry = back->entries.at(0);
  EXPECT_EQ(entry.tunnel_id, counting_bytes<32>());
  EXPECT_EQ(entry.interface_id, 3u);
  EXPECT_EQ(entry.interface_name, "radio");
  // This compares with the built record, so it checks that the hash survives the round trip, not
  // which value it has.
  EXPECT_EQ(entry.interface_hash, table.entries[0].interface_hash);
  const PersistedTunnelPath& path = entry.paths.at(0);
  EXPECT_EQ(path.random_blobs.size(), 32u);
  // 40 blobs less the 32 kept leaves 8 dropped from the front, so the first one left is number 8.
  EXPECT_EQ(path.random_blobs.front(), counting_bytes<10>(8));
  EXPECT_EQ(path.packet_hash, counting_bytes<32>(0x50));
  EXPECT_FALSE(path.next_hop);
  EXPECT_EQ(path.hops, 4);
  EXPECT_EQ(path.expires, 1500.0);
  EXPECT_EQ(path.timestamp, 1000.0);
}

// A table with one entry of `entry_elements` elements holding one path of `path_elements`.
base::ByteVec table_with(size_t entry_elements, size_t path_elements) {
  // Both lengths are declared as given, but four entry values and four path values are written in
  // any case, so path_elements must be at least 4. With entry_elements at 3, the path list falls
  // outside the entry and takes the place of the version; the entry's own length error is still
  // the one reported.
  Fixture f;
  f.pack.pack_array(2);
  f.pack.pack_array(1);
  f.pack.pack_array(static_cast<uint32_t>(entry_elements));
  f.bin(counting_bytes<32>()).pack.pack_uint8(1);
  f.pack.pack_double(2.0);
  f.pack.pack_array(1);
  f.pack.pack_array(static_cast<uint32_t>(path_elements));
  f.bin(counting_bytes<16>()).pack.pack_nil();
  f.pack.pack_uint8(2);
  f.pack.pack_double(3.0);
  // The fifth path element is the timestamp, the last one a path array must have.
  if (path_elements > 4) f.pack.pack_double(4.0);
  for (size_t i = 5; i < path_elements; ++i) f.pack.pack_nil();
  // Nil fills the entry from its fifth element on: a length of 6 adds two, for the interface name
  // and hash, and 7 adds one too many.
  for (size_t i = 4; i < entry_elements; ++i) f.pack.pack_nil();
  f.pack.pack_uint8(3);
  return f.bytes();
}

TEST(TunnelTableFile, RecordArrayLengths) {
  struct Case {
    size_t entry;
    size_t path;
    std::string error;
  };
  // Four entry elements and five path elements are the shortest accepted lengths. Nil in the
  // optional slots must read the same as leaving them off, which the second case checks. Too short
  // an array is reported with the record's name and full length, too long a one with a different
  // message.
  const Case cases[] = {
      {4, 5, ""},
      {6, 5, ""},
      {4, 4, "invalid length 4, expected struct PersistedTunnelPath with 7 elements"},
      {3, 5, "invalid length 3, expected struct PersistedTunnelEntry with 6 elements"},
      {7, 5, "array had incorrect length, expected 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entry) + "/" + std::to_string(c.path));
    auto table = decode_tunnel_table(table_with(c.entry, c.path));
    if (c.error.empty()) {
      ASSERT_TRUE(table) << table.error().text;
      const PersistedTunnelEntry& entry = table->entries.at(0);
      EXPECT_FALSE(entry.interface_name || entry.interface_hash);
      EXPECT_TRUE(entry.paths.at(0).random_blobs.empty());
      EXPECT_FALSE(entry.paths.at(0).packet_hash);
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error().text, c.error);
    }
  }
}

TEST(TunnelTableFile, EntryMapNeedsPaths) {
  auto map_entry = [](bool with_paths) {
    Fixture f;
    f.pack.pack_array(2);
    f.pack.pack_array(1);
    // The map size must match the pairs packed below: four, or five with the path list. The
    // unknown key must be skipped without an error, and the missing interface name and hash must
    // not be one either.
    f.pack.pack_map(with_paths ? 5 : 4);
    f.str("tunnel_id").bin(counting_bytes<32>());
    f.str("interface_id").pack.pack_uint8(1);
    f.str("expires").pack.pack_double(1.0);
    f.str("unknown").pack.pack_true();
    if (with_paths) f.str("paths").pack.pack_array(0);
    f.pack.pack_uint8(3);
    return f.bytes();
  };
  EXPECT_TRUE(decode_tunnel_table(map_entry(true)));
  auto missing = decode_tunnel_table(map_entry(false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `paths`");
}

TEST(TunnelTableFile, VersionsOneToThreeLoadOthersAreRefused) {
  base::TempDir dir("tunnel_table_test");
  const auto path = dir / kTunnelTableFileName;
  for (uint32_t version : {1u, 2u, 3u}) {
    ASSERT_TRUE(write_tunnel_table_file(path, PersistedTunnelTable{{}, version}));
    // This shows only that the read did not fail; an absent file would pass too, which is why the
    // write is asserted first.
    EXPECT_TRUE(read_tunnel_table_file(path));
  }
  // 0 and 4 lie just outside the accepted range. Writing them succeeds, since the version is
  // checked on reading only.
  for (uint32_t version : {0u, 4u}) {
    ASSERT_TRUE(write_tunnel_table_file(path, PersistedTunnelTable{{}, version}));
    auto refused = read_tunnel_table_file(path);
    ASSERT_FALSE(refused);
    // The message names 3 as the expected version, although 1 and 2 load as well.
    EXPECT_EQ(refused.error().message(), "version mismatch: expected 3, found " + std::to_string(version));
  }
}

}  // namespace
}  // namespace rns::transport::persistence_tunnels_test
