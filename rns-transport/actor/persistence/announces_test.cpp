/*
 * Checks the announce cache codec from both ends: fixed bytes against encoder and decoder, then
 * round trips, then input packed by hand in forms the encoder does not write. golden_entry gives
 * an entry with no optional field set, and tests that need more fill in a copy. cache_with_entry
 * uses the msgpack packer directly, so the layout rules are tested without the encoder. The last
 * test leaves bytes aside and hands records to known_destination_from_persisted, which decides
 * what a stored record may bring back.
 */
#include "rns-transport/actor/persistence/announces.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rns-crypto/crypto.hpp"
#include "rns-identity/destination.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"

namespace rns::transport::persistence_announces_test {
namespace {

using persistence_files_testing::counting;
using persistence_files_testing::counting_bytes;
using persistence_files_testing::Fixture;
using persistence_files_testing::hex_bytes;

// The file bytes of a cache holding just golden_entry(), used both as the encoder's expected
// output and as the decoder's input. A change to the layout or to golden_entry() has to change
// this text too.
constexpr const char* kOneEntry =
    "92 91 9b dc 00 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 03 c0 cb 3f f8 00 00 00 00 00 00 c0 c0 c0 "
    "c2 9a cc a0 cc a1 cc a2 cc a3 cc a4 cc a5 cc a6 cc a7 cc a8 cc a9 c2 c0 06";

// No public key is set, and the hashes are plain test patterns; a test that restores a key has to
// set a matching destination and name hash itself.
PersistedAnnounceEntry golden_entry() {
  PersistedAnnounceEntry entry;
  entry.destination_hash = counting_bytes<16>();
  entry.hops = 3;
  entry.timestamp = 1.5;
  entry.name_hash = counting_bytes<10>(0xa0);
  return entry;
}

TEST(AnnounceCacheFile, GoldenBytesBothWays) {
  EXPECT_EQ(*encode_announce_cache(PersistedAnnounceCache{}), hex_bytes("92 90 06"));
  const auto one = hex_bytes(kOneEntry);
  ASSERT_EQ(one.size(), 61u);
  EXPECT_EQ(*encode_announce_cache(PersistedAnnounceCache{{golden_entry()}, 6}), one);

  auto decoded = decode_announce_cache(one);
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_EQ(decoded->entries.size(), 1u);
  const PersistedAnnounceEntry& entry = decoded->entries[0];
  EXPECT_EQ(entry.destination_hash, counting_bytes<16>());
  EXPECT_EQ(entry.hops, 3);
  EXPECT_EQ(entry.timestamp, 1.5);
  EXPECT_EQ(entry.name_hash, counting_bytes<10>(0xa0));
  // Optional fields written as nil must come back unset, not as empty byte strings.
  EXPECT_FALSE(entry.app_data || entry.public_key || entry.ratchet || entry.packet_hash || entry.last_used);
  EXPECT_FALSE(entry.retained || entry.is_path_response);
  EXPECT_EQ(decoded->version, 6u);
}

TEST(AnnounceCacheFile, FullEntryRoundTrips) {
  PersistedAnnounceEntry entry = golden_entry();
  entry.app_data = base::ByteVec{1, 2, 0xff};
  entry.public_key = counting_bytes<64>();
  entry.ratchet = counting_bytes<32>(0x70);
  entry.packet_hash = counting_bytes<32>(0x90);
  entry.retained = true;
  entry.is_path_response = true;
  entry.last_used = 100.0;
  const auto bytes = *encode_announce_cache(PersistedAnnounceCache{{entry}, 6});
  // 0xc4 is the msgpack header of a short byte string; byte fields are written as arrays of
  // integers instead. The search covers the whole file, so a payload byte of 0xc4 added to the
  // entry would fail it even with correct output.
  EXPECT_EQ(std::find(bytes.begin(), bytes.end(), 0xc4), bytes.end());  // never bin
  auto back = decode_announce_cache(bytes);
  ASSERT_TRUE(back) << back.error().text;
  const PersistedAnnounceEntry& e = back->entries.at(0);
  EXPECT_EQ(e.app_data, entry.app_data);
  EXPECT_EQ(e.public_key, entry.public_key);
  EXPECT_EQ(e.ratchet, entry.ratchet);
  EXPECT_EQ(e.packet_hash, entry.packet_hash);
  EXPECT_TRUE(e.retained && e.is_path_response);
  EXPECT_EQ(e.last_used, 100.0);
}

// The save writes straight from the snapshot: the same bytes as the cache built from it.
TEST(AnnounceCacheFile, SnapshotWriterMatchesBuiltCache) {
  KnownDestination bare;
  bare.destination_hash = counting<16>();
  bare.hops = 3;
  bare.timestamp = 1.5;
  bare.name_hash = counting<10>(0xa0);
  KnownDestination full = bare;
  full.destination_hash = counting<16>(0x10);
  full.app_data = base::ByteVec{1, 2, 0xff};
  full.public_key = counting<64>();
  full.ratchet = counting<32>(0x70);
  full.packet_hash = counting<32>(0x90);
  full.retained = true;
  full.is_path_response = true;
  full.last_used = 100.0;
  // No entry, one without optional fields, one with all of them, and a bare entry between two full
  // ones. Equal bytes only show that both paths agree; GoldenBytesBothWays ties the layout to
  // fixed bytes.
  const std::vector<std::vector<KnownDestination>> cases = {{}, {bare}, {full}, {full, bare, full}};
  for (const auto& known : cases) {
    RoutingSnapshot snapshot;
    snapshot.known_destinations = known;
    const auto direct = encode_announce_cache_from(snapshot);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, *encode_announce_cache(build_announce_cache(snapshot))) << known.size() << " entries";
  }
}

// A cache whose one entry array holds the first `count` elements of a valid entry (bins for
// byte strings), plus nils past eleven.
base::ByteVec cache_with_entry(size_t count, uint8_t version = 6) {
  Fixture f;
  // Position alone gives an element its meaning: element 6 is the 32-byte string that layout 6
  // reads as the packet hash and layout 5 as the raw packet. The lambdas all pack into the same f,
  // so they have to run in index order.
  const std::vector<std::function<void()>> elements = {
      [&] { f.bin(counting_bytes<16>()); }, [&] { f.pack.pack_uint8(3); },  [&] { f.pack.pack_nil(); },
      [&] { f.pack.pack_double(1.5); },     [&] { f.pack.pack_nil(); },     [&] { f.pack.pack_nil(); },
      [&] { f.bin(counting_bytes<32>()); }, [&] { f.pack.pack_false(); },   [&] { f.bin(counting_bytes<10>(0xa0)); },
      [&] { f.pack.pack_true(); },          [&] { f.pack.pack_double(9.0); },
  };
  f.pack.pack_array(2);
  f.pack.pack_array(1);
  f.pack.pack_array(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    if (i < elements.size()) {
      elements[i]();
    } else {
      f.pack.pack_nil();
    }
  }
  f.pack.pack_uint8(version);
  return f.bytes();
}

TEST(AnnounceCacheFile, EntryArrayLengths) {
  struct Case {
    size_t elements;
    std::string error;
  };
  // Nine elements are the least the decoder takes; is_path_response and last_used then get their
  // defaults. The length in the message is not always that of the array: six elements report 7.
  // Twelve, one more than the layout has, fail with a different text.
  const Case cases[] = {
      {11, ""},
      {10, ""},
      {9, ""},
      {8, "invalid length 8, expected struct PersistedAnnounceEntry with 11 elements"},
      {7, "invalid length 7, expected struct PersistedAnnounceEntry with 11 elements"},
      {6, "invalid length 7, expected struct PersistedAnnounceEntry with 11 elements"},
      {5, "invalid length 5, expected struct PersistedAnnounceEntry with 11 elements"},
      {2, "invalid length 2, expected struct PersistedAnnounceEntry with 11 elements"},
      {12, "array had incorrect length, expected 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements);
    auto decoded = decode_announce_cache(cache_with_entry(c.elements));
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().text;
      const PersistedAnnounceEntry& e = decoded->entries.at(0);
      EXPECT_EQ(e.packet_hash, counting_bytes<32>());  // bins read like integer arrays
      EXPECT_EQ(e.is_path_response, c.elements >= 10);
      EXPECT_EQ(e.last_used.has_value(), c.elements >= 11);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().text, c.error);
    }
  }
}

