// The fast readers of the path table and the announce cache against the generic ones: on any
// input, whole or damaged, a table decodes to exactly what the generic reader makes of it, with
// the same error texts, and the fast reader takes the files the writers produce.

#include "rns-transport/actor/persistence/plain_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/msgpack/reader.hpp"
#include "base/mutation_testing.hpp"
#include "rns-transport/actor/persistence/announces.hpp"
#include "rns-transport/actor/persistence/files_testing.hpp"
#include "rns-transport/actor/persistence/paths.hpp"

namespace rns::transport::persistence_plain_reader_test {
namespace {

using persistence_files_testing::counting;
using persistence_files_testing::counting_bytes;
using persistence_files_testing::Fixture;
using persistence_files_testing::hex_bytes;

// A decoded table as text: its re-encoded bytes, or its error.
template <typename Table, typename Encode>
std::string outcome(const std::expected<Table, base::RecordError>& table, Encode encode) {
  if (!table) return "error: " + table.error().text;
  auto bytes = encode(*table);
  return bytes ? base::to_hex(*bytes) : "not encodable";
}

// One table format: the fast reader, the generic reader and the full decoder, as outcomes.
struct Format {
  std::string name;
  std::function<bool(base::ByteSpan)> plain_accepts;
  std::function<std::string(base::ByteSpan)> generic;
  std::function<std::string(base::ByteSpan)> decode;
};

const std::vector<Format>& formats() {
  static const std::vector<Format> all = {
      {"path table", [](base::ByteSpan d) { return decode_plain_path_table(d).has_value(); },
       [](base::ByteSpan d) { return outcome(decode_generic_path_table(d), encode_path_table); },
       [](base::ByteSpan d) { return outcome(decode_path_table(d), encode_path_table); }},
      {"announce cache", [](base::ByteSpan d) { return decode_plain_announce_cache(d).has_value(); },
       [](base::ByteSpan d) { return outcome(decode_generic_announce_cache(d), encode_announce_cache); },
       [](base::ByteSpan d) { return outcome(decode_announce_cache(d), encode_announce_cache); }},
  };
  return all;
}

// Written files with bytes above 127 (two-byte integers), absent optionals and several entries.
std::vector<base::ByteVec> written_files() {
  RoutingSnapshot s;
  s.interface_names = {{1, "eth0"}, {2, "ünï"}};
  PathEntry full{{counting<10>(0x7a), counting<10>(0xf0)}, 1.5, 2e9, 1, counting<16>(0x80), counting<32>(3), 200};
  PathEntry bare{{}, 0.0, -1.0, 2, std::nullopt, std::nullopt, 0};
  s.paths.emplace(counting<16>(), full);
  s.paths.emplace(counting<16>(0xff), bare);
  KnownDestination known;
  known.destination_hash = counting<16>(0x90);
  known.app_data = base::ByteVec{};
  known.public_key = counting<64>(0x40);
  known.packet_hash = counting<32>(1);
  known.retained = true;
  known.last_used = 3.25;
  s.known_destinations = {known, KnownDestination{}};
  return {*encode_path_table(build_path_table(s)), *encode_announce_cache(build_announce_cache(s))};
}

TEST(PlainRecordReader, WrittenFilesAreReadFastAndAlike) {
  const auto files = written_files();
  for (size_t i = 0; i < formats().size(); ++i) {
    const Format& f = formats()[i];
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(f.plain_accepts(files[i]));
    EXPECT_EQ(f.decode(files[i]), f.generic(files[i]));
    EXPECT_EQ(f.decode(files[i]).rfind("error", 0), std::string::npos);
  }
}

// Forms the layout allows but the writer never produces: the generic reader takes them.
TEST(PlainRecordReader, OtherValidFormsFallBackToTheGenericReader) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> entry;
  };
  const Case cases[] = {
      {"destination as bin, timestamps as integers",
       [](Fixture& f) {
         f.pack.pack_array(7);
         f.bin(counting_bytes<16>());
         f.pack.pack_uint8(1);
         f.pack.pack_nil();
         f.pack.pack_uint8(3);
         f.pack.pack_uint32(2'000'000'000);
         f.pack.pack_array(0);
         f.pack.pack_uint8(7);
       }},
      {"entry as a map",
       [](Fixture& f) {
         f.pack.pack_map(7);
         f.str("destination_hash").bin(counting_bytes<16>());
         for (const char* key : {"timestamp", "hops", "expires", "interface_id"}) {
           f.str(key);
           f.pack.pack_uint8(1);
         }
         f.str("random_blobs");
         f.pack.pack_array(0);
         f.str("next_hop");
         f.pack.pack_nil();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.pack.pack_array(2);
    f.pack.pack_array(1);
    c.entry(f);
    f.pack.pack_uint8(4);
    const base::ByteVec bytes = f.bytes();
    EXPECT_FALSE(decode_plain_path_table(bytes));
    EXPECT_TRUE(decode_path_table(bytes));
    EXPECT_EQ(outcome(decode_path_table(bytes), encode_path_table),
              outcome(decode_generic_path_table(bytes), encode_path_table));
  }
  EXPECT_EQ(outcome(decode_path_table(hex_bytes("92 91 93 90 01 c0 04")), encode_path_table),
            "error: invalid length 3, expected struct PersistedPathEntry with 10 elements");
}

TEST(PlainRecordReader, DamagedFilesDecodeAsTheGenericReaderDecodesThem) {
  base::Mutator mutator(0xfa57, written_files());
  size_t plain_accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const base::ByteVec input = mutator.next(1 + static_cast<int>(mutator.below(3)));
    for (const Format& f : formats()) {
      SCOPED_TRACE(f.name + " " + base::to_hex(input));
      const std::string generic = f.generic(input);
      ASSERT_EQ(f.decode(input), generic);
      if (f.plain_accepts(input)) {
        ++plain_accepted;
        ASSERT_EQ(generic.rfind("error", 0), std::string::npos);
      }
    }
  }
  EXPECT_GT(plain_accepted, 0u);  // some damage left the plain form intact, so that path ran too
}

}  // namespace
}  // namespace rns::transport::persistence_plain_reader_test
