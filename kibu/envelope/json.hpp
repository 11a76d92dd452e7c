#pragma once
// MessagePack values as JSON, for what the games show and store: strings that are not UTF-8
// become empty, binary becomes hexadecimal text, map entries without a text key are dropped,
// non-finite floats and extensions become null.

#include <nlohmann/json.hpp>

#include "kibu/envelope/value.hpp"

namespace kibu {

nlohmann::json msgpack_to_json(const Value& value);
// Every entry of a text-keyed map, converted; keys in ascending order.
nlohmann::json::object_t string_map_to_json(const TextMap& map);

}  // namespace kibu
