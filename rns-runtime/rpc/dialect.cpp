#include "rns-runtime/rpc/dialect.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "rns-runtime/rpc/dialect_ops.hpp"
#include "rns-runtime/rpc/packer.hpp"

namespace rns::runtime {

namespace {

// Up-front room for an array or map: a forged count must not reserve what the payload lacks.
constexpr size_t kRpcReserveCap = 1024;

RpcError rpc_read_error(std::string text) { return RpcError::deserialization(std::move(text)); }

class RpcReader {
 public:
  RpcReader(base::ByteSpan in, size_t& pos) : in_(in), pos_(pos) {}

  std::expected<RpcValue, RpcError> value(size_t depth);

 private:
  std::expected<base::ByteSpan, RpcError> take(size_t n);
  std::expected<uint64_t, RpcError> be(size_t n);
  std::expected<RpcValue, RpcError> bytes(size_t length_bytes);
  std::expected<RpcValue, RpcError> text(size_t length);
  std::expected<RpcValue, RpcError> array(uint64_t count, size_t depth);
  std::expected<RpcValue, RpcError> map(uint64_t count, size_t depth);
  std::expected<RpcValue, RpcError> typed(uint8_t code, size_t depth);

  base::ByteSpan in_;
  size_t& pos_;
};

std::expected<base::ByteSpan, RpcError> RpcReader::take(size_t n) {
  if (pos_ > in_.size()) return std::unexpected(rpc_read_error("truncated msgpack"));
  if (n > std::numeric_limits<size_t>::max() - pos_) return std::unexpected(rpc_read_error("msgpack length overflow"));
  if (pos_ + n > in_.size()) return std::unexpected(rpc_read_error("truncated msgpack"));
  base::ByteSpan out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::expected<uint64_t, RpcError> RpcReader::be(size_t n) {
  auto raw = take(n);
  if (!raw) return std::unexpected(raw.error());
  uint64_t value = 0;
  for (uint8_t b : *raw) value = (value << 8) | b;
  return value;
}

std::expected<RpcValue, RpcError> RpcReader::bytes(size_t length_bytes) {
  auto length = be(length_bytes);
  if (!length) return std::unexpected(length.error());
  auto raw = take(*length);
  if (!raw) return std::unexpected(raw.error());
  return RpcValue::bytes(base::ByteVec(raw->begin(), raw->end()));
}

std::expected<RpcValue, RpcError> RpcReader::text(size_t length) {
  auto raw = take(length);
  if (!raw) return std::unexpected(raw.error());
  std::string s(raw->begin(), raw->end());
  if (!base::is_valid_utf8(s)) return std::unexpected(rpc_read_error("unpacked string is invalid utf-8"));
  return RpcValue::text(std::move(s));
}

std::expected<RpcValue, RpcError> RpcReader::array(uint64_t count, size_t depth) {
  RpcValue::Array items;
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
    auto key = value(depth + 1);
    if (!key) return std::unexpected(std::move(key.error()));
    RpcValue::Entry entry;
    if (auto* t = std::get_if<std::string>(&key->v)) {
      entry.key = std::move(*t);
    } else if (auto* b = std::get_if<base::ByteVec>(&key->v)) {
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
  if (depth > kRpcMaxDepth) return std::unexpected(rpc_read_error("msgpack nesting too deep"));
  auto first = take(1);
  if (!first) return std::unexpected(first.error());
  const uint8_t code = (*first)[0];
  if (code <= 0x7F) return RpcValue::integer(code);
  if (code >= 0xE0) return RpcValue::integer(static_cast<int8_t>(code));
  if ((code & 0xF0) == 0x80) return map(code & 0x0F, depth);
  if ((code & 0xF0) == 0x90) return array(code & 0x0F, depth);
  if ((code & 0xE0) == 0xA0) return text(code & 0x1F);
  return typed(code, depth);
}

// The codes 0xC0 to 0xDF: a type byte followed by a length or a number.
std::expected<RpcValue, RpcError> RpcReader::typed(uint8_t code, size_t depth) {
  auto then = [&](size_t n, auto make) -> std::expected<RpcValue, RpcError> {
    auto raw = be(n);
    if (!raw) return std::unexpected(raw.error());
    return make(*raw);
  };
  auto text_of = [&](uint64_t n) { return text(n); };
  auto array_of = [&](uint64_t n) { return array(n, depth); };
  auto map_of = [&](uint64_t n) { return map(n, depth); };
  auto unsigned_of = [](uint64_t v) { return RpcValue::integer(v); };
  switch (code) {
    case 0xC0: return RpcValue::nil();
    case 0xC2: return RpcValue::boolean(false);
    case 0xC3: return RpcValue::boolean(true);
    case 0xC4: return bytes(1);
    case 0xC5: return bytes(2);
    case 0xC6: return bytes(4);
    case 0xCA: return then(4, [](uint64_t v) {
        return RpcValue::real(std::bit_cast<float>(static_cast<uint32_t>(v)));
      });
    case 0xCB: return then(8, [](uint64_t v) { return RpcValue::real(std::bit_cast<double>(v)); });
    case 0xCC: return then(1, unsigned_of);
    case 0xCD: return then(2, unsigned_of);
    case 0xCE: return then(4, unsigned_of);
    case 0xCF: return then(8, unsigned_of);
    case 0xD0: return then(1, [](uint64_t v) { return RpcValue::integer(static_cast<int8_t>(v)); });
    case 0xD1: return then(2, [](uint64_t v) { return RpcValue::integer(static_cast<int16_t>(v)); });
    case 0xD2: return then(4, [](uint64_t v) { return RpcValue::integer(static_cast<int32_t>(v)); });
    case 0xD3: return then(8, [](uint64_t v) { return RpcValue::integer(static_cast<int64_t>(v)); });
    case 0xD9: return then(1, text_of);
    case 0xDA: return then(2, text_of);
    case 0xDB: return then(4, text_of);
    case 0xDC: return then(2, array_of);
    case 0xDD: return then(4, array_of);
    case 0xDE: return then(2, map_of);
    case 0xDF: return then(4, map_of);
    default:
      return std::unexpected(rpc_read_error(fmt::format("unsupported msgpack type code 0x{:02x}", code)));
  }
}

void rpc_write_value(const RpcValue& value, RpcPacker& out) {
  struct Writer {
    RpcPacker& out;
    void operator()(std::monostate) const { out.nil(); }
    void operator()(bool b) const { out.boolean(b); }
    void operator()(RpcInt i) const { out.integer(i); }
    void operator()(double d) const { out.real(d); }
    void operator()(const base::ByteVec& b) const { out.bytes(b); }
    void operator()(const std::string& s) const { out.text(s); }
    void operator()(const RpcValue::Array& items) const {
      out.array(items.size());
      for (const auto& item : items) rpc_write_value(item, out);
    }
    void operator()(const RpcValue::Map& entries) const {
      out.map(entries.size());
      for (const auto& e : entries) {
        if (e.key_kind == RpcValue::KeyKind::Bytes) {
          out.bytes(base::as_span(e.key));
        } else {
          out.text(e.key);
        }
        rpc_write_value(e.value, out);
      }
    }
  };
  if (out.error()) return;
  std::visit(Writer{out}, value.v);
}

}  // namespace

const RpcValue* RpcValue::find(std::string_view key) const {
  const auto* entries = std::get_if<Map>(&v);
  if (entries == nullptr) return nullptr;
  for (const auto& e : *entries) {
    if (e.key_kind == KeyKind::Text && e.key == key) return &e.value;
  }
  return nullptr;
}

bool operator==(const RpcValue& a, const RpcValue& b) { return a.v == b.v; }

bool operator==(const RpcValue::Entry& a, const RpcValue::Entry& b) {
  return a.key_kind == b.key_kind && a.key == b.key && a.value == b.value;
}

std::expected<RpcValue, RpcError> read_rpc_value(base::ByteSpan bytes, size_t& pos, size_t depth) {
  return RpcReader(bytes, pos).value(depth);
}

std::optional<uint64_t> read_rpc_array_header(base::ByteSpan bytes, size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const uint8_t code = bytes[pos];
  if ((code & 0xF0) == 0x90) {
    ++pos;
    return code & 0x0F;
  }
  const size_t length = code == 0xDC ? 2 : code == 0xDD ? 4 : 0;
  if (length == 0 || bytes.size() - pos <= length) return std::nullopt;
  uint64_t count = 0;
  for (size_t i = 1; i <= length; ++i) count = (count << 8) | bytes[pos + i];
  pos += 1 + length;
  return count;
}

std::expected<void, RpcError> write_rpc_value(const RpcValue& value, base::ByteVec& out) {
  const size_t start = out.size();
  RpcPacker packer;
  packer.out() = std::move(out);
  rpc_write_value(value, packer);
  out = std::move(packer.out());
  if (!packer.error()) return {};
  out.resize(start);
  return std::unexpected(*packer.error());
}

}  // namespace rns::runtime
