/*
 * Turns MessagePack bytes into RpcValue trees and back. RpcReader pulls items from base's reader
 * and calls itself for the contents of arrays and maps, passing the depth down and stopping at the
 * first error. In the other direction rpc_write_value visits the tree and sends each value to a
 * RecordWriter, whose recorded failure becomes an RpcError only after the walk. The functions at
 * the end wrap both directions for callers that hold a byte buffer and a position.
 */
#include "rns-runtime/rpc/dialect.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "base/text/utf8.hpp"
#include "rns-runtime/rpc/dialect_ops.hpp"

namespace rns::runtime {

namespace {

// Up-front room for an array or map: a forged count must not reserve what the payload lacks.
constexpr size_t kRpcReserveCap = 1024;

RpcError rpc_read_error(std::string text) { return RpcError::deserialization(std::move(text)); }

RpcError rpc_truncated() { return rpc_read_error("truncated msgpack"); }

// Extensions and the never used code are refused by their code, before their length is read.
bool rpc_unsupported_code(uint8_t code) {
  // 0xC7 to 0xC9 are the extensions with a length field, 0xD4 to 0xD8 those of fixed size.
  return code == 0xC1 || (code >= 0xC7 && code <= 0xC9) || (code >= 0xD4 && code <= 0xD8);
}

// Works on a borrowed reader, so value, array and map all advance one shared position, and the
// reader must outlive this object.
class RpcReader {
 public:
  explicit RpcReader(base::MsgpackReader& in) : in_(in) {}

  std::expected<RpcValue, RpcError> value(size_t depth);

 private:
  std::expected<RpcValue, RpcError> array(uint64_t count, size_t depth);
  std::expected<RpcValue, RpcError> map(uint64_t count, size_t depth);

