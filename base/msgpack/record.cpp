/*
 * Turns decoded msgpack objects into record fields and plain C++ values, or into a RecordError
 * whose text names the value found and what was expected. A caller first splits a record with
 * read_record, which wants each field exactly once, or with read_record_fields, which lets fields
 * be left out by their FieldPresence. It then hands the resulting objects to typed readers such as
 * read_bytes, read_f64 or read_text. The split copies objects shallowly, so strings, bins and
 * nested arrays inside them still point into the decoded value, which must outlive them. Numbers,
 * strings and ByteVecs from the typed readers are independent copies.
 */
#include "base/msgpack/record.hpp"

#include "base/text/utf8.hpp"

#include <charconv>

namespace base {
namespace {

std::string format_double(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, res.ptr);
}

// How an error text names the value found, e.g. "integer `5`" or "sequence".
std::string describe(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::NIL:
      return "unit value";
    case msgpack::type::BOOLEAN:
      return value.via.boolean ? "boolean `true`" : "boolean `false`";
    case msgpack::type::POSITIVE_INTEGER:
      return "integer `" + std::to_string(value.via.u64) + "`";
    case msgpack::type::NEGATIVE_INTEGER:
      return "integer `" + std::to_string(value.via.i64) + "`";
    // msgpack-c keeps a float32 widened in via.f64, so both widths are read from the same member.
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return "floating point `" + format_double(value.via.f64) + "`";
    case msgpack::type::STR: {
      std::string_view s(value.via.str.ptr, value.via.str.size);
      // The limit counts bytes, not characters. A str of 65 bytes, or one that is not valid UTF-8,
      // is named without its content, which keeps the error text short and itself valid UTF-8.
      if (s.size() > 64 || !is_valid_utf8(s)) return "string";
      return "string \"" + std::string(s) + "\"";
    }
    case msgpack::type::BIN:
      return "byte array";
    case msgpack::type::ARRAY:
      return "sequence";
    case msgpack::type::MAP:
      return "map";
    case msgpack::type::EXT:
      return "extension";
  }
  // Reached for a type value outside the cases above. With no default label, the compiler can warn
  // when an enumerator is not handled.
  return "unknown value";
}

