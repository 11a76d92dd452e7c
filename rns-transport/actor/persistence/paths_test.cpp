/*
 * Pins the path table's byte layout and the decoder's rules, including the exact text of its
 * errors. Input comes from two directions: tables encoded by the writer, which are compared byte
 * for byte and read back, and tables packed by hand through a Fixture, which take forms the writer
 * does not produce. The small writer functions at the top each append one msgpack value to the
 * Fixture they are given, so a test builds an entry as a list of pairs, changes one pair and
 * decodes the result. The last test goes through real files in a temporary directory.
 */
#include "rns-transport/actor/persistence/paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/temp_dir_testing.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"

namespace rns::transport::persistence_paths_test {
namespace {

using persistence_files_testing::counting;
using persistence_files_testing::counting_bytes;
using persistence_files_testing::Fixture;
using persistence_files_testing::hex_bytes;

// Packs the first `count` elements of a valid entry array.
void pack_entry_elements(Fixture& f, size_t count) {
  // The order here is the array layout: destination, timestamp, next hop, hops, expires, random
  // blobs, interface id, interface name, interface hash, packet hash. Each lambda packs only when
  // called, so elements past `count` leave no bytes.
  const std::vector<std::function<void()>> elements = {
      [&] { f.bin(counting_bytes<16>()); },
      [&] { f.pack.pack_double(1.5); },
      [&] { f.pack.pack_nil(); },
      [&] { f.pack.pack_uint8(3); },
      [&] { f.pack.pack_double(2.5); },
      [&] { f.pack.pack_array(0); },
      [&] { f.pack.pack_uint8(7); },
      [&] { f.str("eth0"); },
      [&] { f.bin(counting_bytes<32>()); },
      [&] { f.pack.pack_nil(); },
      [&] { f.pack.pack_nil(); },  // one too many
  };
  // The header states the same count as is packed, so the msgpack stays well formed at any length
  // and a failure comes from the entry's layout, not from cut data. `count` may be at most 11, the
  // size of the list, as the index is not checked.
  f.pack.pack_array(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) elements[i]();
}

// Wraps the entry as a whole table: an array of two, holding a list of one entry and then version
// 4.
base::ByteVec table_with_entry(size_t elements) {
  Fixture f;
  f.pack.pack_array(2);
  f.pack.pack_array(1);
  pack_entry_elements(f, elements);
  f.pack.pack_uint8(4);
  return f.bytes();
}

// A table whose one entry is a map of the given (key writer, value writer) pairs.
base::ByteVec table_with_map_entry(const std::vector<std::pair<std::function<void(Fixture&)>,
                                                               std::function<void(Fixture&)>>>& pairs) {
  // The map header counts pairs, not distinct keys, so a repeated key is really present twice in
  // the bytes and reaches the decoder's duplicate check.
  Fixture f;
  f.pack.pack_array(2);
  f.pack.pack_array(1);
  f.pack.pack_map(static_cast<uint32_t>(pairs.size()));
  for (const auto& [key, value] : pairs) {
    key(f);
    value(f);
  }
  f.pack.pack_uint8(4);
  return f.bytes();
}

// The writers capture by value because they run later, inside table_with_map_entry, when the
// arguments of this call are gone.
auto key(std::string name) {
  return [name](Fixture& f) { f.str(name); };
}
auto u(uint64_t v) {
  return [v](Fixture& f) { f.pack.pack_uint64(v); };
}
auto f64(double v) {
  return [v](Fixture& f) { f.pack.pack_double(v); };
}
// Packed as bin, while the path writer uses an array of integers, so the map tests cover the other
// accepted form of a destination.
auto bin16() {
  return [](Fixture& f) { f.bin(counting_bytes<16>()); };
}
auto empty_list() {
  return [](Fixture& f) { f.pack.pack_array(0); };
}
auto text(std::string v) {
  return [v](Fixture& f) { f.str(v); };
}

using MapPairs = std::vector<std::pair<std::function<void(Fixture&)>, std::function<void(Fixture&)>>>;

// The smallest map that decodes: next hop, interface hash and packet hash are left out. Tests
// change pairs by index, so the order matters to them: 1 is the timestamp, 2 the hops, 4 the
// random blobs. These are not the positions of the array layout, where hops is 3.
MapPairs minimal_map_entry() {
  return {{key("destination_hash"), bin16()}, {key("timestamp"), f64(1.5)}, {key("hops"), u(3)},
          {key("expires"), f64(2.5)},         {key("random_blobs"), empty_list()}, {key("interface_id"), u(7)},
          {key("interface_name"), text("eth0")}};
}

// Blob i starts with byte i, so a test can tell which blobs were kept. Hops of 200 is above 127
// and needs a marker byte. The path is saved only if the snapshot names interface 9. It expires
// 604800 seconds, seven days, after its timestamp.
PathEntry sample_path(size_t blobs) {
  PathEntry path;
  for (size_t i = 0; i < blobs; ++i) path.random_blobs.push_back(counting<10>(static_cast<uint8_t>(i)));
  path.timestamp = 1700000000.0;
  path.expires = 1700604800.0;
  path.interface_id = 9;
  path.next_hop = counting<16>(0x40);
  path.packet_hash = counting<32>(0x80);
  path.hops = 200;
  return path;
}

// The save writes straight from the snapshot: the same bytes as the table built from it, for
// every kind of entry (optional fields absent, more blobs than are kept, unnamed interfaces).
TEST(PathTableFile, SnapshotWriterMatchesBuiltTable) {
  PathEntry bare = sample_path(0);
  bare.next_hop.reset();
  bare.packet_hash.reset();
  PathEntry other_interface = sample_path(3);
  other_interface.interface_id = 12;
  PathEntry unnamed = sample_path(2);
  unnamed.interface_id = 99;
  // 40 blobs lie above the limit of 32 and 32 lie exactly on it. The unnamed path alone must give
  // an empty list, and the last case writes four entries from five paths, so the direct writer
  // cannot take its entry count from the number of paths.
  const std::vector<std::vector<PathEntry>> cases = {
      {}, {sample_path(40)}, {bare}, {unnamed}, {sample_path(1), bare, other_interface, unnamed, sample_path(32)}};
  for (const auto& paths : cases) {
    RoutingSnapshot snapshot;
    snapshot.interface_names = {{9, "eth0"}, {12, "TCP Server/client_2"}};
    // Steps of 16 give the paths distinct keys; with equal keys emplace would drop the later path
    // and the case would test less than it lists.
    for (size_t i = 0; i < paths.size(); ++i) snapshot.paths.emplace(counting<16>(static_cast<uint8_t>(i * 16)), paths[i]);
    const auto direct = encode_path_table_from(snapshot);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, *encode_path_table(build_path_table(snapshot))) << paths.size() << " paths";
  }
}

TEST(PathTableFile, EmptyTableIsThreeBytesBothWays) {
  const auto bytes = encode_path_table(PersistedPathTable{});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, hex_bytes("92 90 04"));
  // 92 is an array of two, 90 an empty list, 04 the version. The second input shows that bytes
  // after the table are ignored, the third that an empty bin (c4 00) passes for an empty list.
  for (const auto& input : {hex_bytes("92 90 04"), hex_bytes("92 90 04 c0 ff 93"), hex_bytes("92 c4 00 04")}) {
    auto table = decode_path_table(input);
    ASSERT_TRUE(table) << table.error().text;
    EXPECT_TRUE(table->entries.empty());
    EXPECT_EQ(table->version, 4u);
  }
  // A bin of one byte is not a list of entries, so only the empty bin gets through; input with no
  // bytes at all is an error, not an empty table.
  EXPECT_FALSE(decode_path_table(hex_bytes("92 c4 01 00 04")));
  EXPECT_FALSE(decode_path_table({}));
}

