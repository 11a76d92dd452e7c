#include "lxmf-core/stored_message_head.hpp"

#include <bit>
#include <span>

#include "base/msgpack_record.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf {
namespace {

constexpr size_t kStoredHeadSize = 96;  // destination, source, signature
constexpr size_t kStoredHeadMaxDepth = 1023;  // a payload nested 1024 levels deep is refused

bool stored_head_is_number(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER:
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return true;
    default:
      return false;
  }
}

// msgpack-cxx packs a whole-numbered float as an integer; a re-encoding keeps each float's width.
void stored_head_pack(msgpack::packer<msgpack::sbuffer>& packer, msgpack::sbuffer& buffer, const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::ARRAY:
      packer.pack_array(o.via.array.size);
      for (const auto& item : std::span(o.via.array.ptr, o.via.array.size)) stored_head_pack(packer, buffer, item);
      return;
    case msgpack::type::MAP:
      packer.pack_map(o.via.map.size);
      for (const auto& kv : std::span(o.via.map.ptr, o.via.map.size)) {
        stored_head_pack(packer, buffer, kv.key);
        stored_head_pack(packer, buffer, kv.val);
      }
      return;
    case msgpack::type::FLOAT64:
      base::pack_float64(buffer, o.via.f64);
      return;
    case msgpack::type::FLOAT32: {
      const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(o.via.f64));
      const char encoded[5] = {static_cast<char>(0xca), static_cast<char>(bits >> 24), static_cast<char>(bits >> 16),
                               static_cast<char>(bits >> 8), static_cast<char>(bits)};
      buffer.write(encoded, sizeof(encoded));
      return;
    }
    default:
      packer.pack(o);
  }
}

// The id hashes a stamped payload without its stamp, in a fresh encoding of the first four elements.
base::Hash32 stored_head_message_id(base::ByteSpan packed, const msgpack::object_array& payload) {
  const base::ByteSpan hashes = packed.first(32);
  const base::ByteSpan raw_payload = packed.subspan(kStoredHeadSize);
  if (payload.size < 5) return rns::crypto::full_hash_parts({hashes, raw_payload});
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_array(4);
  for (uint32_t i = 0; i < 4; ++i) stored_head_pack(packer, buffer, payload.ptr[i]);
  const base::ByteSpan stripped(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
  return rns::crypto::full_hash_parts({hashes, stripped});
}

}  // namespace

std::optional<PackedMessageHead> read_packed_message_head(base::ByteSpan packed) {
  if (packed.size() <= kStoredHeadSize) return std::nullopt;
  auto decoded = base::DecodedValue::parse(packed.subspan(kStoredHeadSize), kStoredHeadMaxDepth);
  if (!decoded) return std::nullopt;
  const msgpack::object& root = decoded->root();
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 4) return std::nullopt;
  if (!stored_head_is_number(root.via.array.ptr[0])) return std::nullopt;
  PackedMessageHead head;
  std::copy_n(packed.begin(), head.destination_hash.size(), head.destination_hash.begin());
  head.message_id = stored_head_message_id(packed, root.via.array);
  return head;
}

}  // namespace lxmf