RecordError invalid_type(const msgpack::object& value, std::string_view expected) {
  return {"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

RecordError invalid_value(const msgpack::object& value, std::string_view expected) {
  return {"invalid value: " + describe(value) + ", expected " + std::string(expected)};
}

std::string record_with_count(const RecordSpec& spec) {
  size_t n = spec.fields.size();
  return "struct " + std::string(spec.name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Checks the count alone; the kinds of the elements are left to the typed readers, so a nil
// element passes here and is refused later if its reader does not take nil.
std::expected<std::vector<msgpack::object>, RecordError> read_record_array(const msgpack::object_array& array,
                                                                           const RecordSpec& spec) {
  if (array.size != spec.fields.size()) {
    return std::unexpected(RecordError{"invalid length " + std::to_string(array.size) + ", expected " +
                                       record_with_count(spec)});
  }
  return std::vector<msgpack::object>(array.ptr, array.ptr + array.size);
}

// The field a map key names; nothing for a key naming no field.
std::expected<std::optional<size_t>, RecordError> field_for_key(const msgpack::object& key,
                                                                const RecordSpec& spec) {
  // Three outcomes are folded into the return type: an index, nullopt for a well-formed key that
  // names no field (its entry is skipped), and an error for a key of another type, which makes the
  // whole map fail.
  if (key.type == msgpack::type::STR) {
    std::string_view name(key.via.str.ptr, key.via.str.size);
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i] == name) return i;
    }
    return std::nullopt;
  }
  if (key.type == msgpack::type::POSITIVE_INTEGER) {
    // The comparison is done on the full 64-bit key before the cast, so a huge index cannot be cut
    // down to a valid one where size_t is narrower.
    if (key.via.u64 < spec.fields.size()) return static_cast<size_t>(key.via.u64);
    return std::nullopt;
  }
  return std::unexpected(invalid_type(key, "field identifier"));
}

// Places the map's values in index order, whatever order the keys come in. Unknown keys are
// skipped without looking at their values.
std::expected<std::vector<msgpack::object>, RecordError> read_record_map(const msgpack::object_map& map,
                                                                         const RecordSpec& spec) {
  std::vector<msgpack::object> fields(spec.fields.size());
  // A default msgpack::object is nil, the same as a field written as nil, so presence has to be
  // tracked apart from the values.
  std::vector<bool> seen(spec.fields.size(), false);
  for (uint32_t i = 0; i < map.size; ++i) {
    auto index = field_for_key(map.ptr[i].key, spec);
    if (!index) return std::unexpected(index.error());
    if (!*index) continue;
    // Checked by index, not by key, so the name of field 0 and the integer key 0 in one map count
    // as a duplicate.
    if (seen[**index]) {
      return std::unexpected(RecordError{"duplicate field `" + std::string(spec.fields[**index]) + "`"});
    }
    seen[**index] = true;
    fields[**index] = map.ptr[i].val;
  }
  // Runs after the whole map is read, since a field may come last. With several fields missing,
  // the one with the lowest index is reported.
  for (size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return std::unexpected(RecordError{"missing field `" + std::string(spec.fields[i]) + "`"});
  }
  return fields;
}

// The field a tolerant record's map key names: a name as str or bin, or a position.
std::expected<std::optional<size_t>, RecordError> layout_field_for_key(const msgpack::object& key,
                                                                       const RecordLayout& layout) {
  // Names are compared byte for byte, so a bin key needs no UTF-8 check of its own: invalid bytes
  // simply match no field name.
  if (key.type == msgpack::type::STR || key.type == msgpack::type::BIN) {
    const ByteSpan bytes = string_or_binary_bytes(key);
    const std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (size_t i = 0; i < layout.fields.size(); ++i) {
      if (layout.fields[i].name == name) return i;
    }
    return std::nullopt;
  }
  if (key.type == msgpack::type::POSITIVE_INTEGER) {
    if (key.via.u64 < layout.fields.size()) return static_cast<size_t>(key.via.u64);
    return std::nullopt;
  }
  return std::unexpected(invalid_type(key, "field identifier"));
}

using LayoutFields = std::vector<std::optional<msgpack::object>>;

// Walks the layout, not the items, so that fields past the end of a short array are judged by
// their presence. With the layout Required, MapOptional, Required, Defaulted, three items succeed
// and leave field 3 empty, while two items fail at position 2.
std::expected<LayoutFields, RecordError> read_layout_array(std::span<const msgpack::object> items,
                                                           const RecordLayout& layout) {
  const size_t n = layout.fields.size();
  if (items.size() > n) {
    return std::unexpected(RecordError{"array had incorrect length, expected " + std::to_string(n)});
  }
  LayoutFields fields(n);
  for (size_t i = 0; i < n; ++i) {
    if (i < items.size()) {
      fields[i] = items[i];
    } else if (layout.fields[i].presence != FieldPresence::Defaulted) {
      // MapOptional fails here as well as Required: in an array a later value can be told apart
      // only by its position, so an absent value must be written as nil.
      return std::unexpected(RecordError{"invalid length " + std::to_string(i) + ", expected struct " +
                                         std::string(layout.name) + " with " + std::to_string(n) +
                                         (n == 1 ? " element" : " elements")});
    }
  }
  return fields;
}

// An engaged optional marks a field as seen, so no separate flags are needed. A field given as nil
// holds a nil object and is therefore present, unlike one that was left out.
std::expected<LayoutFields, RecordError> read_layout_map(const msgpack::object_map& map,
                                                         const RecordLayout& layout) {
  LayoutFields fields(layout.fields.size());
  for (const auto& kv : std::span(map.ptr, map.size)) {
    auto index = layout_field_for_key(kv.key, layout);
    if (!index) return std::unexpected(index.error());
    if (!*index) continue;
    if (fields[**index]) {
      return std::unexpected(RecordError{"duplicate field `" + std::string(layout.fields[**index].name) + "`"});
    }
    fields[**index] = kv.val;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // MapOptional and Defaulted fields stay empty in the result; the caller decides what an empty
    // one means.
    if (!fields[i] && layout.fields[i].presence == FieldPresence::Required) {
      return std::unexpected(RecordError{"missing field `" + std::string(layout.fields[i].name) + "`"});
    }
  }
  return fields;
}

}  // namespace

RecordError invalid_type_error(const msgpack::object& value, std::string_view expected) {
  return invalid_type(value, expected);
}

RecordError invalid_value_error(const msgpack::object& value, std::string_view expected) {
  return invalid_value(value, expected);
}

// For an array, items_ views the elements of `value` itself, so `value` must outlive the list. For
// a bin, it views integers built in storage_. Returning the list moves the vector, which hands
// over its buffer and keeps the view valid.
std::expected<ObjectList, RecordError> ObjectList::read(const msgpack::object& value) {
  ObjectList list;
  if (value.type == msgpack::type::ARRAY) {
    list.items_ = std::span<const msgpack::object>(value.via.array.ptr, value.via.array.size);
    return list;
  }
  if (value.type != msgpack::type::BIN) return std::unexpected(invalid_type(value, "a sequence"));
  list.storage_.reserve(value.via.bin.size);
  for (uint8_t b : string_or_binary_bytes(value)) list.storage_.emplace_back(b);
  // Set after the loop because a span fixes its pointer and length when assigned; taken earlier,
  // it would view an empty list.
  list.items_ = list.storage_;
  return list;
}

std::expected<LayoutFields, RecordError> read_record_fields(const msgpack::object& value,
                                                            const RecordLayout& layout) {
  if (value.type == msgpack::type::MAP) return read_layout_map(value.via.map, layout);
  // Other types are turned away here so that the error names the struct; ObjectList::read would
  // say "a sequence" instead.
  if (value.type != msgpack::type::ARRAY && value.type != msgpack::type::BIN) {
    return std::unexpected(invalid_type(value, "struct " + std::string(layout.name)));
  }
  auto list = ObjectList::read(value);
  if (!list) return std::unexpected(list.error());
  // The objects are copied out before `list` goes away. Those made from a bin are plain integers
  // and hold no pointer into its storage.
  return read_layout_array(list->items(), layout);
}

