#include "rns-link-service/remote_management/value.hpp"

#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/utf8.hpp"

namespace rns::link_service {

namespace {

using RvResult = std::expected<RequestValue, RequestValueError>;

RvResult rv_fail(RequestValueError::Kind kind) { return std::unexpected(RequestValueError{kind}); }

class RvReader {
 public:
  explicit RvReader(base::ByteSpan data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }

  // The next `n` bytes, or nothing when fewer remain.
  std::optional<base::ByteSpan> take(size_t n) {
    if (n > remaining()) return std::nullopt;
    base::ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A big-endian unsigned integer of `width` bytes.
  std::optional<uint64_t> uint(size_t width) {
    auto bytes = take(width);
    if (!bytes) return std::nullopt;
    uint64_t value = 0;
    for (uint8_t b : *bytes) value = (value << 8) | b;
    return value;
  }

 private:
  base::ByteSpan data_;
  size_t pos_ = 0;
};

RvResult rv_read(RvReader& in, size_t budget);

RvResult rv_signed(int64_t value) {
  if (value >= 0) return RequestValue{static_cast<uint64_t>(value)};
  return RequestValue{value};
}

RvResult rv_int(RvReader& in, size_t width) {
  auto raw = in.uint(width);
  if (!raw) return rv_fail(RequestValueError::Kind::TooShort);
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  // Sign-extend from `width` bytes.
  return rv_signed(static_cast<int64_t>(*raw << shift) >> shift);
}

RvResult rv_text(RvReader& in, size_t length) {
  auto bytes = in.take(length);
  if (!bytes) return rv_fail(RequestValueError::Kind::TooShort);
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text)) return RequestValue{base::ByteVec(bytes->begin(), bytes->end())};
  return RequestValue{std::string(text)};
}

RvResult rv_bin(RvReader& in, size_t length) {
  auto bytes = in.take(length);
  if (!bytes) return rv_fail(RequestValueError::Kind::TooShort);
  return RequestValue{base::ByteVec(bytes->begin(), bytes->end())};
}

RvResult rv_ext(RvReader& in, size_t length) {
  auto type = in.take(1);
  if (!type) return rv_fail(RequestValueError::Kind::TooShort);
  auto bytes = in.take(length);
  if (!bytes) return rv_fail(RequestValueError::Kind::TooShort);
  return RequestValue{RequestExt{static_cast<int8_t>((*type)[0]), base::ByteVec(bytes->begin(), bytes->end())}};
}

// `items` values (a map has twice its count); every value takes at least one byte, so a
// count beyond the remaining bytes is refused before anything is reserved.
std::expected<std::vector<RequestValue>, RequestValueError> rv_items(RvReader& in, uint64_t items, size_t budget) {
  if (budget <= 1) return std::unexpected(RequestValueError{RequestValueError::Kind::NestingLimit});
  if (items > in.remaining()) return std::unexpected(RequestValueError{RequestValueError::Kind::TooShort});
  std::vector<RequestValue> out;
  out.reserve(static_cast<size_t>(items));
  for (uint64_t i = 0; i < items; ++i) {
    auto item = rv_read(in, budget - 1);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

RvResult rv_array(RvReader& in, std::optional<uint64_t> count, size_t budget) {
  if (!count) return rv_fail(RequestValueError::Kind::TooShort);
  auto items = rv_items(in, *count, budget);
  if (!items) return std::unexpected(items.error());
  return RequestValue{std::move(*items)};
}

RvResult rv_map(RvReader& in, std::optional<uint64_t> count, size_t budget) {
  if (!count) return rv_fail(RequestValueError::Kind::TooShort);
  auto items = rv_items(in, *count * 2, budget);
  if (!items) return std::unexpected(items.error());
  return RequestValue{RequestMap{std::move(*items)}};
}

template <typename Reader>
RvResult rv_sized(RvReader& in, size_t width, Reader reader) {
  auto length = in.uint(width);
  if (!length) return rv_fail(RequestValueError::Kind::TooShort);
  return reader(in, static_cast<size_t>(*length));
}

RvResult rv_float(RvReader& in, size_t width) {
  auto bits = in.uint(width);
  if (!bits) return rv_fail(RequestValueError::Kind::TooShort);
  if (width == 4) return RequestValue{std::bit_cast<float>(static_cast<uint32_t>(*bits))};
  return RequestValue{std::bit_cast<double>(*bits)};
}

RvResult rv_read_marker(RvReader& in, uint8_t m, size_t budget) {
  switch (m) {
    case 0xC0: return RequestValue{RequestValue::Nil{}};
    case 0xC2: return RequestValue{false};
    case 0xC3: return RequestValue{true};
    case 0xC4: return rv_sized(in, 1, rv_bin);
    case 0xC5: return rv_sized(in, 2, rv_bin);
    case 0xC6: return rv_sized(in, 4, rv_bin);
    case 0xC7: return rv_sized(in, 1, rv_ext);
    case 0xC8: return rv_sized(in, 2, rv_ext);
    case 0xC9: return rv_sized(in, 4, rv_ext);
    case 0xCA: return rv_float(in, 4);
    case 0xCB: return rv_float(in, 8);
    case 0xCC: case 0xCD: case 0xCE: case 0xCF: {
      auto value = in.uint(size_t{1} << (m - 0xCC));
      if (!value) return rv_fail(RequestValueError::Kind::TooShort);
      return RequestValue{*value};
    }
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: return rv_int(in, size_t{1} << (m - 0xD0));
    case 0xD4: case 0xD5: case 0xD6: case 0xD7: case 0xD8: return rv_ext(in, size_t{1} << (m - 0xD4));
    case 0xD9: return rv_sized(in, 1, rv_text);
    case 0xDA: return rv_sized(in, 2, rv_text);
    case 0xDB: return rv_sized(in, 4, rv_text);
    case 0xDC: return rv_array(in, in.uint(2), budget);
    case 0xDD: return rv_array(in, in.uint(4), budget);
    case 0xDE: return rv_map(in, in.uint(2), budget);
    case 0xDF: return rv_map(in, in.uint(4), budget);
    default: return rv_fail(RequestValueError::Kind::ReservedMarker);  // 0xC1
  }
}

RvResult rv_read(RvReader& in, size_t budget) {
  auto marker = in.take(1);
  if (!marker) return rv_fail(RequestValueError::Kind::TooShort);
  const uint8_t m = (*marker)[0];
  if (m <= 0x7F) return RequestValue{uint64_t{m}};
  if (m >= 0xE0) return RequestValue{static_cast<int64_t>(static_cast<int8_t>(m))};
  if (m <= 0x8F) return rv_map(in, m & 0x0Fu, budget);
  if (m <= 0x9F) return rv_array(in, m & 0x0Fu, budget);
  if (m <= 0xBF) return rv_text(in, m & 0x1Fu);
  return rv_read_marker(in, m, budget);
}

}  // namespace

std::string RequestValueError::message() const {
  switch (kind) {
    case Kind::TooShort:
      return "data too short";
    case Kind::ReservedMarker:
      return "reserved marker";
    case Kind::NestingLimit:
      return "nesting limit";
  }
  return "data too short";
}

std::expected<RequestValue, RequestValueError> read_request_value(base::ByteSpan data) {
  RvReader in(data);
  return rv_read(in, kRequestValueNestingBudget);
}

}  // namespace rns::link_service