TEST(PathTableFile, SavedPathRoundTripsWithIntegerByteStrings) {
  RoutingSnapshot snapshot;
  snapshot.paths.emplace(counting<16>(), sample_path(40));
  snapshot.paths.emplace(counting<16>(0x20), sample_path(1));
  snapshot.paths.at(counting<16>(0x20)).interface_id = 99;  // no name: left out
  snapshot.interface_names = {{9, "eth0"}};
  const PersistedPathTable table = build_path_table(snapshot);
  ASSERT_EQ(table.entries.size(), 1u);
  const PersistedPathEntry& entry = table.entries[0];
  ASSERT_EQ(entry.random_blobs.size(), 32u);
  EXPECT_EQ(entry.random_blobs.front(), counting_bytes<10>(8));  // the last 32 of 40, in order
  EXPECT_EQ(entry.random_blobs.back(), counting_bytes<10>(39));
  // The stored interface hash is derived from the interface's name, not from its id 9.
  const auto name_hash = crypto::full_hash(base::as_span(std::string("eth0")));
  EXPECT_EQ(entry.interface_hash, base::ByteVec(name_hash.begin(), name_hash.end()));

  const auto bytes = encode_path_table(table);
  ASSERT_TRUE(bytes);
  // 92 91 9a, then the destination as dc 00 10 and sixteen integers: never bin.
  const auto head = hex_bytes("92 91 9a dc 00 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f cb");
  EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes->begin()));
  EXPECT_EQ(bytes->back(), 0x04);
  const auto hops = hex_bytes("cc c8 cb");  // hops 200, then expires
  EXPECT_NE(std::search(bytes->begin(), bytes->end(), hops.begin(), hops.end()), bytes->end());
  // This searches data bytes as well as markers, so it holds only while no sample value contains
  // c4 itself: the next hop runs from 40 to 4f and the packet hash from 80 to 9f. Keep that in
  // mind when changing sample_path.
  EXPECT_EQ(std::find(bytes->begin(), bytes->end(), 0xc4), bytes->end());

  auto decoded = decode_path_table(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_EQ(decoded->entries.size(), 1u);
  const PersistedPathEntry& back = decoded->entries[0];
  EXPECT_EQ(back.destination_hash, entry.destination_hash);
  EXPECT_EQ(back.timestamp, entry.timestamp);
  EXPECT_EQ(back.next_hop, entry.next_hop);
  EXPECT_EQ(back.hops, 200);
  EXPECT_EQ(back.expires, entry.expires);
  EXPECT_EQ(back.random_blobs, entry.random_blobs);
  EXPECT_EQ(back.interface_id, 9u);
  EXPECT_EQ(back.interface_name, "eth0");
  EXPECT_EQ(back.interface_hash, entry.interface_hash);
  EXPECT_EQ(back.packet_hash, entry.packet_hash);
}

