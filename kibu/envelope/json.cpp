/*
 * Converts between MessagePack values and nlohmann JSON, recursing through arrays and maps in both
 * directions. The two directions are not inverses: bytes 01 ab become the text "01ab", which comes
 * back as text, and an extension comes back as nil. The two string-map functions apply the same
 * conversions to the entries of a text-keyed map.
 */
#include "kibu/envelope/json.hpp"

#include <cmath>
#include <string>

#include "base/text/utf8.hpp"

namespace kibu {
namespace {

// JSON has no number for NaN or infinity. A 32-bit float is widened to double on the way in, which
// keeps its value.
nlohmann::json number_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

nlohmann::json msgpack_to_json(const Value& value) {
  struct Visitor {
    nlohmann::json operator()(std::monostate) { return nullptr; }
    nlohmann::json operator()(bool b) { return b; }
    nlohmann::json operator()(uint64_t v) { return v; }
    nlohmann::json operator()(int64_t v) { return v; }
    nlohmann::json operator()(float v) { return number_or_null(v); }
    nlohmann::json operator()(double v) { return number_or_null(v); }
    // nlohmann's dump() throws by default on a string that is not UTF-8, so such text must not get
    // into the result.
    nlohmann::json operator()(const std::string& s) { return base::is_valid_utf8(s) ? s : std::string(); }
    nlohmann::json operator()(const Binary& b) { return base::to_hex(b.bytes); }
    nlohmann::json operator()(const Extension&) { return nullptr; }
    nlohmann::json operator()(const ValueArray& a) {
      auto out = nlohmann::json::array();
      for (const auto& item : a) out.push_back(msgpack_to_json(item));
      return out;
    }
    nlohmann::json operator()(const ValueMap& m) {
      auto out = nlohmann::json::object();
      for (const auto& [key, item] : m) {
        // A key that is not UTF-8 could not be written out as JSON text.
        const std::string* text = value_as_text(key);
        // Assigning through operator[] lets the last of several equal keys win, as
        // value_to_string_map does.
        if (text && base::is_valid_utf8(*text)) out[*text] = msgpack_to_json(item);
      }
      return out;
    }
  };
  return std::visit(Visitor{}, value.data);
}

Value json_to_value(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean: return Value(json.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Value(json.get<uint64_t>());
    // Parsed text yields this type only for negative numbers, but JSON built from a C++ int has it
    // for 4 as well. Both signs can therefore arrive here, unlike in the unsigned case above.
    case nlohmann::json::value_t::number_integer: return Value::integer(json.get<int64_t>());
    case nlohmann::json::value_t::number_float: return Value(json.get<double>());
    case nlohmann::json::value_t::string: return Value(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      ValueArray items;
      for (const auto& item : json) items.push_back(json_to_value(item));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      ValueMap entries;
      for (const auto& [key, item] : json.items()) entries.emplace_back(Value(key), json_to_value(item));
      return Value(std::move(entries));
    }
    // Null ends here, as do nlohmann's binary and discarded types, and each becomes nil.
    default: return Value();
  }
}

TextMap json_to_string_map(const nlohmann::json& json) {
  TextMap out;
  // Without this check items() would also walk an array, using the positions as keys, and [1]
  // would become an entry "0" with the value 1.
  if (!json.is_object()) return out;
  for (const auto& [key, item] : json.items()) out.emplace(key, json_to_value(item));
  return out;
}

// Keys are taken over unchecked, unlike in msgpack_to_json. A map made by value_to_string_map has
// had its keys tested for UTF-8 already.
nlohmann::json::object_t string_map_to_json(const TextMap& map) {
  nlohmann::json::object_t out;
  for (const auto& [key, item] : map) out[key] = msgpack_to_json(item);
  return out;
}

}  // namespace kibu
