/*
 * Decodes MessagePack into an owned tree of values, encodes such a tree again and prints it for
 * error texts. Decoding goes through msgpack's own object tree, which value_from_object copies
 * node by node; writing and printing visit the stored alternative and recurse into arrays and
 * maps. Maps are kept as lists of pairs, so order, repeated keys and keys of other types survive
 * until value_to_string_map applies its stricter rules.
 */
#include "kibu/envelope/value.hpp"

#include <cstdio>
#include <limits>
#include <span>

#include "base/text/utf8.hpp"

namespace kibu {
namespace {

// Copies the bytes, because a msgpack object only points at them and does not own them.
base::ByteVec object_bytes(const char* data, size_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  return base::ByteVec(p, p + size);
}

void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  // The unsigned type matters for the escape below: a negative char would be widened with its
  // sign, and %02x would print 0xC3 as ffffffc3.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Appends to one shared string at every level of nesting. Text appears in double quotes and binary
// as b'..', so "ab" and the single byte 0xAB remain distinguishable in an error.
void append_text(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "nil"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(uint64_t v) { out += std::to_string(v); }
    void operator()(int64_t v) { out += std::to_string(v); }
    void operator()(float v) { out += std::to_string(v); }
    void operator()(double v) { out += std::to_string(v); }
    void operator()(const std::string& s) { append_quoted(out, s); }
    void operator()(const Binary& b) { out += "b'" + base::to_hex(b.bytes) + "'"; }
    void operator()(const Extension& e) { out += "ext(" + std::to_string(e.type) + ", " + base::to_hex(e.data) + ")"; }
    void operator()(const ValueArray& a) {
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        append_text(out, a[i]);
      }
      out += ']';
    }
    void operator()(const ValueMap& m) {
      out += '{';
      for (size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        append_text(out, m[i].first);
        out += ": ";
        append_text(out, m[i].second);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, value.data);
}

}  // namespace

// Accepts both integer alternatives but no float, not even 4.0.
std::optional<int64_t> value_as_i64(const Value& value) {
  if (const auto* s = value.get_if<int64_t>()) return *s;
  if (const auto* u = value.get_if<uint64_t>()) {
    // The limit is compared as unsigned, before the cast. 9223372036854775807 still passes, and
    // one more gives nullopt instead of a negative number.
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

// The pointer leads into `value` and is good only while that value lives unchanged. Any other type
// gives null, including a Binary with the same bytes.
const std::string* value_as_text(const Value& value) { return value.get_if<std::string>(); }

// Builds a deep copy that no longer depends on the msgpack tree. The recursion goes as deep as the
// nesting, so the depth limit has to be applied while parsing, as decode_value does.
Value value_from_object(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL: return Value();
    case msgpack::type::BOOLEAN: return Value(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER: return Value(static_cast<uint64_t>(o.via.u64));
    case msgpack::type::NEGATIVE_INTEGER: return Value(static_cast<int64_t>(o.via.i64));
    // msgpack keeps both float widths in f64. Narrowing restores the 32-bit value, so it is also
    // written back as 32 bits.
    case msgpack::type::FLOAT32: return Value(static_cast<float>(o.via.f64));
    case msgpack::type::FLOAT64: return Value(o.via.f64);
    // The explicit length keeps zero bytes inside the text. UTF-8 is not checked at this point.
    case msgpack::type::STR: return Value(std::string(o.via.str.ptr, o.via.str.size));
    case msgpack::type::BIN: return Value(Binary{object_bytes(o.via.bin.ptr, o.via.bin.size)});
    case msgpack::type::EXT: return Value(Extension{o.via.ext.type(), object_bytes(o.via.ext.data(), o.via.ext.size)});
    case msgpack::type::ARRAY: {
      ValueArray items;
      items.reserve(o.via.array.size);
      for (const auto& item : std::span(o.via.array.ptr, o.via.array.size)) items.push_back(value_from_object(item));
      return Value(std::move(items));
    }
    case msgpack::type::MAP: {
      ValueMap entries;
      entries.reserve(o.via.map.size);
      for (const auto& kv : std::span(o.via.map.ptr, o.via.map.size)) {
        // Pairs are appended as they come, with repeated keys and keys of any type.
        entries.emplace_back(value_from_object(kv.key), value_from_object(kv.val));
      }
      return Value(std::move(entries));
    }
  }
  return Value();
}

std::expected<Value, std::string> decode_value(base::ByteSpan bytes, size_t max_depth, uint64_t max_items) {
  auto decoded = base::DecodedValue::parse(bytes, max_depth, max_items);
  if (!decoded) return std::unexpected(decoded.error().text);
  // The parsed tree belongs to `decoded`, which ends with this function, so the conversion must be
  // complete before returning.
  return value_from_object(decoded->root());
}

// Writes exactly one value and appends it to `out`. Each alternative has its own writer call,
// which keeps text apart from binary and 32-bit floats apart from 64-bit ones.
void write_value(base::RecordWriter& out, const Value& value) {
  struct Visitor {
    base::RecordWriter& out;
    void operator()(std::monostate) { out.nil(); }
    void operator()(bool b) { out.boolean(b); }
    void operator()(uint64_t v) { out.u64(v); }
    void operator()(int64_t v) { out.integer(v); }
    void operator()(float v) { out.f32(v); }
    void operator()(double v) { out.f64(v); }
    void operator()(const std::string& s) { out.text(s); }
    void operator()(const Binary& b) { out.bin(b.bytes); }
    void operator()(const Extension& e) { out.ext(e.type, e.data); }
    void operator()(const ValueArray& a) {
      // A MessagePack array or map starts with its count and has no end mark, so exactly that many
      // items or pairs must follow. For a map of two entries that is four values, each key before
      // its item.
      out.array(a.size());
      for (const auto& item : a) write_value(out, item);
    }
    void operator()(const ValueMap& m) {
      out.map(m.size());
      for (const auto& [k, v] : m) {
        write_value(out, k);
        write_value(out, v);
      }
    }
  };
  std::visit(Visitor{out}, value.data);
}

base::ByteVec encode_value(const Value& value) {
  base::RecordWriter out;
  write_value(out, value);
  return out.take();
}

std::string value_text(const Value& value) {
  std::string out;
  append_text(out, value);
  return out;
}

// Refuses the whole map if one key is not UTF-8 text. An empty map is accepted and gives an empty
// TextMap, which is different from nullopt.
std::optional<TextMap> value_to_string_map(const Value& value) {
  const auto* entries = value.get_if<ValueMap>();
  if (!entries) return std::nullopt;
  // All keys are checked before anything is built, so the second loop can dereference
  // value_as_text without testing it.
  for (const auto& [key, _] : *entries) {
    const auto* text = value_as_text(key);
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  }
  TextMap map;
  map.reserve(entries->size());
  // A later duplicate replaces the earlier one: "k" with "first" and then "second" ends as
  // "second". A plain insert would keep "first".
  for (const auto& [key, item] : *entries) map.insert_or_assign(*value_as_text(key), item);
  return map;
}

// Takes the map by value and moves the items out of it, so a caller that passes a named map keeps
// its own intact. The entries follow the iteration order of the TextMap, not the order in which
// they once arrived.
Value encode_string_map(TextMap map) {
  ValueMap entries;
  entries.reserve(map.size());
  for (auto& [key, item] : map) entries.emplace_back(Value(key), std::move(item));
  return Value(std::move(entries));
}

}  // namespace kibu