TEST(PathTableFile, SmallHopCountIsOneByte) {
  PersistedPathTable table;
  // The initializers follow the field order of the entry. Hops of 3 is below 128, so it is packed
  // as the single byte 03 without the cc marker that 200 needs.
  table.entries.push_back({counting_bytes<16>(), 0.0, std::nullopt, 3, 0.0, {}, 0, std::nullopt, std::nullopt,
                           std::nullopt});
  const auto bytes = encode_path_table(table);
  ASSERT_TRUE(bytes);
  // ... c0 (no next hop), 03, cb (expires)
  const auto hops = hex_bytes("c0 03 cb");
  EXPECT_NE(std::search(bytes->begin(), bytes->end(), hops.begin(), hops.end()), bytes->end());
}

TEST(PathTableFile, EntryArrayLengths) {
  struct Case {
    size_t elements;
    std::string error;  // empty: decodes
  };
  // The last three elements may be missing, so 7 is the shortest valid entry and 10 the longest.
  // With 8 the name is present but the hash is not; with 10 the packet hash is present as nil and
  // still reads as absent.
  const Case cases[] = {
      {7, ""},
      {8, ""},
      {10, ""},
      {6, "invalid length 6, expected struct PersistedPathEntry with 10 elements"},
      {11, "array had incorrect length, expected 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements);
    auto table = decode_path_table(table_with_entry(c.elements));
    if (c.error.empty()) {
      ASSERT_TRUE(table) << table.error().text;
      const PersistedPathEntry& entry = table->entries.at(0);
      EXPECT_FALSE(entry.next_hop);
      EXPECT_EQ(entry.interface_name.has_value(), c.elements >= 8);
      EXPECT_EQ(entry.interface_hash.has_value(), c.elements >= 9);
      EXPECT_FALSE(entry.packet_hash);
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error().text, c.error);
    }
  }
}

TEST(PathTableFile, TableArrayLengths) {
  struct Case {
    std::string hex;
    std::string error;
  };
  // The table itself has no optional tail: a list without a version fails, unlike an entry that
  // lacks its last elements.
  const Case cases[] = {
      {"91 90", "invalid length 1, expected struct PersistedPathTable with 2 elements"},
      {"93 90 04 04", "array had incorrect length, expected 2"},
      {"04", "invalid type: integer `4`, expected struct PersistedPathTable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto table = decode_path_table(hex_bytes(c.hex));
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().text, c.error);
  }
}