// `max` itself is accepted. With max 255 and type_name "u8", 256 gives "invalid value: integer
// `256`, expected u8", but a value that read_u64 refuses keeps that reader's text, which names
// u64.
std::expected<uint64_t, RecordError> read_uint_at_most(const msgpack::object& value, uint64_t max,
                                                       std::string_view type_name) {
  auto number = read_u64(value);
  if (!number) return number;
  if (*number > max) return std::unexpected(invalid_value(value, type_name));
  return number;
}

// Types other than str and bin get their error from read_text. A bin with bad UTF-8 gives "invalid
// value: byte array, expected a string".
std::expected<std::string, RecordError> read_text_or_bin(const msgpack::object& value) {
  if (value.type != msgpack::type::BIN) return read_text(value);
  const ByteSpan bytes = string_or_binary_bytes(value);
  std::string text(bytes.begin(), bytes.end());
  if (!is_valid_utf8(text)) return std::unexpected(invalid_value(value, "a string"));
  return text;
}

std::expected<bool, RecordError> read_flag(const msgpack::object& value) {
  if (value.type != msgpack::type::BOOLEAN) return std::unexpected(invalid_type(value, "a boolean"));
  return value.via.boolean;
}

// Stricter than read_record_fields: a bin is refused here, not read as an array of its bytes.
std::expected<std::vector<msgpack::object>, RecordError> read_record(const msgpack::object& value,
                                                                     const RecordSpec& spec) {
  switch (value.type) {
    case msgpack::type::ARRAY:
      return read_record_array(value.via.array, spec);
    case msgpack::type::MAP:
      return read_record_map(value.via.map, spec);
    default:
      return std::unexpected(invalid_type(value, "struct " + std::string(spec.name)));
  }
}

std::expected<ByteVec, RecordError> read_bytes(const msgpack::object& value) {
  if (value.type == msgpack::type::BIN) {
    auto* p = reinterpret_cast<const uint8_t*>(value.via.bin.ptr);
    return ByteVec(p, p + value.via.bin.size);
  }
  if (value.type != msgpack::type::ARRAY) return std::unexpected(invalid_type(value, "a byte string"));
  ByteVec out;
  // Room for the full count up front means push_back does not reallocate, so no partial copy is
  // left behind in freed memory where secure_zero(out) could not reach it.
  out.reserve(value.via.array.size);
  for (const auto& element : std::span(value.via.array.ptr, value.via.array.size)) {
    // Integers outside 0-255 are tested first so that they count as a wrong value, while a
    // non-integer is a wrong type: 256 gives "invalid value", nil gives "invalid type". The bytes
    // read so far may be part of a key, so both paths wipe them.
    if (element.type == msgpack::type::NEGATIVE_INTEGER ||
        (element.type == msgpack::type::POSITIVE_INTEGER && element.via.u64 > 0xFF)) {
      secure_zero(out);
      return std::unexpected(invalid_value(element, "u8"));
    }
    if (element.type != msgpack::type::POSITIVE_INTEGER) {
      secure_zero(out);
      return std::unexpected(invalid_type(element, "u8"));
    }
    out.push_back(static_cast<uint8_t>(element.via.u64));
  }
  return out;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. NaN and
// infinities are passed through as they are.
std::expected<double, RecordError> read_f64(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::POSITIVE_INTEGER:
      return static_cast<double>(value.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return static_cast<double>(value.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return value.via.f64;
    default:
      return std::unexpected(invalid_type(value, "f64"));
  }
}

std::expected<uint64_t, RecordError> read_u64(const msgpack::object& value) {
  if (value.type == msgpack::type::POSITIVE_INTEGER) return value.via.u64;
  // A negative integer has the right kind but is out of range, hence "invalid value" and not
  // "invalid type".
  if (value.type == msgpack::type::NEGATIVE_INTEGER) return std::unexpected(invalid_value(value, "u64"));
  return std::unexpected(invalid_type(value, "u64"));
}

// Invalid UTF-8 gives "invalid value: string, expected a string", since describe leaves out
// content it cannot quote.
std::expected<std::string, RecordError> read_text(const msgpack::object& value) {
  if (value.type != msgpack::type::STR) return std::unexpected(invalid_type(value, "a string"));
  std::string_view s(value.via.str.ptr, value.via.str.size);
  if (!is_valid_utf8(s)) return std::unexpected(invalid_value(value, "a string"));
  return std::string(s);
}

// The span views the elements inside `value` and copies nothing, so it must not outlive the
// decoded value.
std::expected<std::span<const msgpack::object>, RecordError> read_array(const msgpack::object& value) {
  if (value.type != msgpack::type::ARRAY) return std::unexpected(invalid_type(value, "a sequence"));
  return std::span<const msgpack::object>(value.via.array.ptr, value.via.array.size);
}

RecordError fixed_bytes_length_error(size_t found, size_t expected) {
  return {"invalid length " + std::to_string(found) + ", expected an array of length " + std::to_string(expected)};
}

}  // namespace base
