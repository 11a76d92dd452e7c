#pragma once
// Reads the extension fields of a packed LXMF message with msgpack-cxx's own object tree, not
// with the encoder the commands use, and writes each value as a short text that keeps types and
// order: bin:<hex>, str:<text>, int:<n>, {key=value,...}, [a,b], and for a bin that holds one
// MessagePack value, bin{...} of that value. A value not in the shortest form reads "noncanonical".

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/bytes.hpp"

namespace corvanta::commands::testing {

inline constexpr uint64_t kTicketField = 0x0C;
inline constexpr uint64_t kChatRecordField = 0xFC;

inline std::string describe_msgpack(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::BIN:
      return "bin:" + base::to_hex(base::ByteSpan(reinterpret_cast<const uint8_t*>(o.via.bin.ptr), o.via.bin.size));
    case msgpack::type::STR:
      return "str:" + std::string(o.via.str.ptr, o.via.str.size);
    case msgpack::type::POSITIVE_INTEGER:
      return "int:" + std::to_string(o.via.u64);
    case msgpack::type::MAP: {
      std::string out = "{";
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        if (i) out += ",";
        out += describe_msgpack(o.via.map.ptr[i].key) + "=" + describe_msgpack(o.via.map.ptr[i].val);
      }
      return out + "}";
    }
    case msgpack::type::ARRAY: {
      std::string out = "[";
      for (uint32_t i = 0; i < o.via.array.size; ++i) out += (i ? "," : "") + describe_msgpack(o.via.array.ptr[i]);
      return out + "]";
    }
    default:
      return "other";
  }
}

// One whole MessagePack value in `data`, described; "undecodable" otherwise.
inline std::string describe_value_bytes(const char* data, size_t size) {
  try {
    size_t offset = 0;
    msgpack::object_handle handle = msgpack::unpack(data, size, offset);
    if (offset != size) return "trailing";
    msgpack::sbuffer again;
    msgpack::pack(again, handle.get());
    if (again.size() != size || std::string(again.data(), again.size()) != std::string(data, size)) {
      return "noncanonical";
    }
    return describe_msgpack(handle.get());
  } catch (const std::exception&) {
    return "undecodable";
  }
}

// The fields map of a packed message (destination, source, signature, then the payload array),
// by field id, the ticket left out; the chat record (0xFC) is shown as the value its bin holds.
inline std::map<int, std::string> describe_packed_fields(const base::ByteVec& packed) {
  std::map<int, std::string> out;
  constexpr size_t kHead = 96;
  if (packed.size() <= kHead) return out;
  msgpack::object_handle handle =
      msgpack::unpack(reinterpret_cast<const char*>(packed.data() + kHead), packed.size() - kHead);
  const msgpack::object& payload = handle.get();
  if (payload.type != msgpack::type::ARRAY || payload.via.array.size < 4) return out;
  const msgpack::object& fields = payload.via.array.ptr[3];
  if (fields.type != msgpack::type::MAP) return out;
  for (uint32_t i = 0; i < fields.via.map.size; ++i) {
    const auto& kv = fields.via.map.ptr[i];
    if (kv.key.via.u64 == kTicketField) continue;
    std::string text = describe_msgpack(kv.val);
    if (kv.key.via.u64 == kChatRecordField && kv.val.type == msgpack::type::BIN) {
      text = "bin" + describe_value_bytes(kv.val.via.bin.ptr, kv.val.via.bin.size);
    }
    out[static_cast<int>(kv.key.via.u64)] = text;
  }
  return out;
}

}  // namespace corvanta::commands::testing
