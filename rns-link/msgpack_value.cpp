#include "rns-link/msgpack_value.hpp"

#include <bit>

#include "base/msgpack_record.hpp"

namespace rns::link {
namespace {

// The length of the one item at the front of `data`, which has already decoded safely.
std::optional<size_t> msgpack_item_length(base::ByteSpan data) {
  try {
    msgpack::null_visitor visitor;
    size_t offset = 0;
    if (!msgpack::parse(reinterpret_cast<const char*>(data.data()), data.size(), offset, visitor)) {
      return std::nullopt;
    }
    return offset;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<double> msgpack_number(base::ByteSpan data) {
  auto decoded = base::DecodedValue::parse(data);
  if (!decoded) return std::nullopt;
  const msgpack::object& o = decoded->root();
  switch (o.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return o.via.f64;
    case msgpack::type::POSITIVE_INTEGER:
      return static_cast<double>(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return static_cast<double>(o.via.i64);
    default:
      return std::nullopt;
  }
}

void append_msgpack_f64(base::ByteVec& out, double value) {
  out.push_back(0xCB);
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (56 - 8 * i)));
}

void append_msgpack_bin(base::ByteVec& out, base::ByteSpan bytes) {
  const size_t n = bytes.size();
  if (n <= 0xFF) {
    out.insert(out.end(), {0xC4, static_cast<uint8_t>(n)});
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {0xC5, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0xC6, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  base::append(out, bytes);
}

MsgpackValue msgpack_value_from_bytes(base::ByteSpan bytes) {
  if (!bytes.empty() && base::DecodedValue::parse(bytes) && msgpack_item_length(bytes) == bytes.size()) {
    return MsgpackValue{base::ByteVec(bytes.begin(), bytes.end())};
  }
  MsgpackValue value;
  value.encoded.reserve(bytes.size() + 5);
  append_msgpack_bin(value.encoded, bytes);
  return value;
}

base::ByteVec msgpack_value_to_bytes(base::ByteSpan encoded_item) {
  auto decoded = base::DecodedValue::parse(encoded_item);
  if (decoded) {
    const msgpack::object& o = decoded->root();
    if (o.type == msgpack::type::BIN || o.type == msgpack::type::STR) {
      const base::ByteSpan inner = base::string_or_binary_bytes(o);
      return base::ByteVec(inner.begin(), inner.end());
    }
  }
  return base::ByteVec(encoded_item.begin(), encoded_item.end());
}

std::optional<std::vector<base::ByteSpan>> msgpack_array_items(base::ByteSpan data, size_t count) {
  if (data.empty() || !base::DecodedValue::parse(data)) return std::nullopt;
  size_t elements = 0;
  size_t offset = 0;
  const uint8_t marker = data[0];
  if ((marker & 0xF0) == 0x90) {
    elements = marker & 0x0F;
    offset = 1;
  } else if (marker == 0xDC && data.size() >= 3) {
    elements = (size_t{data[1]} << 8) | data[2];
    offset = 3;
  } else if (marker == 0xDD && data.size() >= 5) {
    elements = (size_t{data[1]} << 24) | (size_t{data[2]} << 16) | (size_t{data[3]} << 8) | data[4];
    offset = 5;
  } else {
    return std::nullopt;
  }
  if (elements < count) return std::nullopt;
  std::vector<base::ByteSpan> items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto length = msgpack_item_length(data.subspan(offset));
    if (!length || *length == 0) return std::nullopt;
    items.push_back(data.subspan(offset, *length));
    offset += *length;
  }
  return items;
}

}  // namespace rns::link
