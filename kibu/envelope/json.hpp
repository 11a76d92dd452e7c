#pragma once
// MessagePack values as JSON, for what the games show and store: strings that are not UTF-8
// become empty, binary becomes hexadecimal text, map entries without a text key are dropped,
// non-finite floats and extensions become null.

#include <nlohmann/json.hpp>

#include "kibu/envelope/value.hpp"

namespace kibu {

nlohmann::json msgpack_to_json(const Value& value);
// The other way, for actions the user gives as JSON: non-negative integers unsigned, negative
// ones signed, other numbers 64-bit floats, objects as maps in ascending key order.
Value json_to_value(const nlohmann::json& json);
// A JSON object's entries as a payload map; anything else (null, an array, a text, ...) is empty.
TextMap json_to_string_map(const nlohmann::json& json);
// Every entry of a text-keyed map, converted; keys in ascending order.
nlohmann::json::object_t string_map_to_json(const TextMap& map);

}  // namespace kibu
