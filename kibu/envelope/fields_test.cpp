/*
 * Tests the way of an envelope through message fields and through its stored bytes, with the error
 * text for input that is refused. Many refused envelopes start from good_entries and are altered
 * by `with` or `without`, so that the altered entry is what decides the result. The table tests
 * pair a name and an input with an optional expected text, and SCOPED_TRACE adds the name to a
 * failure.
 */
#include "kibu/envelope/fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kibu/envelope/envelope.hpp"

namespace kibu {
namespace {

// The size is a parameter so that a case can miss the required 8 bytes by one. Each byte prints as
// "ab", so 7 bytes appear as fourteen hexadecimal digits in the expected error.
Value nonce(size_t size = 8) { return Value(Binary{base::ByteVec(size, 0xAB)}); }

// A list of pairs and not a TextMap, because the cases also need keys that a TextMap could not
// hold, such as an integer. The nonce stands last, which the truncated-map case below depends on.
ValueMap good_entries() {
  return {{Value("a"), Value("ttt.1")},
          {Value("c"), Value("move")},
          {Value("s"), Value("0123456789abcdef")},
          {Value("p"), Value(ValueMap{{Value("i"), Value(uint64_t{4})}})},
          {Value("n"), nonce()}};
}

// Works on its own copy of the entries. Every entry with a matching text key goes, and a key that
// is not there changes nothing.
ValueMap without(ValueMap entries, std::initializer_list<const char*> keys) {
  for (const char* key : keys) std::erase_if(entries, [&](const auto& kv) { return kv.first == Value(key); });
  return entries;
}

// Removes the old entry first, so the key occurs once and the result does not depend on how
// duplicates are resolved. The new entry goes to the end, and a key that was not there, such as
// "z", is simply added.
ValueMap with(ValueMap entries, const char* key, Value value) {
  entries = without(std::move(entries), {key});
  entries.emplace_back(Value(key), std::move(value));
  return entries;
}

// std::nullopt leaves the field out of the map altogether, which is not the same as a field
// present with a nil value.
FieldValues fields(std::optional<Value> marker, std::optional<Value> meta) {
  FieldValues out;
  if (marker) out.emplace(kFieldCustomType, std::move(*marker));
  if (meta) out.emplace(kFieldCustomMeta, std::move(*meta));
  return out;
}

TEST(GameFields, ExtractionFollowsTheRulesInOrder) {
  const Value good(good_entries());
  const Value marker("kibu.v1");
  struct Case {
    const char* name;
    FieldValues fields;
    std::optional<std::string> problem;  // nothing: an envelope; "-": not a game message
  };
  // One integer key beside five good text keys must refuse the whole map, because the conversion
  // does not skip keys it cannot take.
  ValueMap integer_key = good_entries();
  integer_key.emplace_back(Value(uint64_t{7}), Value("x"));
  // Some cases pin down more than their name says. With `c` and `n` both missing, `c` is reported
  // because extraction looks for it earlier. The envelope as binary holds a correct encoding, yet
  // it is refused because extraction does not decode a Binary value. The lengths 128 and 129 stand
  // on either side of the session id limit, as 7 and 9 bytes do around the nonce size.
  const std::vector<Case> cases = {
      {"well formed", fields(marker, good), std::nullopt},
      {"extra key z", fields(marker, Value(with(good_entries(), "z", Value(uint64_t{1})))), std::nullopt},
      {"marker of another version", fields(Value("kibu.v2"), good), "-"},
      {"marker in capitals", fields(Value("KIBU.V1"), good), "-"},
      {"marker as binary", fields(Value(Binary{base::ByteVec{'k', 'i', 'b', 'u', '.', 'v', '1'}}), good), "-"},
      {"marker missing", fields(std::nullopt, good), "-"},
      {"envelope missing", fields(marker, std::nullopt), "FIELD_CUSTOM_META is missing"},
      {"envelope as binary", fields(marker, Value(Binary{encode_value(good)})), "FIELD_CUSTOM_META is not a map"},
      {"integer key among text keys", fields(marker, Value(integer_key)), "FIELD_CUSTOM_META is not a map"},
      {"non-UTF-8 key", fields(marker, Value(with(good_entries(), "\xff", Value()))), "FIELD_CUSTOM_META is not a map"},
      {"c and n missing", fields(marker, Value(without(good_entries(), {"c", "n"}))), "Missing envelope key: c"},
      {"p missing", fields(marker, Value(without(good_entries(), {"p"}))), "Missing envelope key: p"},
      {"a not a string", fields(marker, Value(with(good_entries(), "a", Value(uint64_t{1})))), "KEY_APP is not a string"},
      {"a without a dot", fields(marker, Value(with(good_entries(), "a", Value("ttt")))), "Invalid app.version format: ttt"},
      {"s not UTF-8", fields(marker, Value(with(good_entries(), "s", Value(std::string("g\xff\xfe"))))),
       "KEY_SESSION is not a session id"},
      {"s with a newline", fields(marker, Value(with(good_entries(), "s", Value("a\nb")))),
       "KEY_SESSION is not a session id"},
      {"s of 129 characters", fields(marker, Value(with(good_entries(), "s", Value(std::string(129, 'a'))))),
       "KEY_SESSION is not a session id"},
      {"s of 128 characters", fields(marker, Value(with(good_entries(), "s", Value(std::string(128, 'a'))))),
       std::nullopt},
      {"s an integer is left to the router", fields(marker, Value(with(good_entries(), "s", Value(uint64_t{5})))),
       std::nullopt},
      {"n of 7 bytes", fields(marker, Value(with(good_entries(), "n", nonce(7)))),
       "KEY_NONCE must be 8-byte binary; got b'ababababababab'"},
      {"n of 9 bytes", fields(marker, Value(with(good_entries(), "n", nonce(9)))),
       "KEY_NONCE must be 8-byte binary; got b'ababababababababab'"},
      {"n as an 8-character string", fields(marker, Value(with(good_entries(), "n", Value("abcdefgh")))),
       "KEY_NONCE must be 8-byte binary; got \"abcdefgh\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Extraction got = extract_game_envelope(c.fields);
    if (!c.problem) {
      // ASSERT leaves the test at a wrong alternative, where std::get on the next line would
      // throw.
      ASSERT_TRUE(std::holds_alternative<GameEnvelope>(got));
      // Comparing with the whole converted input also shows that the extra key "z" is kept.
      EXPECT_EQ(std::get<GameEnvelope>(got), *value_to_string_map(c.fields.at(kFieldCustomMeta)));
    } else if (*c.problem == "-") {
      EXPECT_TRUE(std::holds_alternative<NotGameMessage>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<EnvelopeProblem>(got));
      EXPECT_EQ(std::get<EnvelopeProblem>(got).text, *c.problem);
    }
  }
}

TEST(GameFields, BuiltFieldsReadBackAsTheSameEnvelope) {
  const GameEnvelope envelope = *value_to_string_map(Value(good_entries()));
  const GameFields built = build_game_fields(envelope);
  ASSERT_EQ(built.size(), 2u);
  // 0xA7 is the MessagePack header of a short string, 0xA0 plus the length 7, so the marker is
  // written as text and not as binary, which extraction would not accept.
  EXPECT_EQ(built.at(kFieldCustomType), (base::ByteVec{0xA7, 'k', 'i', 'b', 'u', '.', 'v', '1'}));
  FieldValues received;
  // Plays the receiving side: each field's bytes are decoded on their own, since build_game_fields
  // returns encodings and extraction expects values.
  for (const auto& [id, bytes] : built) received.emplace(id, *decode_value(bytes));
  EXPECT_EQ(std::get<GameEnvelope>(extract_game_envelope(received)), envelope);
  // An empty envelope is an empty map, written in place.
  EXPECT_EQ(build_game_fields({}).at(kFieldCustomMeta), base::ByteVec{0x80});
}

TEST(GameEnvelope, ParseReadsTheFirstValueOnly) {
  const base::ByteVec map = encode_value(Value(good_entries()));
  base::ByteVec trailing = map;
  // 0xC1 is the one byte MessagePack leaves unused, so a parser that read on past the map would
  // fail here.
  trailing.insert(trailing.end(), {0xC1, 0xFF, 0x00});
  // 0x91 opens an array of one element, so this is 1025 arrays inside each other, one more than
  // the 1024 levels allowed. The empty map, 0x80, closes the innermost one and makes the encoding
  // complete, so depth and not truncation causes the error.
  base::ByteVec deep(1025, 0x91);
  deep.push_back(0x80);
  struct Case {
    const char* name;
    base::ByteVec bytes;
    std::optional<std::string> error_prefix;
  };
  // Cutting three bytes off the map shortens the nonce at its end: its header still announces 8
  // bytes but only 5 follow.
  const std::vector<Case> cases = {
      {"a map", map, std::nullopt},
      {"a map and garbage", trailing, std::nullopt},
      {"nothing", {}, "invalid envelope: msgpack decode error: "},
      {"an array", encode_value(Value(ValueArray{Value("a")})), "invalid envelope: top-level value is not a map"},
      {"nested 1025 deep", deep, "invalid envelope: msgpack decode error: "},
      {"truncated map", base::ByteVec(map.begin(), map.end() - 3), "invalid envelope: msgpack decode error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_envelope(c.bytes);
    if (!c.error_prefix) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, *value_to_string_map(Value(good_entries())));
      // Encodes the parsed envelope and parses it once more. The comparison is between two
      // std::expected objects, so a failed second parse counts as a difference.
      EXPECT_EQ(parse_envelope(encode_envelope(*parsed)), parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind, GameError::Kind::InvalidEnvelope);
      // Only the beginning is compared, because the rest of a decode error is the decoder's own
      // wording.
      EXPECT_TRUE(parsed.error().message().starts_with(*c.error_prefix)) << parsed.error().message();
    }
  }
}

TEST(GameEnvelope, StringMapConversionKeepsTheLaterDuplicate) {
  // A ValueMap can hold the same key twice and a TextMap cannot, so the conversion has to choose
  // one of the two values.
  auto map = value_to_string_map(Value(ValueMap{{Value("k"), Value("first")}, {Value("k"), Value("second")}}));
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (TextMap{{"k", Value("second")}}));
  EXPECT_FALSE(value_to_string_map(Value("not a map")));
  EXPECT_EQ(encode_string_map({}), Value(ValueMap{}));
}

}  // namespace
}  // namespace kibu
