/*
 * Checks the conversion in both directions with tables of literal values, including those JSON
 * cannot express and JSON texts that are no object.
 */
#include "kibu/envelope/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kibu {
namespace {

TEST(GameJson, MessagePackValuesAsJson) {
  struct Case {
    Value value;
    nlohmann::json json;
  };
  // The largest 64-bit integer must come through exactly, which a detour through double would not
  // allow. In "\xc3\x28" the first byte announces a two-byte character that the second does not
  // continue, so that key is not UTF-8. nlohmann compares integers by value whatever their
  // signedness, so plain int literals can stand on the expected side.
  const std::vector<Case> cases = {
      {Value(), nullptr},
      {Value(true), true},
      {Value(uint64_t{18446744073709551615u}), 18446744073709551615u},
      {Value(int64_t{-5}), -5},
      {Value(1.5), 1.5},
      {Value(std::numeric_limits<double>::quiet_NaN()), nullptr},
      {Value(std::numeric_limits<float>::infinity()), nullptr},
      {Value("text"), "text"},
      {Value("\xff\xfe"), ""},
      {Value(Binary{{0x01, 0xAB}}), "01ab"},
      {Value(Extension{3, {1}}), nullptr},
      {Value(ValueArray{Value(uint64_t{1}), Value("x")}), nlohmann::json::array({1, "x"})},
      {Value(ValueMap{{Value("b"), Value(uint64_t{2})}, {Value(uint64_t{9}), Value("dropped")},
                      {Value("\xc3\x28"), Value("dropped")}, {Value("a"), Value(uint64_t{1})}}),
       nlohmann::json{{"a", 1}, {"b", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(msgpack_to_json(c.value), c.json) << value_text(c.value);
}

TEST(GameJson, JsonActionPayloadsAsMessagePack) {
  // 4 and 4.0 must stay apart: the fraction makes nlohmann parse a float, and the conversion keeps
  // it as a double.
  const auto payload = json_to_string_map(nlohmann::json::parse(R"({"i": 4, "j": -1, "k": 4.0, "l": [null, "x"]})"));
  EXPECT_EQ(payload, (TextMap{{"i", Value(uint64_t{4})},
                              {"j", Value(int64_t{-1})},
                              {"k", Value(4.0)},
                              {"l", Value(ValueArray{Value(), Value("x")})}}));
  // "{}" is empty for want of entries, the others because they are not objects.
  for (const char* other : {"null", "[1]", "\"text\"", "3", "true", "{}"}) {
    EXPECT_TRUE(json_to_string_map(nlohmann::json::parse(other)).empty()) << other;
  }
}

}  // namespace
}  // namespace kibu