TEST(AnnounceCacheFile, LegacyLayoutDecodesBothWays) {
  // Nine elements with the raw packet in place 6: a layout-6 reader takes it as the packet
  // hash, and only the version tells.
  const auto legacy = cache_with_entry(9, 5);
  auto as_current = decode_announce_cache(legacy);
  ASSERT_TRUE(as_current);
  EXPECT_EQ(as_current->version, 5u);
  auto as_legacy = decode_legacy_announce_cache(legacy);
  ASSERT_TRUE(as_legacy) << as_legacy.error().text;
  EXPECT_EQ(as_legacy->entries.at(0).raw_packet, counting_bytes<32>());
  EXPECT_EQ(as_legacy->entries.at(0).name_hash, counting_bytes<10>(0xa0));

  // Layout 5 has no optional tail: it needs all nine elements, so one fewer already fails.
  auto short_legacy = decode_legacy_announce_cache(cache_with_entry(8, 5));
  ASSERT_FALSE(short_legacy);
  EXPECT_EQ(short_legacy.error().text,
            "invalid length 8, expected struct LegacyPersistedAnnounceEntryV5 with 9 elements");
}

TEST(AnnounceCacheFile, EntryMaps) {
  // Packs the entry as a map, with keys out of field order and in the three forms the decoder
  // takes: a name, a field position, and a name as a byte string. The header must match the pairs
  // that follow: timestamp, 0, extra, hops and retained make 5, and name_hash makes 6.
  auto map_entry = [](bool with_name_hash, bool retained_as_int) {
    Fixture f;
    f.pack.pack_array(2);
    f.pack.pack_array(1);
    f.pack.pack_map(with_name_hash ? 6 : 5);
    f.str("timestamp").pack.pack_double(2.0);
    f.pack.pack_uint8(0);  // position of destination_hash
    f.bin(counting_bytes<16>());
    f.str("extra").str("skipped");
    f.bin(base::as_span(std::string_view("hops"))).pack.pack_uint8(1);
    f.str("retained");
    if (retained_as_int) {
      f.pack.pack_uint8(1);
    } else {
      f.pack.pack_true();
    }
    if (with_name_hash) f.str("name_hash").bin(counting_bytes<10>());
    f.pack.pack_uint8(6);
    return f.bytes();
  };
  auto decoded = decode_announce_cache(map_entry(true, false));
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_TRUE(decoded->entries.at(0).retained);
  EXPECT_EQ(decoded->entries.at(0).hops, 1);
  auto missing = decode_announce_cache(map_entry(false, false));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing field `name_hash`");
  auto flag_as_int = decode_announce_cache(map_entry(true, true));
  ASSERT_FALSE(flag_as_int);
  EXPECT_EQ(flag_as_int.error().text, "invalid type: integer `1`, expected a boolean");
}

