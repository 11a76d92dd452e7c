/*
 * Feeds MessagePack bytes through DecodedValue::parse and the record readers, and checks the
 * values or the exact error text that comes out. Bytes in the written form come from RecordWriter;
 * forms such as maps and indexed keys are packed by hand through pack. The strict reader is mostly
 * tested through decode_pair, which chains parse, read_record and the typed readers, and the
 * tolerant one through kLayout. Error texts are compared in full, so a change of wording in the
 * readers has to be made here too.
 */
#include "base/msgpack/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"

namespace base {
namespace msgpack_record_test {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Runs `fill` on a packer and copies the result out, as the buffer dies on return. The packer does
// not check counts: after pack_map(n), `fill` must pack n keys, each followed by its value.
ByteVec pack(const std::function<void(Packer&)>& fill) {
  msgpack::sbuffer buffer;
  Packer packer(buffer);
  fill(packer);
  return ByteVec(buffer.data(), buffer.data() + buffer.size());
}

// pack_str writes just the header with the length; the bytes follow through pack_str_body. The
// length is explicit, so `s` needs no terminating zero.
void pack_text(Packer& p, std::string_view s) {
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

// The order sets the indices: ratchet is 0 and received is 1. decode_pair and the integer map keys
// in the tests rely on it.
constexpr std::string_view kPairFields[] = {"ratchet", "received"};
constexpr RecordSpec kPair{"ReceivedRatchetPersisted", kPairFields};

struct Pair {
  ByteVec ratchet;
  double received;
};

// `value` has to live until the end, because the objects in `fields` point into it; the returned
// Pair holds its own copies. The first failing step gives the error, so a wrong record shape is
// reported before a bad field.
std::expected<Pair, RecordError> decode_pair(ByteSpan data) {
  auto value = DecodedValue::parse(data);
  if (!value) return std::unexpected(value.error());
  auto fields = read_record(value->root(), kPair);
  if (!fields) return std::unexpected(fields.error());
  auto ratchet = read_bytes((*fields)[0]);
  if (!ratchet) return std::unexpected(ratchet.error());
  auto received = read_f64((*fields)[1]);
  if (!received) return std::unexpected(received.error());
  return Pair{*ratchet, *received};
}

TEST(RecordReader, ReadsTheWrittenArrayForm) {
  // 200 is above 127, the largest integer MessagePack holds in a single byte, so the byte string
  // covers both a one-byte and a longer integer. 1.5 is exact in binary and can be compared with
  // ==.
  ByteVec data = RecordWriter().array(2).bytes(ByteVec{1, 200}).f64(1.5).take();
  auto pair = decode_pair(data);
  ASSERT_TRUE(pair) << pair.error().text;
  EXPECT_EQ(pair->ratchet, (ByteVec{1, 200}));
  EXPECT_EQ(pair->received, 1.5);
}

TEST(RecordReader, ReadsMapsKeyedByNameOrIndexInAnyOrderSkippingUnknownKeys) {
  std::vector<ByteVec> maps = {
      pack([](Packer& p) {
        // Names as keys, in reverse field order, with ratchet as a bin; \x01\xC8 are the bytes 1
        // and 200.
        p.pack_map(2);
        pack_text(p, "received");
        p.pack_double(1.5);
        pack_text(p, "ratchet");
        p.pack_bin(2);
        p.pack_bin_body("\x01\xC8", 2);
      }),
      pack([](Packer& p) {
        // Integer keys, mixed with two entries that must be skipped: the name "extra", whose value
        // is a nested array, and index 7, which is past the two fields. Key 1 is received and key
        // 0 is ratchet.
        p.pack_map(4);
        pack_text(p, "extra");
        p.pack_array(2);
        p.pack_nil();
        p.pack_true();
        p.pack_uint64(1);
        p.pack_double(1.5);
        p.pack_uint64(7);  // an index naming no field
        p.pack_nil();
        p.pack_uint64(0);
        p.pack_array(2);
        p.pack_uint8(1);
        p.pack_uint8(200);
      }),
  };
  for (const auto& data : maps) {
    auto pair = decode_pair(data);
    ASSERT_TRUE(pair) << pair.error().text;
    EXPECT_EQ(pair->ratchet, (ByteVec{1, 200}));
    EXPECT_EQ(pair->received, 1.5);
  }
}

TEST(RecordReader, RefusesMalformedRecordsWithTheDecoderText) {
  // The first four cases fail while parsing, before a record is looked at: no bytes, an array cut
  // off inside its first element, a float64 with one of its eight bytes, and 0xC1, a marker
  // MessagePack does not use. The others parse and are refused by read_record or a typed reader.
  struct Case {
    ByteVec data;
    std::string text;
  } cases[] = {
      {{}, "unexpected end of data"},
      {{0x92, 0x91}, "unexpected end of data"},
      {{0x92, 0xCB, 0x3F}, "unexpected end of data"},
      {{0xC1}, "invalid MessagePack marker"},
      {RecordWriter().array(1).bytes(ByteVec{1}).take(),
       "invalid length 1, expected struct ReceivedRatchetPersisted with 2 elements"},
      {RecordWriter().array(3).bytes(ByteVec{1}).f64(1).nil().take(),
       "invalid length 3, expected struct ReceivedRatchetPersisted with 2 elements"},
      {pack([](Packer& p) {
         // The empty array would be a valid empty byte string, so the missing second field is the
         // sole reason to fail.
         p.pack_map(1);
         pack_text(p, "ratchet");
         p.pack_array(0);
       }),
       "missing field `received`"},
      {pack([](Packer& p) {
         // Key 0 and the name "ratchet" stand for the same field. The error comes at the second
         // entry, before "received" is reached.
         p.pack_map(3);
         pack_text(p, "ratchet");
         p.pack_array(0);
         p.pack_uint64(0);
         p.pack_array(0);
         pack_text(p, "received");
         p.pack_double(1);
       }),
       "duplicate field `ratchet`"},
      {pack([](Packer& p) {
         // A boolean is neither a name nor an index, so the map is refused, not read with the
         // entry skipped.
         p.pack_map(1);
         p.pack_true();
         p.pack_nil();
       }),
       "invalid type: boolean `true`, expected field identifier"},
      {pack([](Packer& p) { p.pack_uint64(5); }),
       "invalid type: integer `5`, expected struct ReceivedRatchetPersisted"},
      {RecordWriter().array(2).text("abc").f64(1).take(), "invalid type: string \"abc\", expected a byte string"},
      {RecordWriter().array(2).bytes({}).text("x").take(), "invalid type: string \"x\", expected f64"},
      {RecordWriter().array(2).array(1).u64(256).f64(1).take(), "invalid value: integer `256`, expected u8"},
      {RecordWriter().array(2).array(1).nil().f64(1).take(), "invalid type: unit value, expected u8"},
  };
  for (const auto& c : cases) {
    auto pair = decode_pair(c.data);
    ASSERT_FALSE(pair) << c.text;
    EXPECT_EQ(pair.error().text, c.text);
    // The conversion to an I/O error must carry the same text unchanged.
    EXPECT_EQ(pair.error().to_io_error(), IoError::other(c.text));
  }
}

TEST(RecordReader, F64FieldsTakeAnyNumber) {
  // One case for each numeric type read_f64 takes: positive and negative integer, float32 and
  // float64. The values are exact in binary, also as float, so no tolerance is needed.
  struct Case {
    ByteVec data;
    double value;
  } cases[] = {
      {pack([](Packer& p) { p.pack_uint64(7); }), 7.0},
      {pack([](Packer& p) { p.pack_int64(-7); }), -7.0},
      {pack([](Packer& p) { p.pack_float(0.5f); }), 0.5},
      {pack([](Packer& p) { p.pack_double(-2.25); }), -2.25},
  };
  for (const auto& c : cases) {
    auto value = DecodedValue::parse(c.data);
    ASSERT_TRUE(value);
    // An expected compares equal to a plain value just when it holds that value, so an error fails
    // this check too.
    EXPECT_EQ(read_f64(value->root()), c.value);
  }
}

TEST(RecordReader, TypedGettersCheckTheirKind) {
  // One value per getter: 2^40, which does not fit in 32 bits; a text with a two-byte UTF-8
  // character; nil; and byte strings of 32 and 31 bytes, one right and one too short for
  // read_fixed_bytes<32>.
  auto decoded = DecodedValue::parse(RecordWriter()
                                         .array(5)
                                         .u64(1ull << 40)
                                         .text("h\xC3\xA9")
                                         .nil()
                                         .bytes(ByteVec(32, 9))
                                         .bytes(ByteVec(31, 9))
                                         .take());
  ASSERT_TRUE(decoded);
  auto items = read_array(decoded->root());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ(read_u64((*items)[0]), 1ull << 40);
  EXPECT_EQ(read_text((*items)[1]), "h\xC3\xA9");
  // Nil succeeds with an empty optional even though read_text alone would refuse it; the next line
  // shows the same reader being used for a value that is there.
  EXPECT_EQ(read_optional((*items)[2], read_text).value(), std::nullopt);
  EXPECT_EQ(read_optional((*items)[1], read_text).value(), "h\xC3\xA9");
  std::array<uint8_t, 32> nines{};
  nines.fill(9);
  EXPECT_EQ(read_fixed_bytes<32>((*items)[3]), nines);
  EXPECT_EQ(read_fixed_bytes<32>((*items)[4]).error().text, "invalid length 31, expected an array of length 32");
  EXPECT_EQ(read_u64((*items)[1]).error().text, "invalid type: string \"h\xC3\xA9\", expected u64");
  EXPECT_FALSE(read_array((*items)[0]));

  auto negative = DecodedValue::parse(pack([](Packer& p) { p.pack_int64(-1); }));
  EXPECT_EQ(read_u64(negative->root()).error().text, "invalid value: integer `-1`, expected u64");
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent, so the str is well-formed
  // MessagePack but not valid text.
  auto bad_utf8 = DecodedValue::parse(RecordWriter().text("\xC3").take());
  EXPECT_FALSE(read_text(bad_utf8->root()));
}

TEST(RecordReader, IgnoresBytesAfterTheTopLevelValue) {
  ByteVec data = RecordWriter().array(2).bytes(ByteVec{3}).f64(2).take();
  // 0xC1 on its own is refused as an invalid marker, so success here shows that decoding stops
  // after the array.
  data.insert(data.end(), {0xC1, 0xFF, 0x00});
  auto pair = decode_pair(data);
  ASSERT_TRUE(pair) << pair.error().text;
  EXPECT_EQ(pair->received, 2.0);
}

// Decodes 20000 damaged records. A changed record may still be valid, so success is allowed; the
// test asks that decoding returns and that a failure has a text.
TEST(RecordReader, MutatedRecordsNeverCrashTheReader) {
  std::vector<ByteVec> seeds = {
      RecordWriter().array(2).bytes(ByteVec(32, 0xAB)).f64(1.7e9).take(),
      pack([](Packer& p) {
        // Mixes name and index keys, a bin, and a skipped key with nested containers, so that
        // mutations also reach the map path and the skipping of values.
        p.pack_map(3);
        pack_text(p, "received");
        p.pack_double(1.5);
        p.pack_uint64(0);
        p.pack_bin(4);
        p.pack_bin_body("\x01\x02\x03\x04", 4);
        pack_text(p, "x");
        p.pack_array(1);
        p.pack_map(0);
      }),
  };
  // A fixed seed makes mt19937 give the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    // Each round starts from a fresh copy, alternating between the two seeds, so damage does not
    // add up over rounds.
    ByteVec data = seeds[round % seeds.size()];
    int mutations = 1 + static_cast<int>(rng() % 4);
    for (int m = 0; m < mutations; ++m) {
      // The position may equal the size, which allows an insert at the end; the overwrite and
      // erase cases therefore check it first. The + 1 also avoids a modulo by zero once a resize
      // to 0 has emptied the data.
      size_t at = rng() % (data.size() + 1);
      switch (rng() % 4) {
        case 0:
          if (at < data.size()) data[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          data.insert(data.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
          break;
        case 2:
          if (at < data.size()) data.erase(data.begin() + static_cast<ptrdiff_t>(at));
          break;
        case 3:
          data.resize(at);
          break;
      }
    }
    auto pair = decode_pair(data);
    if (!pair) {
      EXPECT_FALSE(pair.error().text.empty());
    }
  }
}

// Positions 0 to 3. id and size take the default presence, Required, so the three kinds of
// presence are all covered.
constexpr RecordField kLayoutFields[] = {
    {"id"}, {"note", FieldPresence::MapOptional}, {"size"}, {"tag", FieldPresence::Defaulted}};
constexpr RecordLayout kLayout{"Sample", kLayoutFields};

TEST(RecordLayoutReader, FieldsMayBeLeftOutAsTheirPresenceAllows) {
  // When `error` is set, `present` is left empty and not looked at. Otherwise it tells for each
  // position whether an object was returned; a nil counts as present, as for "note" in the full
  // array.
  struct Case {
    std::string name;
    ByteVec bytes;
    std::string error;           // empty: read
    std::vector<bool> present;  // per field
  };
  // In the last case the bin holds three bytes, giving id 1, note 0 and size 2, with tag left off
  // the end. Its length is passed explicitly because one of the bytes is zero.
  const Case cases[] = {
      {"full array", pack([](Packer& p) { p.pack_array(4).pack_uint8(1).pack_nil().pack_uint8(2).pack_uint8(3); }), "",
       {true, true, true, true}},
      {"default left off", pack([](Packer& p) { p.pack_array(3).pack_uint8(1).pack_nil().pack_uint8(2); }), "",
       {true, true, true, false}},
      {"required left off", pack([](Packer& p) { p.pack_array(2).pack_uint8(1).pack_nil(); }),
       "invalid length 2, expected struct Sample with 4 elements", {}},
      {"map-optional left off an array", pack([](Packer& p) { p.pack_array(1).pack_uint8(1); }),
       "invalid length 1, expected struct Sample with 4 elements", {}},
      {"too long",
       pack([](Packer& p) { p.pack_array(5).pack_uint8(1).pack_nil().pack_uint8(2).pack_uint8(3).pack_nil(); }),
       "array had incorrect length, expected 4", {}},
      {"map with bin and index keys", pack([](Packer& p) {
         // The bin key "id" sets field 0, the integer key 2 sets size, and "other" is skipped.
         // note and tag stay empty, which their presence allows in a map.
         p.pack_map(3).pack_bin(2).pack_bin_body("id", 2).pack_uint8(1).pack_uint8(2).pack_uint8(2);
         pack_text(p, "other");
         p.pack_nil();
       }),
       "", {true, false, true, false}},
      {"map missing a required field", pack([](Packer& p) {
         // note is missing too and comes before size, but it is MapOptional, so the error names
         // size.
         p.pack_map(1);
         pack_text(p, "id");
         p.pack_uint8(1);
       }),
       "missing field `size`", {}},
      {"bin read as an array of bytes", pack([](Packer& p) { p.pack_bin(3).pack_bin_body("\x01\x00\x02", 3); }), "",
       {true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodedValue::parse(c.bytes);
    ASSERT_TRUE(decoded);
    auto fields = read_record_fields(decoded->root(), kLayout);
    if (!c.error.empty()) {
      ASSERT_FALSE(fields);
      EXPECT_EQ(fields.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(fields) << fields.error().text;
    for (size_t i = 0; i < c.present.size(); ++i) EXPECT_EQ((*fields)[i].has_value(), c.present[i]) << i;
  }
}

TEST(RecordReader, LeadingBytesTakeTheFrontOfALongerBinButExactArrays) {
  ByteVec twenty(20);
  // Distinct byte values make a copy from the wrong offset show up.
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint8_t>(i);
  const std::array<uint8_t, 16> front{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // A bin of 20 gives its first 16 bytes, but an array of 17 is refused: arrays go through
  // read_fixed_bytes, which wants the exact length. The string has 16 bytes as well and still
  // fails, because read_bytes takes a bin or an array, not a str.
  struct Case {
    const char* name;
    ByteVec data;
    bool ok;
  } cases[] = {
      {"bin of 16", RecordWriter().bin(ByteSpan(twenty).first(16)).take(), true},
      {"bin of 20", RecordWriter().bin(twenty).take(), true},
      {"bin of 15", RecordWriter().bin(ByteSpan(twenty).first(15)).take(), false},
      {"array of 16", RecordWriter().bytes(ByteSpan(twenty).first(16)).take(), true},
      {"array of 17", RecordWriter().bytes(ByteSpan(twenty).first(17)).take(), false},
      {"string of 16", RecordWriter().text("0123456789abcdef").take(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = DecodedValue::parse(c.data);
    ASSERT_TRUE(value);
    auto read = read_leading_bytes<16>(value->root());
    // ASSERT rather than EXPECT, so that the test stops before *read is used on a result that
    // holds an error.
    ASSERT_EQ(read.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*read, front);
    }
  }
}

}  // namespace msgpack_record_test
}  // namespace base
