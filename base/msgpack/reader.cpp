/*
 * Turns encoded bytes into item heads, shape verdicts and msgpack objects, all on top of one
 * bounds check: take() alone moves the position, and be(), next() and skip() read through it.
 * next() maps a marker byte to a head and leaves container elements to its caller. skip() and
 * msgpack_value_length() walk those elements in a loop, so input nesting costs them no call stack.
 * DecodedValue::parse and msgpack_array_items run the shape check first and build only from what
 * passed. A read that fails inside an item leaves the position there, so a reader is not to be
 * resumed after an error.
 */
#include "base/msgpack/reader.hpp"

#include <bit>

namespace base {

std::optional<uint8_t> MsgpackReader::peek() const {
  // The constructor takes any position, so this covers one past the end as well as the end itself.
  if (pos_ >= data_.size()) return std::nullopt;
  return data_[pos_];
}

std::optional<ByteSpan> MsgpackReader::take(size_t n) {
  // Compared with what is left, not pos_ + n with the size: a huge n cannot wrap around. A refusal
  // leaves the position unmoved.
  if (n > remaining()) return std::nullopt;
  ByteSpan out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// Big-endian: 01 00 gives (0x01 << 8) | 0x00 = 256. Widths go up to 8; beyond that the leading
// bytes would be shifted out.
std::optional<uint64_t> MsgpackReader::be(size_t width) {
  auto bytes = take(width);
  if (!bytes) return std::nullopt;
  uint64_t value = 0;
  for (uint8_t b : *bytes) value = (value << 8) | b;
  return value;
}

std::expected<MsgpackItem, MsgpackReadFailure> MsgpackReader::next() {
  using Kind = MsgpackItem::Kind;
  const auto too_short = std::unexpected(MsgpackReadFailure::TooShort);
  auto marker = take(1);
  if (!marker) return too_short;
  MsgpackItem item;
  const uint8_t m = item.marker = (*marker)[0];
  auto integer = [&](uint64_t raw, size_t width, bool is_signed) {
    if (is_signed) {
      // Moves the value's sign bit to bit 63, so the shift back copies it down: 0x80 of width 1 is
      // shifted by 56 and returns as -128. Width 8 shifts by 0.
      const unsigned shift = static_cast<unsigned>(64 - 8 * width);
      const auto value = static_cast<int64_t>(raw << shift) >> shift;  // sign-extended
      if (value < 0) {
        item.kind = Kind::Negative;
        item.i64 = value;
        return;
      }
      // A signed form holding a non-negative value falls through to Unsigned, so d3 with the value
      // 2 and a plain 02 look alike to callers.
      raw = static_cast<uint64_t>(value);
    }
    item.kind = Kind::Unsigned;
    item.u64 = raw;
  };
  // The length of a str, bin, ext, array or map: in the marker, or in the `width` bytes after it.
  auto length = [&](size_t width) { return be(width); };
  // `size` is empty when the length bytes themselves were cut off. Sizes come from at most four
  // bytes, so the cast to size_t loses nothing.
  auto body = [&](Kind kind, std::optional<uint64_t> size) -> bool {
    item.kind = kind;
    if (!size) return false;
    auto bytes = take(static_cast<size_t>(*size));
    if (!bytes) return false;
    item.body = *bytes;
    return true;
  };
  // The type byte lies between the length and the data and is not counted in the length: c7 02 fe
  // 01 02 has size 2, type -2 and body 01 02.
  auto ext = [&](std::optional<uint64_t> size) -> bool {
    item.kind = Kind::Ext;
    if (!size) return false;
    auto type = take(1);
    if (!type) return false;
    item.ext_type = static_cast<int8_t>((*type)[0]);
    return body(Kind::Ext, size);
  };
  // The count is passed on as claimed, not compared with the bytes left; whoever reads the
  // elements has to bound it.
  auto container = [&](Kind kind, std::optional<uint64_t> count) -> bool {
    item.kind = kind;
    if (!count) return false;
    item.count = *count;
    return true;
  };

  bool ok = true;
  // The order of these tests matters: once both integer ranges are gone, each upper bound implies
  // its lower one, and the switch sees just 0xC0 to 0xDF.
  if (m <= 0x7F) {
    integer(m, 1, false);
  } else if (m >= 0xE0) {
    // The marker is itself the two's complement byte: 0xFF is -1, 0xE0 is -32.
    integer(m, 1, true);
  } else if (m <= 0x8F) {
    ok = container(Kind::Map, m & 0x0Fu);
  } else if (m <= 0x9F) {
    ok = container(Kind::Array, m & 0x0Fu);
  } else if (m <= 0xBF) {
    ok = body(Kind::Text, m & 0x1Fu);
  } else {
    switch (m) {
      case 0xC0:
        item.kind = Kind::Nil;
        break;
      case 0xC1:
        return std::unexpected(MsgpackReadFailure::ReservedMarker);
      case 0xC2:
      case 0xC3:
        item.kind = Kind::Boolean;
        item.boolean = m == 0xC3;
        break;
      case 0xC4:
      case 0xC5:
      case 0xC6:
        // The marker's distance from the first of its group is the power of two of the length's
        // width: 0xC4, 0xC5 and 0xC6 give 1, 2 and 4 bytes.
        ok = body(Kind::Binary, length(size_t{1} << (m - 0xC4)));
        break;
      case 0xC7:
      case 0xC8:
      case 0xC9:
        ok = ext(length(size_t{1} << (m - 0xC7)));
        break;
      case 0xCA: {
        auto bits = be(4);
        ok = bits.has_value();
        item.kind = Kind::Float32;
        // The zero stands in for a short read, whose item is dropped below because `ok` is false.
        item.f32 = std::bit_cast<float>(static_cast<uint32_t>(bits.value_or(0)));
        item.f64 = item.f32;
        break;
      }
      case 0xCB: {
        auto bits = be(8);
        ok = bits.has_value();
        item.kind = Kind::Float64;
        item.f64 = std::bit_cast<double>(bits.value_or(0));
        break;
      }
      case 0xCC:
      case 0xCD:
      case 0xCE:
      case 0xCF:
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD3: {
        // Unsigned and signed forms each run through widths 1, 2, 4, 8, so the low two bits of the
        // distance serve both: 0xCD gives 1 and 0xD1 gives 5 & 3 = 1, two bytes each.
        const size_t width = size_t{1} << ((m - 0xCC) & 3);
        auto raw = be(width);
        ok = raw.has_value();
        if (ok) integer(*raw, width, m >= 0xD0);
        break;
      }
      case 0xD4:
      case 0xD5:
      case 0xD6:
      case 0xD7:
      case 0xD8:
        // The size is in the marker, with no length bytes to read: 0xD8 gives 1 << 4 = 16.
        ok = ext(uint64_t{1} << (m - 0xD4));
        break;
      case 0xD9:
      case 0xDA:
      case 0xDB:
        ok = body(Kind::Text, length(size_t{1} << (m - 0xD9)));
        break;
      case 0xDC:
      case 0xDD:
        ok = container(Kind::Array, length(m == 0xDC ? 2 : 4));
        break;
      default:  // 0xDE, 0xDF
        ok = container(Kind::Map, length(m == 0xDE ? 2 : 4));
        break;
    }
  }
  if (!ok) return too_short;
  return item;
}

// One count is enough because the order of items is all that matters, not which container they
// belong to. For 81 a1 6b 92 c0 c3 it goes 1, 2 (map), 1 (key), 2 (array), 1, 0. There is no depth
// limit here; a false count ends as TooShort.
std::expected<ByteSpan, MsgpackReadFailure> MsgpackReader::skip() {
  const size_t start = pos_;
  uint64_t pending = 1;  // items still to read; each takes at least a byte, so this ends
  while (pending > 0) {
    auto item = next();
    if (!item) return std::unexpected(item.error());
    --pending;
    if (item->kind == MsgpackItem::Kind::Array) pending += item->count;
    if (item->kind == MsgpackItem::Kind::Map) pending += 2 * item->count;
  }
  return data_.subspan(start, pos_ - start);
}

namespace {

RecordError unexpected_end() { return {"unexpected end of data"}; }
RecordError item_budget_exceeded() { return {"item limit exceeded"}; }

}  // namespace

// Checks a value's shape before msgpack builds objects for it. msgpack sizes an array's
// storage from its header alone, so five bytes claiming 2^32 elements would make it allocate
// about 100 GB. Every element takes at least one input byte, so the elements claimed by all
// containers together can never exceed the input length; a claim beyond that means the data
// ends early. Claims within the data still count against the caller's item budget, since a
// megabyte of one-byte items would cost 24 MB of objects. Failures are found in the order of
// the data.
std::expected<size_t, RecordError> msgpack_value_length(ByteSpan data, size_t max_depth, uint64_t max_items) {
  using Kind = MsgpackItem::Kind;
  // Without this the subtraction below would wrap and turn a budget of none into a boundless one.
  if (max_items == 0) return std::unexpected(item_budget_exceeded());
  MsgpackReader reader(data);
  uint64_t element_budget = data.size();
  uint64_t items_left = max_items - 1;  // the value itself is the first
  // For 92 92 c0 c0 c0 it goes [2], [2,2], [2,1], then the inner array ends and counts as one item
  // of the outer: [1], then empty. The depth check keeps it to max_depth entries.
  std::vector<uint64_t> open;  // items still to come in each unfinished array or map, outermost first
  do {
    auto item = reader.next();
    if (!item) {
      if (item.error() == MsgpackReadFailure::TooShort) return std::unexpected(unexpected_end());
      return std::unexpected(RecordError{"invalid MessagePack marker"});
    }
    if (item->kind == Kind::Array || item->kind == Kind::Map) {
      // Empty containers count towards the depth too; a limit of 0 admits scalars alone.
      if (open.size() + 1 > max_depth) return std::unexpected(RecordError{"depth limit exceeded"});
      const uint64_t elements = item->kind == Kind::Map ? 2 * item->count : item->count;
      // Truncation is tested before the item budget, so a claim that breaks both reports the
      // data's end. Counts are at most 32 bits wide, so doubling one for a map cannot overflow.
      if (elements > element_budget) return std::unexpected(unexpected_end());
      if (elements > items_left) return std::unexpected(item_budget_exceeded());
      element_budget -= elements;
      items_left -= elements;
      // An empty container is complete at once and falls through as a finished item; pushed, its 0
      // would wrap on the decrement.
      if (elements > 0) {
        open.push_back(elements);
        continue;
      }
    }
    // An item is complete, and with it every container it was the last item of.
    while (!open.empty() && --open.back() == 0) open.pop_back();
  } while (!open.empty());
  return reader.position();
}

std::expected<DecodedValue, RecordError> DecodedValue::parse(ByteSpan data, size_t max_depth, uint64_t max_items) {
  auto length = msgpack_value_length(data, max_depth, max_items);
  if (!length) return std::unexpected(length.error());
  try {
    size_t offset = 0;
    msgpack::unpack_limit limit(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, max_depth);
    // msgpack sees only the checked length, never the trailing bytes. The five size limits are the
    // format's own maximum, leaving the shape check to bound sizes. With no reference function
    // msgpack copies strings and binaries, so the result does not point into `data`.
    auto handle = msgpack::unpack(reinterpret_cast<const char*>(data.data()), *length, offset, nullptr, nullptr, limit);
    return DecodedValue(std::move(handle), offset);
  } catch (const msgpack::insufficient_bytes&) {
    return std::unexpected(unexpected_end());
  } catch (const msgpack::depth_size_overflow&) {
    return std::unexpected(RecordError{"depth limit exceeded"});
  } catch (const std::exception& e) {
    // Takes in std::bad_alloc as well: running out of memory here is an error returned, not
    // thrown.
    return std::unexpected(RecordError{e.what()});
  }
}

std::optional<std::vector<ByteSpan>> msgpack_array_items(ByteSpan data, size_t count) {
  // Checks the whole value, not just the wanted elements: 93 01 c0 is refused for a count of 2
  // because its third element is missing.
  if (!msgpack_value_length(data)) return std::nullopt;
  MsgpackReader reader(data);
  auto head = reader.next();
  if (!head || head->kind != MsgpackItem::Kind::Array || head->count < count) return std::nullopt;
  std::vector<ByteSpan> items;
  // `count` is at most the head's claim, which the shape check has held to the data's length, so
  // this cannot reserve wildly. The spans point into `data`, which must outlive them.
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto item = reader.skip();
    if (!item) return std::nullopt;
    items.push_back(*item);
  }
  return items;
}

std::optional<double> msgpack_number(ByteSpan data) {
  auto item = MsgpackReader(data).next();
  if (!item) return std::nullopt;
  switch (item->kind) {
    case MsgpackItem::Kind::Unsigned:
      // Integers beyond 2^53 may be rounded to the nearest double.
      return static_cast<double>(item->u64);
    case MsgpackItem::Kind::Negative:
      return static_cast<double>(item->i64);
    case MsgpackItem::Kind::Float32:
    case MsgpackItem::Kind::Float64:
      return item->f64;
    default:
      return std::nullopt;
  }
}

// Recurses once per level, so the call stack rests on the depth limit the value was decoded with.
// Map keys are searched as well as values.
bool msgpack_object_has_ext(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::EXT:
      return true;
    case msgpack::type::ARRAY:
      for (const auto& item : std::span(value.via.array.ptr, value.via.array.size)) {
        if (msgpack_object_has_ext(item)) return true;
      }
      return false;
    case msgpack::type::MAP:
      for (const auto& kv : std::span(value.via.map.ptr, value.via.map.size)) {
        if (msgpack_object_has_ext(kv.key) || msgpack_object_has_ext(kv.val)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace base
