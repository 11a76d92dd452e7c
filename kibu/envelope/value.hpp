#pragma once
// A MessagePack value held apart from the bytes it came in, so that envelopes and payloads can
// be kept, copied and compared; and the text-keyed maps that envelopes and payloads are.
//
//   auto value = decode_value(bytes, 1024, budget);
//   if (auto map = value ? value_to_string_map(*value) : std::nullopt) use((*map)["c"]);

#include <msgpack.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"

namespace kibu {

struct Value;
using ValueArray = std::vector<Value>;
using ValueMap = std::vector<std::pair<Value, Value>>;  // in the order written

struct Binary {
  base::ByteVec bytes;
  friend bool operator==(const Binary&, const Binary&) = default;
};

struct Extension {
  int8_t type = 0;
  base::ByteVec data;
  friend bool operator==(const Extension&, const Extension&) = default;
};

// Integers as MessagePack tells them apart: non-negative ones unsigned, negative ones signed.
// A text holds the string's bytes as they came, valid UTF-8 or not.
struct Value {
  std::variant<std::monostate, bool, uint64_t, int64_t, float, double, std::string, Binary, Extension, ValueArray,
               ValueMap>
      data;

  Value() = default;
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T v) : data(std::move(v)) {}  // NOLINT: values are built from their parts
  Value(const char* text) : data(std::string(text)) {}
  // Non-negative as unsigned, negative as signed.
  static Value integer(int64_t v) { return v >= 0 ? Value(static_cast<uint64_t>(v)) : Value(v); }

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&data);
  }
  friend bool operator==(const Value&, const Value&) = default;
};

// Text keys; iteration order is not defined and no reader may rely on it.
using TextMap = std::unordered_map<std::string, Value>;

// The value as a signed 64-bit integer; nothing for other types and unsigned values above 2^63-1.
std::optional<int64_t> value_as_i64(const Value& value);
// The text of a string value; nothing for other types.
const std::string* value_as_text(const Value& value);

// From a decoded object (bounded in depth by the decoder that made it).
Value value_from_object(const msgpack::object& object);
// The first value of `bytes`, at most `max_depth` deep and of at most `max_items` items;
// trailing bytes are ignored. The decoder's text on failure.
std::expected<Value, std::string> decode_value(base::ByteSpan bytes, size_t max_depth = base::kMaxRecordDepth,
                                               uint64_t max_items = base::kNoItemBudget);
void write_value(base::RecordWriter& out, const Value& value);
base::ByteVec encode_value(const Value& value);
// A short text form for messages: JSON-like, binary as b'hex'.
std::string value_text(const Value& value);

// A map whose keys are all valid-UTF-8 strings, later duplicates replacing earlier ones;
// nothing for any other value.
std::optional<TextMap> value_to_string_map(const Value& value);
// The map as a MessagePack map value, entries in the map's iteration order.
Value encode_string_map(TextMap map);

}  // namespace kibu
