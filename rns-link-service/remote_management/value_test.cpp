/*
 * Tests read_request_value from three sides: tables of encodings with the exact value expected,
 * tables of refused inputs with the error kind expected, and a long run of mutated requests.
 * Inputs are raw wire bytes, so the encodings under test can be checked against the format by eye.
 * The nesting limit is tested on both sides of its boundary.
 */
#include "rns-link-service/remote_management/value.hpp"

#include <gtest/gtest.h>

#include "base/msgpack/writer.hpp"
#include "base/mutation_testing.hpp"

namespace rns::link_service::remote_management_value_test {
namespace {

using base::ByteVec;
using Kind = RequestValueError::Kind;
using Array = std::vector<RequestValue>;

// The argument's type picks the variant alternative, hence the explicit uint64_t and int64_t in
// the tables: a uint64_t 2 and an int64_t 2 don't compare equal.
RequestValue v(auto value) { return RequestValue{std::move(value)}; }

// `depth` arrays, each holding the next; the innermost is empty.
ByteVec nested_arrays(size_t depth) {
  // 0x91 opens an array of one element and 0x90 is an empty array, so depth 3 gives 91 91 90. The
  // depth must be at least 1, as `depth - 1` is unsigned.
  ByteVec out(depth - 1, 0x91);
  out.push_back(0x90);
  return out;
}

TEST(RequestValueTest, ReadsEveryTypeFamily) {
  struct Case {
    const char* name;
    ByteVec data;
    RequestValue expected;
  };
  const Case cases[] = {
      {"positive fixint", {0x05}, v(uint64_t{5})},
      {"negative fixint", {0xFF}, v(int64_t{-1})},
      {"uint 16", {0xCD, 0x01, 0x00}, v(uint64_t{256})},
      {"uint 64", {0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, v(UINT64_MAX)},
      {"int 8 negative", {0xD0, 0x80}, v(int64_t{-128})},
      {"int 64 positive is unsigned", {0xD3, 0, 0, 0, 0, 0, 0, 0, 2}, v(uint64_t{2})},
      {"int 32 negative", {0xD2, 0xFF, 0xFF, 0xFF, 0xFE}, v(int64_t{-2})},
      {"float 32", {0xCA, 0x3F, 0x80, 0x00, 0x00}, v(1.0f)},
      {"float 64", {0xCB, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, v(1.0)},
      {"nil", {0xC0}, v(RequestValue::Nil{})},
      {"true", {0xC3}, v(true)},
      {"fixstr", {0xA2, 'h', 'i'}, v(std::string("hi"))},
      {"str 8", {0xD9, 0x01, 'x'}, v(std::string("x"))},
      {"str not UTF-8 becomes bytes", {0xA2, 0xC3, 0x28}, v(ByteVec{0xC3, 0x28})},
      {"bin 8", {0xC4, 0x02, 0x00, 0x01}, v(ByteVec{0x00, 0x01})},
      {"bin 16 empty", {0xC5, 0x00, 0x00}, v(ByteVec{})},
      {"fixarray", {0x92, 0xC3, 0x01}, v(Array{v(true), v(uint64_t{1})})},
      {"array 16", {0xDC, 0x00, 0x01, 0xC0}, v(Array{v(RequestValue::Nil{})})},
      {"fixmap in wire order", {0x82, 0x02, 0xC2, 0x01, 0xC3},
       v(RequestMap{{v(uint64_t{2}), v(false), v(uint64_t{1}), v(true)}})},
      {"fixext 1", {0xD4, 0x05, 0xAA}, v(RequestExt{5, {0xAA}})},
      {"ext 8", {0xC7, 0x02, 0xFE, 0x01, 0x02}, v(RequestExt{-2, {0x01, 0x02}})},
      {"bytes after the value are ignored", {0x01, 0xC1, 0xC1}, v(uint64_t{1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_request_value(c.data);
    // Stops the test here on a refusal, because the next line dereferences the value.
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(*value, c.expected);
  }
}

TEST(RequestValueTest, RefusesShortReservedAndTooDeepData) {
  struct Case {
    const char* name;
    ByteVec data;
    Kind kind;
  };
  // The oversized arrays and maps are refused by comparing the count with the bytes left: the
  // fixarray claims 3 elements with 1 byte remaining. The check comes before any allocation, so a
  // count of 4,294,967,295 costs no memory.
  const Case cases[] = {
      {"empty", {}, Kind::TooShort},
      {"reserved marker", {0xC1}, Kind::ReservedMarker},
      {"reserved inside an array", {0x91, 0xC1}, Kind::ReservedMarker},
      {"uint 32 cut short", {0xCE, 0x00, 0x01}, Kind::TooShort},
      {"bin 32 longer than the data", {0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, Kind::TooShort},
      {"array 32 of four billion", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}, Kind::TooShort},
      {"map 32 of four billion", {0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0xC0}, Kind::TooShort},
      {"fixarray missing elements", {0x93, 0x01}, Kind::TooShort},
      {"ext without type", {0xC7, 0x01}, Kind::TooShort},
      {"1024 nested arrays", nested_arrays(1024), Kind::NestingLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_request_value(c.data);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().kind, c.kind);
  }
  // One level less than the refused case above, which pins the limit exactly.
  EXPECT_TRUE(read_request_value(nested_arrays(1023)).has_value());
}

TEST(RequestValueTest, DamagedRequestsNeverCrashTheReader) {
  base::RecordWriter table;
  table.array(3).text("table").bin(base::Hash16{7}).u64(2);
  base::RecordWriter status;
  status.array(1).boolean(true);
  // A map of two pairs: "k" holds an array of a float64 and a one-byte ext, and a one-byte bin
  // used as a key holds -1. Containers, fixed-width items and declared lengths are thus all open
  // to damage.
  const ByteVec nested = {0x82, 0xA1, 'k',  0x92, 0xCB, 0,    0,    0,    0,   0,
                          0,    0,    0,    0xD4, 0x01, 0x02, 0xC4, 0x01, 0x00, 0xFF};
  base::Mutator mutator(0x7e57, {table.take(), status.take(), nested, nested_arrays(40)});
  for (int i = 0; i < 4000; ++i) {
    const ByteVec data = mutator.next(1 + static_cast<int>(mutator.below(3)));
    auto value = read_request_value(data);
    // A mutated request may still decode, so success is accepted; only a refusal has something to
    // check, its text.
    if (!value) {
      EXPECT_FALSE(value.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace rns::link_service::remote_management_value_test
