/*
 * Checks the reader, the shape check and the decoder against hand-encoded hex, where each length
 * and error text can be worked out from the bytes. Early tests step through single items, later
 * ones cover nesting, false claims and item budgets on whole values, and the last ones the helpers
 * for arrays, numbers and extensions. A second shape check, built on msgpack-cxx's own parser,
 * serves as the yardstick for mutated input. Error texts are compared exactly, so rewording one in
 * the reader breaks tests here.
 */
#include "base/msgpack/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base/child_cost_testing.hpp"
#include "base/msgpack/writer.hpp"
#include "base/mutation_testing.hpp"

namespace base {
namespace msgpack_reader_test {

using Kind = MsgpackItem::Kind;

// Dereferences the result unchecked, so the text must be valid hex. The bytes are a temporary when
// passed straight to a reader: fine for numbers read in the same statement, not for a body kept
// longer.
ByteVec hex(std::string_view text) { return *from_hex(text); }

TEST(MsgpackReader, ReadsEveryItemHead) {
  struct Case {
    std::string data;  // hex
    Kind kind;
    size_t length;     // bytes the head (and body) took
  };
  // Containers have the length of their head alone: 92c301 takes 1 byte, its elements being items
  // of their own. d3 with the value 2 is listed as Unsigned because the kind follows the value,
  // not the encoding.
  const Case cases[] = {
      {"05", Kind::Unsigned, 1},        {"ff", Kind::Negative, 1},       {"cc80", Kind::Unsigned, 2},
      {"cd0100", Kind::Unsigned, 3},    {"ce00010000", Kind::Unsigned, 5}, {"cfffffffffffffffff", Kind::Unsigned, 9},
      {"d080", Kind::Negative, 2},      {"d30000000000000002", Kind::Unsigned, 9},
      {"d2fffffffe", Kind::Negative, 5}, {"ca3f800000", Kind::Float32, 5}, {"cb3ff0000000000000", Kind::Float64, 9},
      {"c0", Kind::Nil, 1},             {"c3", Kind::Boolean, 1},        {"a26869", Kind::Text, 3},
      {"d90178", Kind::Text, 3},        {"c4020001", Kind::Binary, 4},   {"c50000", Kind::Binary, 3},
      {"92c301", Kind::Array, 1},       {"dc0001c0", Kind::Array, 3},    {"dd00000001c0", Kind::Array, 5},
      {"8102c2", Kind::Map, 1},         {"de0001c0c0", Kind::Map, 3},    {"d405aa", Kind::Ext, 3},
      {"c702fe0102", Kind::Ext, 5},     {"d8" "01" "00112233445566778899aabbccddeeff", Kind::Ext, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // With a byte after every case, a head that reads one too many succeeds and shows up in the
    // position, rather than failing as short.
    const ByteVec data = hex(c.data + "c1");
    MsgpackReader reader(data);
    auto item = reader.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->kind, c.kind);
    EXPECT_EQ(reader.position(), c.length);
  }
  auto negative = MsgpackReader(hex("d2fffffffe")).next();
  EXPECT_EQ(negative->i64, -2);
  auto sixty_four = MsgpackReader(hex("cfffffffffffffffff")).next();
  EXPECT_EQ(sixty_four->u64, UINT64_MAX);
  // 1.5 is exact in both widths, so the float and its widened copy can be compared without
  // tolerance.
  auto half = MsgpackReader(hex("ca3fc00000")).next();
  EXPECT_EQ(half->f32, 1.5f);
  EXPECT_EQ(half->f64, 1.5);
  // Kept in a variable because the item's body points into it and is read in a later statement.
  const ByteVec ext_data = hex("c702fe0102");
  auto ext = MsgpackReader(ext_data).next();
  EXPECT_EQ(ext->ext_type, -2);
  EXPECT_EQ(ByteVec(ext->body.begin(), ext->body.end()), (ByteVec{1, 2}));
  // 258 pairs are claimed and none follow; the head is still read, as its count is not held
  // against the data.
  auto map = MsgpackReader(hex("de0102")).next();
  EXPECT_EQ(map->count, 0x0102u);
}

TEST(MsgpackReader, RefusesShortDataAndTheReservedMarker) {
  // The cuts fall at every stage: no marker, inside a number, inside a string, before or inside a
  // length, before an extension's type (c701) and before its data (c70101, d401). c6ffffffff00
  // claims 4294967295 bytes and has one.
  for (const char* data : {"", "cd01", "cb3ff0", "a268", "c6ffffffff00", "d9", "dc00", "c701", "c70101", "d401"}) {
    SCOPED_TRACE(data);
    EXPECT_EQ(MsgpackReader(hex(data)).next().error(), MsgpackReadFailure::TooShort);
  }
  EXPECT_EQ(MsgpackReader(hex("c1")).next().error(), MsgpackReadFailure::ReservedMarker);
  // A head promising more items than there are is read; the items then run short.
  const ByteVec huge = hex("ddffffffffc0");
  MsgpackReader reader(huge);
  auto head = reader.next();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->count, 0xFFFFFFFFu);
  EXPECT_EQ(reader.remaining(), 1u);
  // After the head 4294967295 items are pending; the one nil is taken and the next read finds the
  // data at its end.
  EXPECT_FALSE(MsgpackReader(huge).skip());
}

TEST(MsgpackReader, SkipsWholeItems) {
  // An array of three: a map from "k" to [nil, true], three bytes of binary and the number 5. The
  // reserved marker comes after the array.
  const ByteVec data = hex("93" "81a16b92c0c3" "c403010203" "05" "c1");
  MsgpackReader reader(data);
  // Reads the outer head alone, which puts the reader at the first element; skip() on the array
  // itself would have taken all three at once.
  ASSERT_TRUE(reader.next());
  auto first = reader.skip();
  ASSERT_TRUE(first);
  EXPECT_EQ(to_hex(*first), "81a16b92c0c3");
  EXPECT_EQ(to_hex(*reader.skip()), "c403010203");
  EXPECT_EQ(to_hex(*reader.skip()), "05");
  // The reader keeps no record of where the array ended, so it goes on to the byte behind it.
  EXPECT_EQ(reader.skip().error(), MsgpackReadFailure::ReservedMarker);
}

TEST(MsgpackValueLength, IsTheLengthOfTheFirstValue) {
  EXPECT_EQ(msgpack_value_length(hex("92c0a26869c1c1")), 5u);
  EXPECT_EQ(msgpack_value_length(hex("05")), 1u);
  EXPECT_EQ(msgpack_value_length(hex("90")), 1u);
  // Refused at the head, three elements being more than the two bytes of data. The next case
  // claims two in two bytes, passes that test and so gets as far as the bad marker.
  EXPECT_EQ(msgpack_value_length(hex("9301")).error().text, "unexpected end of data");
  EXPECT_EQ(msgpack_value_length(hex("92c1")).error().text, "invalid MessagePack marker");
  auto decoded = DecodedValue::parse(hex("92c0a26869c1c1"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->length(), 5u);
}

// 0x91 is an array of one element, so a depth of 2 gives 91 91 00: two arrays around a zero.
ByteVec nested_arrays(size_t depth) {
  ByteVec data(depth, 0x91);
  data.push_back(0x00);
  return data;
}

TEST(DecodedValue, RefusesValuesNestedDeeperThan1024Levels) {
  // The limit is inclusive: exactly 1024 levels pass, and below a limit of 1023 passes 1023.
  EXPECT_TRUE(DecodedValue::parse(nested_arrays(1024)));
  auto too_deep = DecodedValue::parse(nested_arrays(1025));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text, "depth limit exceeded");
  EXPECT_TRUE(DecodedValue::parse(nested_arrays(1023), 1023));
  EXPECT_FALSE(DecodedValue::parse(nested_arrays(1024), 1023));

  ByteVec maps;
  // Each 81 00 opens a map of one pair whose key is 0 and whose value is the next map. The 2050
  // keys and values claimed fit the 2051 bytes, so depth is the one ground for refusal.
  for (int i = 0; i < 1025; ++i) maps.insert(maps.end(), {0x81, 0x00});
  maps.push_back(0x00);
  EXPECT_FALSE(DecodedValue::parse(maps));
}

// A few header bytes claiming billions of elements must fail as truncated data, not
// make the decoder reserve room for them.
TEST(DecodedValue, HugeClaimedSizesInShortInputAreTruncationNotAllocation) {
  // The first three fail on the element claim: in the nested one the outer array uses 2 of the 7
  // bytes' allowance, and 65535 is more than the 5 left. The binary and the string fail where
  // their bodies are taken.
  ByteVec cases[] = {
      {0xDD, 0xFF, 0xFF, 0xFF, 0xFF},
      {0xDF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x92, 0xDC, 0xFF, 0xFF, 0xDC, 0xFF, 0xFF},
      {0xC6, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
      {0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
  };
  for (const auto& data : cases) {
    auto value = DecodedValue::parse(data);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().text, "unexpected end of data");
  }
}

// The budget counts the value, every element and every map key and value. A container whose
// claim would pass it is refused at its head, before anything is built for its elements.
TEST(DecodedValue, CountsItemsAgainstTheCallersBudget) {
  struct Case {
    const char* name;
    std::string data;  // hex
    uint64_t budget;
    std::string error;  // empty: decodes
  };
  // A budget is one for the value plus every claim: 82 needs 1 + 4 = 5, and 9292c0c0c0 needs 1 + 2
  // + 2 = 5. The claim of 65536 in six bytes also breaks its budget of 2, but truncation is tested
  // first.
  const Case cases[] = {
      {"a scalar is one item", "05", 1, ""},
      {"no budget at all", "05", 0, "item limit exceeded"},
      {"an array and its three elements", "93c0c0c0", 4, ""},
      {"one element too many", "93c0c0c0", 3, "item limit exceeded"},
      {"a map's pairs count twice", "82c0c0c0c0", 5, ""},
      {"a map one short", "82c0c0c0c0", 4, "item limit exceeded"},
      {"nested containers with their elements", "9292c0c0c0", 5, ""},
      {"nested one short", "9292c0c0c0", 4, "item limit exceeded"},
      {"a claim past the data is truncation first", "dd00010000c0", 2, "unexpected end of data"},
      {"bytes after the value do not count", "91c0c0c0c0", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = DecodedValue::parse(hex(c.data), kMaxRecordDepth, c.budget);
    EXPECT_EQ(value ? "" : value.error().text, c.error);
    // The shape check must give the same verdict by itself, since msgpack is not told of the
    // budget.
    EXPECT_EQ(msgpack_value_length(hex(c.data), kMaxRecordDepth, c.budget).has_value(), c.error.empty());
  }

  // A megabyte of nils: 24 MB of objects when decoded, nothing when refused at the head.
  ByteVec nils = {0xDD, 0x00, 0x10, 0x00, 0x00};
  // The header claims 0x00100000 = 1048576 elements, and this adds exactly that many one-byte
  // nils, so the value is complete and only a budget can refuse it.
  nils.resize(nils.size() + (1u << 20), 0xC0);
  EXPECT_TRUE(DecodedValue::parse(nils));
  const auto refused = base::testing::cost_in_child([&] { (void)DecodedValue::parse(nils, kMaxRecordDepth, 65'536); });
  const auto decoded = base::testing::cost_in_child([&] { (void)DecodedValue::parse(nils); });
  // Both bounds are loose on purpose of measurement: a refusal has to stay under 1 MiB, and a
  // decode has to pass 16 MiB of the 24 its objects take.
  EXPECT_LT(refused.peak_growth_bytes, 1u << 20);
  EXPECT_GT(decoded.peak_growth_bytes, 16u << 20);
}

// The shape check as msgpack-cxx's parser with a counting visitor ran it before the reader
// was folded into one: the same texts, found in the same order.
class ReferenceShapeCheck : public msgpack::null_visitor {
 public:
  // Holds the state of one parse; a refusal leaves the depth raised, so each value needs a new
  // object.
  ReferenceShapeCheck(size_t input_size, size_t max_depth) : budget_(input_size), max_depth_(max_depth) {}
  // Returning false makes msgpack's parser stop, which is how a refused claim ends the run.
  bool start_array(uint32_t count) { return enter(count); }
  bool end_array() { return --depth_, true; }
  // Widened before doubling: a count of 0xFFFFFFFF would wrap in 32 bits.
  bool start_map(uint32_t count) { return enter(uint64_t{count} * 2); }
  bool end_map() { return --depth_, true; }
  void parse_error(size_t, size_t) { error_ = "invalid MessagePack marker"; }
  void insufficient_bytes(size_t, size_t) { error_ = "unexpected end of data"; }
  std::string error() const { return error_.empty() ? "invalid MessagePack data" : error_; }

 private:
  // Tests depth before the claim, the same order as msgpack_value_length, so a container that
  // breaks both rules gets the same text from both. It has no item budget, so comparisons must
  // leave that at its default.
  bool enter(uint64_t elements) {
    if (++depth_ > max_depth_) return error_ = "depth limit exceeded", false;
    if (elements > budget_) return error_ = "unexpected end of data", false;
    budget_ -= elements;
    return true;
  }
  uint64_t budget_;
  size_t max_depth_;
  size_t depth_ = 0;
  std::string error_;
};

// Holds either the length or the error text, so a single equality covers success and failure
// alike.
std::variant<size_t, std::string> reference_length(ByteSpan data, size_t max_depth) {
  ReferenceShapeCheck check(data.size(), max_depth);
  size_t offset = 0;
  if (!msgpack::parse(reinterpret_cast<const char*>(data.data()), data.size(), offset, check)) return check.error();
  return offset;
}

std::variant<size_t, std::string> folded_length(ByteSpan data, size_t max_depth) {
  auto length = msgpack_value_length(data, max_depth);
  if (!length) return length.error().text;
  return *length;
}

TEST(MsgpackValueLength, AgreesWithMsgpackCxxOnDamagedData) {
  // Between them these hold short and 16-bit container heads, five nested arrays, both float
  // widths, text, binary and two extension forms, giving damage many kinds of length and marker to
  // hit.
  const std::vector<ByteVec> corpus = {
      hex("93c0c0c0"),
      hex("dc0003c0c0c0"),
      hex("9191919191c0"),
      hex("82a16b93010203c4016bc0"),
      hex("92cb4000000000000000ca3f800000"),
      hex("83a161d405aaa162c703fe010203a163de0001c2c3"),
      RecordWriter().array(3).text("table").bin(ByteVec(16, 7)).u64(300).take(),
  };
  Mutator mutator(0x4e57, corpus);
  for (int i = 0; i < 20000; ++i) {
    const ByteVec data = mutator.next(1 + static_cast<int>(mutator.below(3)));
    const size_t depth = 1 + mutator.below(4);
    // Which of several faults is found first must agree too, as it decides the text. The bytes and
    // the depth are printed because they are all it takes to repeat a mismatch.
    ASSERT_EQ(folded_length(data, depth), reference_length(data, depth)) << to_hex(data) << " depth " << depth;
  }
}

TEST(MsgpackArrayItems, GivesTheEncodedElements) {
  const ByteVec data = hex("93cb3ff0000000000000c4020102" "81a16101");
  auto items = msgpack_array_items(data, 3);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(to_hex((*items)[0]), "cb3ff0000000000000");
  EXPECT_EQ(to_hex((*items)[1]), "c4020102");
  EXPECT_EQ(to_hex((*items)[2]), "81a16101");
  // Asking for fewer elements than the array holds is allowed; the result has just those asked
  // for.
  EXPECT_EQ(msgpack_array_items(hex("dc000201c0"), 1)->size(), 1u);
  EXPECT_FALSE(msgpack_array_items(hex("9201c0"), 3));
  // Both wanted elements are present; it is the missing third that makes the value unreadable.
  EXPECT_FALSE(msgpack_array_items(hex("9301c0"), 2));  // truncated
  EXPECT_FALSE(msgpack_array_items(hex("8101c0"), 1));  // a map
  // Even a count of 0 needs an array to start with, and empty data has none.
  EXPECT_FALSE(msgpack_array_items({}, 0));
}

TEST(MsgpackNumber, TakesAnyNumber) {
  EXPECT_EQ(msgpack_number(hex("05")), 5.0);
  EXPECT_EQ(msgpack_number(hex("d0f9")), -7.0);
  EXPECT_EQ(msgpack_number(hex("ca3fc00000")), 1.5);
  // The reserved marker behind the number is not read, so it does no harm.
  EXPECT_EQ(msgpack_number(hex("cb4004000000000000c1")), 2.5);
  EXPECT_FALSE(msgpack_number(hex("cb4004")));
  // This is the text "1"; digits in a string are not converted.
  EXPECT_FALSE(msgpack_number(hex("a131")));
  EXPECT_FALSE(msgpack_number({}));
}

TEST(MsgpackObjectHasExt, LooksInsideArraysAndMaps) {
  auto plain = DecodedValue::parse(hex("82a16b93010203c4016bc0"));
  // An array holding an array of nil and a map from nil to an extension, so the search has to go
  // through both container kinds to find it.
  auto nested = DecodedValue::parse(hex("9192c081c0d405aa"));
  ASSERT_TRUE(plain && nested);
  EXPECT_FALSE(msgpack_object_has_ext(plain->root()));
  EXPECT_TRUE(msgpack_object_has_ext(nested->root()));
}

}  // namespace msgpack_reader_test
}  // namespace base