  base::MsgpackReader& in_;
};

std::expected<RpcValue, RpcError> RpcReader::array(uint64_t count, size_t depth) {
  RpcValue::Array items;
  // A header claiming 4294967295 items with nothing behind it reserves 1024 places, then fails on
  // the first item as truncated.
  items.reserve(std::min<uint64_t>(count, kRpcReserveCap));
  for (uint64_t i = 0; i < count; ++i) {
    auto item = value(depth + 1);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return RpcValue::array(std::move(items));
}

std::expected<RpcValue, RpcError> RpcReader::map(uint64_t count, size_t depth) {
  RpcValue::Map entries;
  entries.reserve(std::min<uint64_t>(count, kRpcReserveCap));
  for (uint64_t i = 0; i < count; ++i) {
    // A key is read as a full value, so it may be of any type until the checks below; an integer
    // key, for instance, ends the whole read with an error.
    auto key = value(depth + 1);
    if (!key) return std::unexpected(std::move(key.error()));
    RpcValue::Entry entry;
    if (auto* t = std::get_if<std::string>(&key->v)) {
      entry.key = std::move(*t);
    } else if (auto* b = std::get_if<base::ByteVec>(&key->v)) {
      // The bytes go into the same string field as text, so only key_kind keeps a Bytes key apart
      // from an equal Text key.
      entry.key_kind = RpcValue::KeyKind::Bytes;
      entry.key.assign(b->begin(), b->end());
    } else {
      return std::unexpected(rpc_read_error("dictionary key is not a string or bytes"));
    }
    auto item = value(depth + 1);
    if (!item) return std::unexpected(std::move(item.error()));
    entry.value = std::move(*item);
    entries.push_back(std::move(entry));
  }
  return RpcValue::map(std::move(entries));
}

std::expected<RpcValue, RpcError> RpcReader::value(size_t depth) {
  using Kind = base::MsgpackItem::Kind;
  // Checked before anything is read, which bounds the recursion. 129 arrays inside one another put
  // the innermost at depth 128 and pass; any value inside that one is at 129 and is refused.
  if (depth > kRpcMaxDepth) return std::unexpected(rpc_read_error("msgpack nesting too deep"));
  // A peek leaves the byte in place for next() and keeps the code for the error texts.
  auto code = in_.peek();
  if (!code) return std::unexpected(rpc_truncated());
  if (rpc_unsupported_code(*code)) {
    return std::unexpected(rpc_read_error(fmt::format("unsupported msgpack type code 0x{:02x}", *code)));
  }
  auto item = in_.next();
  if (!item) return std::unexpected(rpc_truncated());
  switch (item->kind) {
    case Kind::Nil:
      return RpcValue::nil();
    case Kind::Boolean:
      return RpcValue::boolean(item->boolean);
    case Kind::Unsigned:
      // The 128-bit integer takes both cases without loss: 18446744073709551615 would not fit an
      // int64.
      return RpcValue::integer(item->u64);
    case Kind::Negative:
      return RpcValue::integer(item->i64);
    case Kind::Float32:
    case Kind::Float64:
      return RpcValue::real(item->f64);
    case Kind::Binary:
      return RpcValue::bytes(base::ByteVec(item->body.begin(), item->body.end()));
    case Kind::Text: {
      std::string s(item->body.begin(), item->body.end());
      // Text that is not UTF-8 fails the read; it is not handed on as bytes.
      if (!base::is_valid_utf8(s)) return std::unexpected(rpc_read_error("unpacked string is invalid utf-8"));
      return RpcValue::text(std::move(s));
    }
    case Kind::Array:
      return array(item->count, depth);
    case Kind::Map:
      return map(item->count, depth);
    case Kind::Ext:
      break;  // refused by its code above
  }
  return std::unexpected(rpc_read_error(fmt::format("unsupported msgpack type code 0x{:02x}", *code)));
}

// The texts of the values MessagePack has no form for.
RpcError rpc_write_error(base::MsgpackWriteFailure failure) {
  switch (failure) {
    case base::MsgpackWriteFailure::UnsignedTooLarge:
      return RpcError::serialization("huge unsigned int");
    case base::MsgpackWriteFailure::SignedTooSmall:
      return RpcError::serialization("huge signed int");
    case base::MsgpackWriteFailure::BinTooLong:
      return RpcError::serialization("huge binary string");
    case base::MsgpackWriteFailure::TextTooLong:
      return RpcError::serialization("huge string");
    case base::MsgpackWriteFailure::ArrayTooLong:
      return RpcError::serialization("huge array");
    // Leaves the switch for the final return, so the function returns a text on every path.
    case base::MsgpackWriteFailure::MapTooLong:
      break;
  }
  return RpcError::serialization("huge map");
}

void rpc_write_value(const RpcValue& value, base::RecordWriter& out) {
  // One overload for each type the variant holds, matched exactly, so a bool goes out as a boolean
  // and not as an integer.
  struct Writer {
    base::RecordWriter& out;
    void operator()(std::monostate) const { out.nil(); }
    void operator()(bool b) const { out.boolean(b); }
    void operator()(RpcInt i) const { out.integer(i); }
    void operator()(double d) const { out.f64(d); }
    void operator()(const base::ByteVec& b) const { out.bin(b); }
    void operator()(const std::string& s) const { out.text(s); }
    void operator()(const RpcValue::Array& items) const {
      out.array(items.size());
      for (const auto& item : items) rpc_write_value(item, out);
    }
    void operator()(const RpcValue::Map& entries) const {
      out.map(entries.size());
      for (const auto& e : entries) {
        // Writing the key in the form it was read in lets a map with Bytes keys survive a round
        // trip.
        if (e.key_kind == RpcValue::KeyKind::Bytes) {
          out.bin(base::as_span(e.key));
        } else {
          out.text(e.key);
        }
        rpc_write_value(e.value, out);
      }
    }
  };
  // After a failure the remaining nested values return here at once, and the caller reports the
  // failure.
  if (out.failure()) return;
  std::visit(Writer{out}, value.v);
}

}  // namespace

// Null means either a missing key or a value that is no map. The pointer is into this value and
// lasts only while its map is unchanged.
const RpcValue* RpcValue::find(std::string_view key) const {
  const auto* entries = std::get_if<Map>(&v);
  if (entries == nullptr) return nullptr;
  for (const auto& e : *entries) {
    if (e.key_kind == KeyKind::Text && e.key == key) return &e.value;
  }
  return nullptr;
}

// The variant compares the held type first, so integer 1 and float 1.0 differ. Maps compare entry
// by entry, so the same entries in another order differ too.
bool operator==(const RpcValue& a, const RpcValue& b) { return a.v == b.v; }

bool operator==(const RpcValue::Entry& a, const RpcValue::Entry& b) {
  return a.key_kind == b.key_kind && a.key == b.key && a.value == b.value;
}

std::expected<RpcValue, RpcError> read_rpc_value(base::ByteSpan bytes, size_t& pos, size_t depth) {
  base::MsgpackReader in(bytes, pos);
  auto value = RpcReader(in).value(depth);
  // Set on failure as well, so after an error `pos` is where the reader stopped and not where the
  // value began.
  pos = in.position();
  return value;
}

// Moves `pos` only on success, so a caller can try another reading of the same bytes. The byte
// 0x93 gives 3 and moves `pos` by one; the count is not checked against the bytes that follow.
std::optional<uint64_t> read_rpc_array_header(base::ByteSpan bytes, size_t& pos) {
  base::MsgpackReader in(bytes, pos);
  auto head = in.next();
  if (!head || head->kind != base::MsgpackItem::Kind::Array) return std::nullopt;
  pos = in.position();
  return head->count;
}

std::expected<base::ByteVec, RpcError> finish_rpc_payload(base::RecordWriter&& out) {
  // Checked before the bytes are taken, so a partly written payload never leaves as a result.
  if (out.failure()) return std::unexpected(rpc_write_error(*out.failure()));
  return out.take();
}

std::expected<void, RpcError> write_rpc_value(const RpcValue& value, base::ByteVec& out) {
  const size_t start = out.size();
  base::RecordWriter writer(std::move(out));
  rpc_write_value(value, writer);
  // The buffer was moved into the writer and must come back before the failure is looked at, or
  // the caller would lose its earlier bytes. With 10 bytes in `out`, a failed write is cut back to
  // those 10.
  out = writer.take();
  if (!writer.failure()) return {};
  out.resize(start);
  return std::unexpected(rpc_write_error(*writer.failure()));
}

}  // namespace rns::runtime