TEST(AnnounceCacheFile, RestoredKeyStaysOnlyWhenItNamesTheDestination) {
  const PublicKey key = counting<64>(0x11);
  const NameHash name_hash = counting<10>(0x33);
  // A destination hash is computed from the name hash and the truncated hash of the public key, so
  // this key and name hash do belong to it.
  const Hash16 destination = identity::destination_hash(name_hash, crypto::truncated_hash(key));
  struct Case {
    std::string name;
    Hash16 destination;
    base::ByteVec key;
    bool kept;
  };
  const Case cases[] = {
      {"matching key", destination, base::ByteVec(key.begin(), key.end()), true},
      {"key of another destination", counting<16>(), base::ByteVec(key.begin(), key.end()), false},
      {"short key", destination, base::ByteVec(key.begin(), key.begin() + 63), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedAnnounceEntry entry = golden_entry();
    entry.destination_hash = base::ByteVec(c.destination.begin(), c.destination.end());
    entry.name_hash = base::ByteVec(name_hash.begin(), name_hash.end());
    entry.public_key = c.key;
    entry.ratchet = counting_bytes<32>();
    entry.packet_hash = counting_bytes<31>();
    auto known = known_destination_from_persisted(entry);
    ASSERT_TRUE(known);
    // The short key comes with the right destination but has 63 of its 64 bytes, so its length
    // alone removes it. In both refused cases the ratchet goes too, although its own 32 bytes have
    // the right length.
    EXPECT_EQ(known->public_key.has_value(), c.kept);
    EXPECT_EQ(known->ratchet.has_value(), c.kept);
    EXPECT_FALSE(known->packet_hash);  // 31 bytes
    EXPECT_EQ(known->name_hash, name_hash);
  }
  // A destination of 15 bytes leaves nothing to restore, while a name hash of 11 bytes is only
  // replaced by zeros and the entry is still restored.
  PersistedAnnounceEntry bad = golden_entry();
  bad.destination_hash.pop_back();
  EXPECT_FALSE(known_destination_from_persisted(bad));
  bad = golden_entry();
  bad.name_hash.push_back(0);
  EXPECT_EQ(known_destination_from_persisted(bad)->name_hash, NameHash{});
}

}  // namespace
}  // namespace rns::transport::persistence_announces_test
