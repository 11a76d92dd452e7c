/*
 * Decodes one MessagePack value into a RequestValue tree by mutual recursion: rv_read turns the
 * reader's next item into a value, and for an array or map it calls rv_items, which calls rv_read
 * for each child. One reader is passed down by reference, so its position moves through the
 * children in wire order. The nesting budget is passed by value and drops by one per level. The
 * first error at any depth ends the whole read, and no partial tree is returned.
 */
#include "rns-link-service/remote_management/value.hpp"

#include <string_view>
#include <utility>

#include "base/msgpack/reader.hpp"
#include "base/text/utf8.hpp"

namespace rns::link_service {

namespace {

using RvResult = std::expected<RequestValue, RequestValueError>;

RvResult rv_fail(RequestValueError::Kind kind) { return std::unexpected(RequestValueError{kind}); }

RvResult rv_read(base::MsgpackReader& in, size_t budget);

// `items` values (a map has twice its count); every value takes at least one byte, so a
// count beyond the remaining bytes is refused before anything is reserved.
std::expected<std::vector<RequestValue>, RequestValueError> rv_items(base::MsgpackReader& in, uint64_t items,
                                                                     size_t budget) {
  // Children get one less than their container, so a container needs at least 2. From 1024 at the
  // top, the 1023rd nested array sees 2 and passes; a 1024th sees 1 and is refused, even when
  // empty.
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

RvResult rv_read(base::MsgpackReader& in, size_t budget) {
  using Kind = base::MsgpackItem::Kind;
  auto item = in.next();
  if (!item) {
    return rv_fail(item.error() == base::MsgpackReadFailure::ReservedMarker ? RequestValueError::Kind::ReservedMarker
                                                                            : RequestValueError::Kind::TooShort);
  }
  const base::ByteSpan body = item->body;
  switch (item->kind) {
    case Kind::Nil:
      return RequestValue{RequestValue::Nil{}};
    case Kind::Boolean:
      return RequestValue{item->boolean};
    case Kind::Unsigned:
      return RequestValue{item->u64};
    case Kind::Negative:
      return RequestValue{item->i64};
    case Kind::Float32:
      return RequestValue{item->f32};
    case Kind::Float64:
      return RequestValue{item->f64};
    case Kind::Text: {
      std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      if (!base::is_valid_utf8(text)) return RequestValue{base::ByteVec(body.begin(), body.end())};
      return RequestValue{std::string(text)};
    }
    case Kind::Binary:
      return RequestValue{base::ByteVec(body.begin(), body.end())};
    case Kind::Ext:
      return RequestValue{RequestExt{item->ext_type, base::ByteVec(body.begin(), body.end())}};
    case Kind::Array: {
      auto items = rv_items(in, item->count, budget);
      if (!items) return std::unexpected(items.error());
      return RequestValue{std::move(*items)};
    }
    case Kind::Map: {
      // A map of 2 pairs is read as 4 values. The flat list keeps duplicate keys and their order.
      auto items = rv_items(in, item->count * 2, budget);
      if (!items) return std::unexpected(items.error());
      return RequestValue{RequestMap{std::move(*items)}};
    }
  }
  // Reached only by an item kind that the switch doesn't list.
  return rv_fail(RequestValueError::Kind::ReservedMarker);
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

// Text and bytes are copied out of `data`, so the result stays valid after the buffer is gone.
std::expected<RequestValue, RequestValueError> read_request_value(base::ByteSpan data) {
  base::MsgpackReader in(data);
  return rv_read(in, kRequestValueNestingBudget);
}

}  // namespace rns::link_service
