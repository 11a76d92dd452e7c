/*
 * Checks the writer's output against expected bytes, against msgpack's own packer and by reading
 * values back. RecordSize is given the same calls as the writer, and its count is compared with
 * the length written. Lengths and integers mostly sit on both sides of the points where the
 * encoding changes width, and the failure cases look at both the error kept and the bytes left in
 * the output. Each test builds its own writers, so no state passes between them.
 */
#include "base/msgpack/writer.hpp"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/record.hpp"

namespace base {
namespace msgpack_writer_test {

// The result is dereferenced unchecked, so `text` must be valid hex.
ByteVec hex(std::string_view text) { return *from_hex(text); }

TEST(RecordWriter, WritesBytesAsShortestArraysOfUnsignedIntegers) {
  // 94 is the header for four elements; 00 and 7F stand for themselves, while 80 and FF each need
  // a CC in front.
  EXPECT_EQ(RecordWriter().bytes(ByteVec{0x00, 0x7F, 0x80, 0xFF}).data(),
            (ByteVec{0x94, 0x00, 0x7F, 0xCC, 0x80, 0xCC, 0xFF}));

  ByteVec key(32, 0x01);
  ByteVec written = RecordWriter().bytes(key).take();
  // A header of 3 bytes (DC and a 16-bit count) plus 32 elements of one byte each.
  ASSERT_EQ(written.size(), 35u);
  EXPECT_EQ(ByteVec(written.begin(), written.begin() + 3), (ByteVec{0xDC, 0x00, 0x20}));

  // 65536 is the first count that no longer fits 16 bits, so the header becomes DD with a 32-bit
  // count.
  ByteVec big(65536, 0x02);
  written = RecordWriter().bytes(big).take();
  EXPECT_EQ(ByteVec(written.begin(), written.begin() + 5), (ByteVec{0xDD, 0x00, 0x01, 0x00, 0x00}));

  // The one-byte array header has four bits for the count, so it ends at 15.
  EXPECT_EQ(RecordWriter().array(15).data(), ByteVec{0x9F});
  EXPECT_EQ(RecordWriter().array(16).data(), (ByteVec{0xDC, 0x00, 0x10}));
}

// Every byte value, after other output and run after run, as msgpack-c's packer writes it.
TEST(RecordWriter, WritesEveryByteValueAsThePackerDoes) {
  ByteVec all(256);
  // Descending values make the short prefixes start with two-byte elements, while the 200-byte
  // prefix (255 down to 56) crosses from two-byte to one-byte ones. The full run ends in 0, a
  // one-byte element in the very last slot.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(255 - i);
  msgpack::sbuffer expected;
  msgpack::packer<msgpack::sbuffer> packer(expected);
  packer.pack_nil();
  for (size_t length : {256, 0, 1, 17, 200}) {
    packer.pack_array(static_cast<uint32_t>(length));
    for (size_t i = 0; i < length; ++i) packer.pack_uint8(all[i]);
  }
  RecordWriter out;
  // The leading nil makes the first byte string start at an offset other than zero; each later one
  // starts where the previous ended.
  out.nil();
  for (size_t length : {256, 0, 1, 17, 200}) out.bytes(ByteSpan(all).first(length));
  EXPECT_EQ(out.data(), ByteVec(expected.data(), expected.data() + expected.size()));
}

// Each call measured as many bytes as it writes, at every boundary of the shortest forms.
TEST(RecordSize, CountsWhatTheWriterWrites) {
  // The generic lambda lets one call expression run on both classes, which share method names but
  // no base class. The measured size comes first in the pair, the written size second.
  const auto both = [](auto call) {
    RecordWriter out;
    RecordSize size;
    call(out);
    call(size);
    return std::pair(size.size(), out.data().size());
  };
  for (size_t length : {0, 15, 16, 31, 32, 255, 256, 65535, 65536}) {
    // The fill byte is the length cut to 8 bits, so 255 and 65535 fill with FF (two bytes per
    // element) and the other lengths with values below 128 (one byte).
    const ByteVec data(length, static_cast<uint8_t>(length));
    const std::string text(length, 'x');
    // Compares headers only, as no elements follow.
    auto [measured, written] = both([&](auto& out) { out.array(length); });
    EXPECT_EQ(measured, written) << "array " << length;
    std::tie(measured, written) = both([&](auto& out) { out.bytes(data); });
    EXPECT_EQ(measured, written) << "bytes " << length;
    std::tie(measured, written) = both([&](auto& out) { out.text(text); });
    EXPECT_EQ(measured, written) << "text " << length;
  }
  // The encoded sizes step through 1, 2, 3, 5 and 9 bytes: 127 takes one, 128 two, 256 three,
  // 65536 five and 2^32 nine.
  for (uint64_t value : {0ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 0xFFFF'FFFFull, 0x1'0000'0000ull,
                         ~0ull}) {
    auto [measured, written] = both([&](auto& out) { out.u64(value); });
    EXPECT_EQ(measured, written) << "u64 " << value;
  }
  ByteVec mixed(300);
  // 37 is odd, so the first 256 products cover each byte value once, mixing one-byte and two-byte
  // elements.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>(i * 37);
  auto [measured, written] = both([&](auto& out) { out.array(3).f64(0.5).nil().boolean(true).bytes(mixed); });
  EXPECT_EQ(measured, written);
}

TEST(RecordWriter, WritesEveryF64AsFloat64) {
  EXPECT_EQ(RecordWriter().f64(1.0).data(), (ByteVec{0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(RecordWriter().f64(-0.0).data(), (ByteVec{0xCB, 0x80, 0, 0, 0, 0, 0, 0, 0}));
  // A large whole number, which the packer's pack_double would write as an integer.
  EXPECT_EQ(RecordWriter().f64(1.7e9).data(), (ByteVec{0xCB, 0x41, 0xD9, 0x54, 0xFC, 0x40, 0, 0, 0}));
  for (double v : {0.0, -0.0, 1.0, -3.0, 0.1, 1.7e9 + 0.123456789, std::nan(""), double(INFINITY), -double(INFINITY)}) {
    auto value = DecodedValue::parse(RecordWriter().f64(v).take());
    ASSERT_TRUE(value);
    auto back = read_f64(value->root());
    ASSERT_TRUE(back);
    // Compares bits, because a NaN never equals itself and -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(v)) << v;
  }
}

TEST(RecordWriter, WritesIntegersInTheirShortestForm) {
  struct Case {
    __int128 value;
    std::string bytes;  // hex
  };
  // Most values come in pairs around a change of width: 127 is a single byte but 128 needs CC, and
  // -32 is the single byte E0 but -33 needs D0 followed by DF, its two's complement form.
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967296, "cf0000000100000000"},
      {std::numeric_limits<uint64_t>::max(), "cfffffffffffffffff"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32769, "d2ffff7fff"},
      {std::numeric_limits<int64_t>::min(), "d38000000000000000"},
  };
  for (const auto& c : cases) {
    RecordWriter w;
    w.integer(c.value);
    // Standard streams have no output for __int128, so the failure message prints a long double.
    EXPECT_EQ(to_hex(w.data()), c.bytes) << static_cast<long double>(c.value);
    EXPECT_FALSE(w.failure());
    // For non-negative values u64 must give the same bytes as integer; negative ones have no
    // uint64_t equivalent.
    if (c.value >= 0) {
      EXPECT_EQ(to_hex(RecordWriter().u64(static_cast<uint64_t>(c.value)).data()), c.bytes);
    }
  }
}

TEST(RecordWriter, KeepsTheFirstValueItCannotWriteAndWritesNothingForIt) {
  RecordWriter w;
  // Both integers lie one step outside the range, 2^64 and -2^63 - 1. The second must not replace
  // the first error, and neither leaves a byte, so just the array header 92 and the nil C0 remain.
  w.array(2).integer(__int128{1} << 64).integer(-(__int128{1} << 63) - 1).nil();
  EXPECT_EQ(w.failure(), MsgpackWriteFailure::UnsignedTooLarge);
  EXPECT_EQ(w.data(), (ByteVec{0x92, 0xC0}));
  // A fresh writer is needed to see the lower bound reported, since the first one already holds an
  // error.
  RecordWriter negative;
  negative.integer(-(__int128{1} << 63) - 1);
  EXPECT_EQ(negative.failure(), MsgpackWriteFailure::SignedTooSmall);
  EXPECT_TRUE(negative.data().empty());
}

TEST(RecordWriter, WritesLengthsInTheirShortestForm) {
  // BF is A0 + 31, the longest string whose length fits in the header byte; 32 needs D9 and a
  // length byte.
  EXPECT_EQ(to_hex(RecordWriter().text(std::string(31, 'a')).data()).substr(0, 2), "bf");
  EXPECT_EQ(to_hex(RecordWriter().text(std::string(32, 'a')).data()).substr(0, 4), "d920");
  EXPECT_EQ(to_hex(RecordWriter().text(std::string(256, 'a')).data()).substr(0, 6), "da0100");
  EXPECT_EQ(to_hex(RecordWriter().text(std::string(65536, 'a')).data()).substr(0, 10), "db00010000");
  EXPECT_EQ(to_hex(RecordWriter().bin(ByteVec{1, 2}).data()), "c4020102");
  EXPECT_EQ(to_hex(RecordWriter().bin(ByteVec(256, 0)).data()).substr(0, 6), "c50100");
  EXPECT_EQ(to_hex(RecordWriter().bin(ByteVec(65536, 0)).data()).substr(0, 10), "c600010000");
  EXPECT_EQ(to_hex(RecordWriter().map(15).data()), "8f");
  EXPECT_EQ(to_hex(RecordWriter().map(16).data()), "de0010");
  EXPECT_EQ(to_hex(RecordWriter().map(65536).data()), "df00010000");
  EXPECT_EQ(to_hex(RecordWriter().array(65536).data()), "dd00010000");
  // One byte of data has a fixed-size form, D4 and the type, with no length. Three bytes have
  // none, so C7 and a length byte come before the type, and -2 is written as FE.
  EXPECT_EQ(to_hex(RecordWriter().ext(5, ByteVec{0xAA}).data()), "d405aa");
  EXPECT_EQ(to_hex(RecordWriter().ext(-2, ByteVec{1, 2, 3}).data()), "c703fe010203");
  EXPECT_EQ(to_hex(RecordWriter().nil().boolean(false).boolean(true).data()), "c0c2c3");
}

TEST(RecordWriter, WritesFloat32AsFloat32) {
  EXPECT_EQ(to_hex(RecordWriter().f32(1.0f).data()), "ca3f800000");
  // The sign of zero has to survive, which comparing floats with == would not show.
  EXPECT_EQ(to_hex(RecordWriter().f32(-0.0f).data()), "ca80000000");
}

TEST(RecordWriter, AppendsAfterTheBytesItStartsWith) {
  ByteVec start{0x01, 0x02};
  // Room for 16 bytes covers the five written in all, so no append reallocates and the pointer
  // check below tests the moves alone.
  start.reserve(16);
  const uint8_t* storage = start.data();
  RecordWriter w(std::move(start));
  w.nil().raw(ByteVec{0x93, 0x01});
  ByteVec out = w.take();
  EXPECT_EQ(out, (ByteVec{0x01, 0x02, 0xC0, 0x93, 0x01}));
  EXPECT_EQ(out.data(), storage);  // no copy
}

// Objects are written back in the generic form: shortest integers and lengths, float32 and
// float64 as themselves (a whole float64 stays a float64), extensions as they are.
TEST(RecordWriter, WritesObjectsBackInTheGenericForm) {
  const std::string cases[] = {
      "00",
      "ff",
      "cb3ff0000000000000",
      "ca3fc00000",
      "c0",
      "c3",
      "a26869",
      "c4020102",
      "d405aa",
      "c703fe010203",
      "92cb4000000000000000ca3f800000",
      "82a16b93010203c4016bc0",
  };
  // The last two cases nest values: floats inside an array, and a map whose keys are a str and a
  // bin with the same byte, which must stay distinct types.
  for (const auto& c : cases) {
    auto decoded = DecodedValue::parse(hex(c));
    ASSERT_TRUE(decoded) << c;
    EXPECT_EQ(to_hex(RecordWriter().object(decoded->root()).data()), c);
  }
  // Longer forms than needed come back in the shortest.
  auto long_forms = DecodedValue::parse(hex("dc0002cc05d9026869"));
  ASSERT_TRUE(long_forms);
  // DC 00 02 shrinks to 92, CC 05 to 05, and D9 02 to A2, with the two text bytes unchanged.
  EXPECT_EQ(to_hex(RecordWriter().object(long_forms->root()).data()), "9205a26869");
}

}  // namespace msgpack_writer_test
}  // namespace base
