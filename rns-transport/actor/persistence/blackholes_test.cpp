/*
 * Exercises the blackhole table at three levels: exact bytes, hand-packed records and files in a
 * temporary directory. The byte tests pin the encoding, so a changed field order or reason name
 * fails here before it makes existing files unreadable. Hand-packed records reach shapes the
 * encoder does not write, such as short arrays and reasons given by index. The remaining tests
 * cover version acceptance, the exclusion of published entries and the looser parsing of reason
 * labels.
 */
#include "rns-transport/actor/persistence/blackholes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/temp_dir_testing.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"

namespace rns::transport::persistence_blackholes_test {
namespace {

using persistence_files_testing::counting;
using persistence_files_testing::counting_bytes;
using persistence_files_testing::Fixture;
using persistence_files_testing::hex_bytes;

// The bytes follow the writer's order: table, list of one, entry of five with hash, created time,
// nil ttl, reason name and nil label, then the version.
constexpr const char* kOneManualEntry =
    "92 91 95 dc 00 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f cb 41 d9 54 fc 40 00 00 00 c0 "
    "a6 4d 61 6e 75 61 6c c0 02";

TEST(BlackholeTableFile, GoldenBytesBothWays) {
  // An empty table is still a whole record, with an empty list and the version.
  EXPECT_EQ(*encode_blackhole_table(PersistedBlackholeTable{}), hex_bytes("92 90 02"));
  PersistedBlackholeTable table;
  table.entries.push_back({counting_bytes<16>(), 1700000000.0, std::nullopt, BlackholeReason::Manual, std::nullopt});
  EXPECT_EQ(*encode_blackhole_table(table), hex_bytes(kOneManualEntry));

  auto decoded = decode_blackhole_table(hex_bytes(kOneManualEntry));
  // ASSERT rather than EXPECT, because the lines below dereference the result and index its first
  // entry, which must not run after a failure.
  ASSERT_TRUE(decoded) << decoded.error().text;
  ASSERT_EQ(decoded->entries.size(), 1u);
  const PersistedBlackholeEntry& entry = decoded->entries[0];
  EXPECT_EQ(entry.identity_hash, counting_bytes<16>());
  EXPECT_EQ(entry.created, 1700000000.0);
  EXPECT_FALSE(entry.ttl);
  EXPECT_EQ(entry.reason, BlackholeReason::Manual);
  EXPECT_FALSE(entry.reason_label);
  EXPECT_EQ(decoded->version, 2u);
  EXPECT_TRUE(decode_blackhole_table(hex_bytes("92 90 02")));
}

TEST(BlackholeTableFile, ReasonNamesAreFixstrs) {
  const std::pair<BlackholeReason, std::string> cases[] = {
      {BlackholeReason::Manual, "a6 4d 61 6e 75 61 6c"},
      {BlackholeReason::Malformed, "a9 4d 61 6c 66 6f 72 6d 65 64"},
      {BlackholeReason::RateLimit, "a9 52 61 74 65 4c 69 6d 69 74"},
      {BlackholeReason::ProtocolViolation, "b1 50 72 6f 74 6f 63 6f 6c 56 69 6f 6c 61 74 69 6f 6e"},
  };
  for (const auto& [reason, hex] : cases) {
    SCOPED_TRACE(hex);
    PersistedBlackholeTable table;
    table.entries.push_back({counting_bytes<16>(), 1.0, 30.0, reason, "why"});
    const auto bytes = *encode_blackhole_table(table);
    const auto name = hex_bytes(hex);
    // The name is searched for anywhere in the output, so this check does not depend on the
    // offset; the decoding below shows that it sits in the right field.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), name.begin(), name.end()), bytes.end());
    auto back = decode_blackhole_table(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entries[0].reason, reason);
    EXPECT_EQ(back->entries[0].ttl, 30.0);
    EXPECT_EQ(back->entries[0].reason_label, "why");
  }
}

// A table with one entry array: identity, created, nil ttl, then `reason` written by `tail`.
base::ByteVec entry_with(size_t elements, const std::function<void(Fixture&)>& reason) {
  // With 4 elements only the reason is added; with 6, the reason and two nils, one for the label
  // and one too many. With 2, the three fixed values are packed all the same, so the nil lands in
  // the version's place. The decoder still reports the entry's length, since it reads the entries
  // before the version.
  Fixture f;
  f.pack.pack_array(2);
  f.pack.pack_array(1);
  f.pack.pack_array(static_cast<uint32_t>(elements));
  f.bin(counting_bytes<16>());
  f.pack.pack_double(5.0);
  f.pack.pack_nil();
  // The callback is skipped for three elements or fewer, which is why those cases can pass
  // nullptr; a longer case must supply one.
  if (elements > 3) reason(f);
  for (size_t i = 4; i < elements; ++i) f.pack.pack_nil();
  f.pack.pack_uint8(2);
  return f.bytes();
}

TEST(BlackholeTableFile, EntryShapesAndReasons) {
  // An empty error means that decoding must succeed, and only then is the expected reason
  // compared.
  struct Case {
    std::string name;
    size_t elements;
    std::function<void(Fixture&)> reason;
    std::string error;
    BlackholeReason expected = BlackholeReason::Manual;
  };
  // The accepted cases give the reason as a name, an index and a map of one pair. Index 4 is the
  // first value past the four names, and "rate_limit" is a label that parse_blackhole_reason takes
  // but the file decoder refuses.
  const Case cases[] = {
      {"three elements", 3, nullptr, ""},
      {"six elements", 6, [](Fixture& f) { f.str("Manual"); }, "array had incorrect length, expected 5"},
      {"two elements", 2, nullptr, "invalid length 2, expected struct PersistedBlackholeEntry with 5 elements"},
      {"name", 4, [](Fixture& f) { f.str("RateLimit"); }, "", BlackholeReason::RateLimit},
      {"index", 4, [](Fixture& f) { f.pack.pack_uint8(2); }, "", BlackholeReason::RateLimit},
      {"map of one", 4,
       [](Fixture& f) {
         f.pack.pack_map(1);
         f.str("Malformed");
         f.pack.pack_nil();
       },
       "", BlackholeReason::Malformed},
      {"label is no name", 4, [](Fixture& f) { f.str("rate_limit"); },
       "unknown variant `rate_limit`, expected one of `Manual`, `Malformed`, `RateLimit`, `ProtocolViolation`"},
      {"index 4", 4, [](Fixture& f) { f.pack.pack_uint8(4); },
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_blackhole_table(entry_with(c.elements, c.reason));
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().text;
      EXPECT_EQ(decoded->entries.at(0).reason, c.expected);
      // Holds for the accepted cases alike: ttl is packed as nil and the label is left out, and
      // both must read as absent.
      EXPECT_FALSE(decoded->entries.at(0).ttl);
      EXPECT_FALSE(decoded->entries.at(0).reason_label);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().text, c.error);
    }
  }
}

TEST(BlackholeTableFile, VersionOneLoadsThreeIsRefused) {
  base::TempDir dir("blackhole_table_test");
  const auto path = dir / kBlackholeTableFileName;
  // The encoder writes the table's own version unchecked, which lets the test produce files of
  // version 1 and 3.
  ASSERT_TRUE(write_blackhole_table_file(path, PersistedBlackholeTable{{}, 1}));
  EXPECT_TRUE(read_blackhole_table_file(path));
  ASSERT_TRUE(write_blackhole_table_file(path, PersistedBlackholeTable{{}, 3}));
  auto refused = read_blackhole_table_file(path);
  ASSERT_FALSE(refused);
  // The message names the current version, 2, and not the whole accepted set of 1 and 2.
  EXPECT_EQ(refused.error().message(), "version mismatch: expected 2, found 3");
}

TEST(BlackholeTableFile, PublishedEntriesStayOutOfTheOwnFile) {
  RoutingSnapshot snapshot;
  // The last initializer is the source. The first entry has none and is kept; the second has one
  // and must be dropped, leaving a single entry in the table.
  snapshot.blackholes[counting<16>()] = BlackholeEntry{10.0, 5.0, BlackholeReason::Malformed, "x", std::nullopt};
  snapshot.blackholes[counting<16>(0x30)] =
      BlackholeEntry{10.0, std::nullopt, BlackholeReason::Manual, std::nullopt, counting<16>(0x60)};
  const PersistedBlackholeTable table = build_blackhole_table(snapshot);
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries[0].identity_hash, counting_bytes<16>());
  EXPECT_EQ(table.entries[0].ttl, 5.0);
  EXPECT_EQ(table.entries[0].reason_label, "x");
}

