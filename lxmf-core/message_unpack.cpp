// Reading a received message: every kind of value a peer may put in the payload ends in a
// field of the record or in an error, never in a fault.

#include <cstring>

#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "base/text/utf8.hpp"
#include "lxmf-core/message.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-transport/discovery/format.hpp"

namespace lxmf {
namespace {

// The decoder widens a float32 into via.f64, so both float types are read from there. Integers are
// accepted too, and above 2^53 they are rounded to the nearest double.
std::optional<double> message_unpack_timestamp(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return value.via.f64;
    case msgpack::type::POSITIVE_INTEGER:
      return static_cast<double>(value.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return static_cast<double>(value.via.i64);
    default:
      return std::nullopt;
  }
}

// A bin with invalid UTF-8 is repaired with replacement characters, while an invalid str or any
// other type gives an empty string. The caller gets no error in either case.
std::string message_unpack_text(const msgpack::object& value) {
  if (value.type == msgpack::type::BIN) {
    return rns::transport::discovery::utf8_lossy(base::string_or_binary_bytes(value));
  }
  if (value.type == msgpack::type::STR) {
    std::string_view text(value.via.str.ptr, value.via.str.size);
    if (base::is_valid_utf8(text)) return std::string(text);
  }
  return {};
}

// The cast keeps the low eight bits, so 261 becomes 5 and -1 becomes 255. Different wire keys can
// therefore land on the same field, where the later entry wins.
uint8_t message_unpack_field_key(const msgpack::object& key) {
  if (key.type == msgpack::type::POSITIVE_INTEGER) return static_cast<uint8_t>(key.via.u64);
  if (key.type == msgpack::type::NEGATIVE_INTEGER) return static_cast<uint8_t>(key.via.i64);
  return 0;
}

void message_unpack_fields(const msgpack::object& value, LxmfMessage& message) {
  if (value.type != msgpack::type::MAP) return;
  for (uint32_t i = 0; i < value.via.map.size; ++i) {
    const msgpack::object_kv& entry = value.via.map.ptr[i];
    const uint8_t key = message_unpack_field_key(entry.key);
    if (entry.val.type == msgpack::type::BIN) {
      const ByteSpan bytes = base::string_or_binary_bytes(entry.val);
      message.fields.insert_or_assign(key, ByteVec(bytes.begin(), bytes.end()));
      // An earlier entry with the same key may have marked it as MessagePack, and the mark has to
      // go along with the old value.
      message.msgpack_field_keys.erase(key);
    } else {
      // Storing encoded bytes makes the record independent of the decoded tree, which ends with
      // unpack_lxmf_message.
      message.fields.insert_or_assign(key, base::RecordWriter().object(entry.val).take());
      message.msgpack_field_keys.insert(key);
    }
  }
}

// A bin or an array of exactly 16 or 32 elements; anything else is no stamp.
std::optional<ByteVec> message_unpack_stamp(const msgpack::object& value) {
  if (value.type == msgpack::type::BIN) {
    const ByteSpan bytes = base::string_or_binary_bytes(value);
    if (bytes.size() == 16 || bytes.size() == 32) return ByteVec(bytes.begin(), bytes.end());
    return std::nullopt;
  }
  if (value.type != msgpack::type::ARRAY || (value.via.array.size != 16 && value.via.array.size != 32)) {
    return std::nullopt;
  }
  ByteVec stamp;
  stamp.reserve(value.via.array.size);
  for (uint32_t i = 0; i < value.via.array.size; ++i) {
    const msgpack::object& item = value.via.array.ptr[i];
    // An element that is not a non-negative integer counts as 0 and larger integers keep their low
    // byte, so 300 gives 44. The stamp always has as many bytes as the array has elements.
    stamp.push_back(item.type == msgpack::type::POSITIVE_INTEGER ? static_cast<uint8_t>(item.via.u64) : 0);
  }
  return stamp;
}

}  // namespace

std::expected<LxmfMessage, LxmfError> unpack_lxmf_message(ByteSpan bytes) {
  // A head with nothing after it is refused as well, so the payload has at least one byte and the
  // fixed-offset copies below stay inside the input.
  if (bytes.size() <= kPackedHeadLength) return std::unexpected(LxmfError::too_short(bytes.size()));
  const ByteSpan payload = bytes.subspan(kPackedHeadLength);
  // Depth and item count are limited during decoding, which also bounds the recursion when fields
  // are encoded again.
  auto decoded = base::DecodedValue::parse(payload, kLxmfMaxDepth, kLxmfMaxItems);
  if (!decoded) return std::unexpected(LxmfError::unpack_failed("msgpack decode: " + decoded.error().text));
  // root and items refer into `decoded`, which must stay alive until the last element has been
  // read.
  const msgpack::object& root = decoded->root();
  if (root.type != msgpack::type::ARRAY) return std::unexpected(LxmfError::unpack_failed("payload is not an array"));
  const msgpack::object_array& items = root.via.array;
  if (items.size < 4) {
    return std::unexpected(LxmfError::unpack_failed("payload array too short: " + std::to_string(items.size)));
  }
  auto timestamp = message_unpack_timestamp(items.ptr[0]);
  if (!timestamp) return std::unexpected(LxmfError::unpack_failed("timestamp is not float"));

  // From here on no error is returned: unusable text, fields or stamps leave their members empty.
  LxmfMessage message;
  std::memcpy(message.destination_hash.data(), bytes.data(), 16);
  std::memcpy(message.source_hash.data(), bytes.data() + 16, 16);
  message.signature.emplace();
  std::memcpy(message.signature->data(), bytes.data() + 32, 64);
  message.timestamp = *timestamp;
  message.title = message_unpack_text(items.ptr[1]);
  message.content = message_unpack_text(items.ptr[2]);
  message_unpack_fields(items.ptr[3], message);
  Hash32 id;
  // The element count decides this, not whether the stamp was accepted. A five-element payload
  // with a bin of 20 bytes gets no stamp, yet its id is still taken without that element.
  if (items.size >= 5) {
    message.stamp = message_unpack_stamp(items.ptr[4]);
    // The id of a stamped payload is taken over its canonical stampless re-encoding.
    base::RecordWriter stampless;
    stampless.array(4);
    for (const auto& item : std::span(items.ptr, 4)) stampless.object(item);
    id = rns::crypto::full_hash_parts({message.destination_hash, message.source_hash, stampless.data()});
  } else {
    // Without a fifth element the bytes are hashed exactly as received, so a sender's longer
    // integer or length forms count towards the id.
    id = rns::crypto::full_hash_parts({message.destination_hash, message.source_hash, payload});
  }
  message.hash = id;
  message.message_id = id;
  // `bytes` is a view of the caller's memory, so the record takes its own copy.
  message.received_payload = ByteVec(payload.begin(), payload.end());
  message.incoming = true;
  message.method = DeliveryMethod::Direct;
  return message;
}

}  // namespace lxmf