TEST(PathTableFile, EntryMaps) {
  struct Case {
    std::string name;
    MapPairs pairs;
    std::string error;
    // Matches the hops of minimal_map_entry, so only cases that replace that pair state their own
    // value.
    uint8_t hops = 3;
  };
  MapPairs extra = minimal_map_entry();
  extra.push_back({key("bogus"), text("skipped")});
  // An integer key names a field by its position; 12 is past the last position, 9, and is skipped
  // like an unknown name.
  extra.push_back({u(12), u(1)});
  MapPairs no_blobs = minimal_map_entry();
  // Index 4 is random_blobs. Its value would be an empty list, yet leaving the key out is an
  // error.
  no_blobs.erase(no_blobs.begin() + 4);
  MapPairs twice = minimal_map_entry();
  twice.push_back({key("hops"), u(4)});
  MapPairs by_position = minimal_map_entry();
  // The key 3 is the position of hops in the array layout, though the pair sits at index 2 here.
  by_position[2] = {u(3), u(5)};
  MapPairs bin_key = minimal_map_entry();
  bin_key[2] = {[](Fixture& f) { f.bin(base::as_span(std::string_view("hops"))); }, u(6)};
  MapPairs nil_key = minimal_map_entry();
  nil_key.push_back({[](Fixture& f) { f.pack.pack_nil(); }, u(1)});
  MapPairs big_hops = minimal_map_entry();
  // 256 is the first value that does not fit the eight bits of hops; it must be refused, not cut
  // to 0.
  big_hops[2] = {key("hops"), u(256)};
  const Case cases[] = {
      {"unknown keys skipped", extra, ""},
      {"missing random_blobs", no_blobs, "missing field `random_blobs`"},
      {"duplicate hops", twice, "duplicate field `hops`"},
      {"integer key", by_position, "", 5},
      {"bin key", bin_key, "", 6},
      {"nil key", nil_key, "invalid type: unit value, expected field identifier"},
      {"hops 256", big_hops, "invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = decode_path_table(table_with_map_entry(c.pairs));
    if (c.error.empty()) {
      ASSERT_TRUE(table) << table.error().text;
      const PersistedPathEntry& entry = table->entries.at(0);
      EXPECT_EQ(entry.hops, c.hops);
      EXPECT_FALSE(entry.next_hop);
      EXPECT_FALSE(entry.interface_hash);
      EXPECT_FALSE(entry.packet_hash);
      EXPECT_EQ(entry.destination_hash, counting_bytes<16>());
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error().text, c.error);
    }
  }
}

TEST(PathTableFile, ValuesReadLeniently) {
  // A timestamp as an integer, a destination as integers; a next hop left out of the array
  // puts the hops in its place and fails.
  MapPairs pairs = minimal_map_entry();
  pairs[1] = {key("timestamp"), u(1700000000)};
  auto table = decode_path_table(table_with_map_entry(pairs));
  ASSERT_TRUE(table) << table.error().text;
  EXPECT_EQ(table->entries.at(0).timestamp, 1700000000.0);

  Fixture f;
  f.pack.pack_array(2);
  f.pack.pack_array(1);
  // The nil at the end, in the place of the name, brings the length back to a valid 7, so the
  // failure comes from the type of the third element and not from the count.
  f.pack.pack_array(7);
  f.bin(counting_bytes<16>());
  f.pack.pack_double(1.0);
  f.pack.pack_uint8(3);  // hops where next_hop belongs
  f.pack.pack_double(2.0);
  f.pack.pack_array(0);
  f.pack.pack_uint8(7);
  f.pack.pack_nil();
  f.pack.pack_uint8(4);
  EXPECT_FALSE(decode_path_table(f.bytes()));
}

TEST(PathTableFile, VersionsOneToFourLoadOthersAreRefused) {
  base::TempDir dir("path_table_test");
  const auto path = dir / kPathTableFileName;
  EXPECT_EQ(read_path_table_file(path)->has_value(), false);  // absent: nothing, no error
  struct Case {
    uint32_t version;
    std::string error;
  };
  // The message names 4 as the expected version although 1 to 3 load as well.
  const Case cases[] = {{1, ""}, {2, ""}, {3, ""}, {4, ""},
                        {0, "version mismatch: expected 4, found 0"},
                        {5, "version mismatch: expected 4, found 5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The writer stores whatever version it is given, which is how 0 and 5 get into a file; the
    // refusal happens on reading.
    ASSERT_TRUE(write_path_table_file(path, PersistedPathTable{{}, c.version}));
    auto table = read_path_table_file(path);
    if (c.error.empty()) {
      ASSERT_TRUE(table && *table);
      EXPECT_EQ((*table)->version, c.version);
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error().message(), c.error);
    }
  }
  // The header promises two elements and the data ends after the first.
  ASSERT_TRUE(base::write_private_file(path, hex_bytes("92 90")));
  auto cut = read_path_table_file(path);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "deserialization error: unexpected end of data");
}

}  // namespace
}  // namespace rns::transport::persistence_paths_test