// Case is ignored and the underscore may be left out, but a hyphen does not match: "RATE_LIMIT"
// gives RateLimit, "rate-limit" gives Manual. Unknown text is no error here, so the result alone
// cannot tell "spam" from "manual".
TEST(BlackholeReasonLabels, ParseIgnoresAsciiCaseAndFallsBackToManual) {
  const std::pair<std::string, BlackholeReason> cases[] = {
      {"rate_limit", BlackholeReason::RateLimit},
      {"RATE_LIMIT", BlackholeReason::RateLimit},
      {"RateLimit", BlackholeReason::RateLimit},
      {"ratelimit", BlackholeReason::RateLimit},
      {"rate-limit", BlackholeReason::Manual},
      {"Malformed", BlackholeReason::Malformed},
      {"protocol_violation", BlackholeReason::ProtocolViolation},
      {"ProtocolViolation", BlackholeReason::ProtocolViolation},
      {"protocol-violation", BlackholeReason::Manual},
      {"manual", BlackholeReason::Manual},
      {"", BlackholeReason::Manual},
      {"spam", BlackholeReason::Manual},
  };
  for (const auto& [label, reason] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(parse_blackhole_reason(label), reason);
  }
}

}  // namespace
}  // namespace rns::transport::persistence_blackholes_test
