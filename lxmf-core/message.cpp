/*
 * Creates outbound messages, encodes and signs them, and computes the id of a received payload. A
 * message is created, given its fields, signed and then packed. Signing and packing both encode
 * through pack_lxmf_payload, so the record must not change in between or the signature no longer
 * fits the bytes sent. The stamp is added only when packing, and compute_message_hash removes it
 * again, so that a stamp does not alter the id.
 */
#include "lxmf-core/message.hpp"

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"
#include "rns-crypto/crypto.hpp"

namespace lxmf {

std::string_view delivery_method_name(DeliveryMethod method) {
  switch (method) {
    case DeliveryMethod::Opportunistic:
      return "Opportunistic";
    case DeliveryMethod::Direct:
      return "Direct";
    case DeliveryMethod::Propagated:
      return "Propagated";
    case DeliveryMethod::Paper:
      return "Paper";
  }
  // Reached only by a number cast to the enum without an enumerator, such as 4.
  return "Unknown";
}

LxmfError LxmfError::too_short(size_t length) { return LxmfError{Kind::TooShort, length, {}}; }
LxmfError LxmfError::pack_failed(std::string text) { return LxmfError{Kind::PackFailed, 0, std::move(text)}; }
LxmfError LxmfError::unpack_failed(std::string text) { return LxmfError{Kind::UnpackFailed, 0, std::move(text)}; }
LxmfError LxmfError::not_signed() { return LxmfError{Kind::NotSigned, 0, {}}; }
LxmfError LxmfError::invalid_uri(std::string text) { return LxmfError{Kind::InvalidUri, 0, std::move(text)}; }

std::string LxmfError::message() const {
  switch (kind) {
    case Kind::TooShort:
      return fmt::format("message too short: {} bytes", length);
    case Kind::PackFailed:
      return "pack failed: " + text;
    case Kind::UnpackFailed:
      return "unpack failed: " + text;
    case Kind::NotSigned:
      return "message not signed";
    case Kind::InvalidUri:
      return "invalid URI: " + text;
  }
  return text;
}

LxmfMessage new_lxmf_message(const Hash16& destination_hash, const Hash16& source_hash, std::string title,
                             std::string content, DeliveryMethod method) {
  LxmfMessage message;
  message.destination_hash = destination_hash;
  message.source_hash = source_hash;
  message.title = std::move(title);
  message.content = std::move(content);
  message.method = method;
  message.timestamp = base::now_timestamp();
  return message;
}

void set_message_field(LxmfMessage& message, uint8_t key, ByteSpan bytes) {
  message.fields.insert_or_assign(key, ByteVec(bytes.begin(), bytes.end()));
  // Without this, a key that held a MessagePack value before would still be marked as one, and
  // packing would try to decode these plain bytes.
  message.msgpack_field_keys.erase(key);
}

std::expected<void, LxmfError> set_msgpack_field(LxmfMessage& message, uint8_t key, ByteSpan bytes) {
  auto length = base::msgpack_value_length(bytes, kLxmfMaxDepth);
  if (!length) return std::unexpected(LxmfError::pack_failed("invalid msgpack field: " + length.error().text));
  // The value is later written in place inside the map, where a second value would be taken for
  // the next key. The bytes 01 02 measure 1 of 2 and are refused. The message is touched only
  // after both checks.
  if (*length != bytes.size()) {
    return std::unexpected(LxmfError::pack_failed("invalid msgpack field: trailing bytes"));
  }
  message.fields.insert_or_assign(key, ByteVec(bytes.begin(), bytes.end()));
  message.msgpack_field_keys.insert(key);
  return {};
}

namespace {

ByteSpan message_text_bytes(const std::string& text) { return base::as_span(text); }

// Writes one field value: a plain field as bin, a MessagePack field as its value in place.
std::expected<void, LxmfError> message_write_field(base::RecordWriter& out, const LxmfMessage& message, uint8_t key,
                                                   const ByteVec& value) {
  if (!message.msgpack_field_keys.contains(key)) {
    out.bin(value);
    return {};
  }
  // Decoded again although set_msgpack_field has checked it, because the fields and their marks
  // are public members that can be filled without it.
  auto decoded = base::DecodedValue::parse(value, kLxmfMaxDepth);
  if (!decoded) return std::unexpected(LxmfError::pack_failed(decoded.error().text));
  if (base::msgpack_object_has_ext(decoded->root())) {
    return std::unexpected(LxmfError::pack_failed("msgpack ext fields are unsupported"));
  }
  out.object(decoded->root());
  return {};
}

// The kept payload, its four elements followed by `stamp` when given.
std::expected<ByteVec, LxmfError> pack_signed_payload(const ByteVec& payload, const std::optional<ByteVec>& stamp) {
  // Without a stamp the kept bytes go out untouched, exactly as they were signed.
  if (!stamp) return payload;
  // Only the one-byte head can be replaced by dropping the first byte. An array of four written
  // with a 16-bit or 32-bit count would leave its count bytes behind among the elements.
  if (payload.empty() || payload[0] != kStamplessPayloadHead) {
    return std::unexpected(LxmfError::pack_failed("kept payload is not an array of four"));
  }
  base::RecordWriter out;
  out.reserve(payload.size() + stamp->size() + 2);
  out.array(5);
  // The head 0x94 becomes 0x95, the four elements follow byte for byte, and the stamp comes last.
  out.raw(ByteSpan(payload).subspan(1));
  out.bin(*stamp);
  return out.take();
}

}  // namespace

std::expected<ByteVec, LxmfError> pack_lxmf_payload(const LxmfMessage& message, const std::optional<ByteVec>& stamp) {
  // A kept payload takes precedence over the record, so edits to title, content or fields do not
  // reach the packed bytes while it is set.
  if (message.signed_payload) return pack_signed_payload(*message.signed_payload, stamp);
  base::RecordWriter out;
  size_t field_bytes = 0;
  // Seven bytes cover the worst case for a field: two for a key above 127 and five for a bin head
  // with a 32-bit length.
  for (const auto& [key, value] : message.fields) field_bytes += value.size() + 7;
  out.reserve(32 + message.title.size() + message.content.size() + field_bytes + (stamp ? stamp->size() + 2 : 0));
  out.array(stamp ? 5 : 4);
  out.f64(message.timestamp);
  out.bin(message_text_bytes(message.title));
  out.bin(message_text_bytes(message.content));
  out.map(message.fields.size());
  // The map is ordered by key, so the same record gives the same bytes each time, which signing
  // and later packing depend on.
  for (const auto& [key, value] : message.fields) {
    out.u64(key);
    if (auto written = message_write_field(out, message, key, value); !written) {
      return std::unexpected(written.error());
    }
  }
  if (stamp) out.bin(*stamp);
  return out.take();
}

std::expected<void, LxmfError> sign_lxmf_message(LxmfMessage& message, const rns::identity::SigningKey& key) {
  // Packed without the stamp, even if the message already has one. A failure here returns before
  // the message is changed.
  auto payload = pack_lxmf_payload(message);
  if (!payload) return std::unexpected(payload.error());
  ByteVec data;
  data.reserve(32 + payload->size() + 32);
  base::append(data, message.destination_hash);
  base::append(data, message.source_hash);
  base::append(data, *payload);
  // The id has to be taken before it is appended, as it covers only the hashes and the payload,
  // while the signature covers the id too.
  const Hash32 id = rns::crypto::full_hash(data);
  base::append(data, id);
  message.signature = key.sign(data);
  message.hash = id;
  message.message_id = id;
  message.state = kMessageStateOutbound;
  return {};
}

std::expected<ByteVec, LxmfError> pack_lxmf_message(const LxmfMessage& message) {
  if (!message.signature) return std::unexpected(LxmfError::not_signed());
  // The payload is encoded afresh here, now with the stamp, so a stamp set after signing is
  // included and the signature stays as it was.
  auto payload = pack_lxmf_payload(message, message.stamp);
  if (!payload) return std::unexpected(payload.error());
  ByteVec out;
  out.reserve(kPackedHeadLength + payload->size());
  base::append(out, message.destination_hash);
  base::append(out, message.source_hash);
  base::append(out, *message.signature);
  base::append(out, *payload);
  return out;
}

std::optional<ByteVec> strip_stamp_from_payload(ByteSpan payload) {
  // The item limit applies because this payload comes from outside: a few bytes can claim a huge
  // number of elements.
  auto decoded = base::DecodedValue::parse(payload, kLxmfMaxDepth, kLxmfMaxItems);
  if (!decoded) return std::nullopt;
  const msgpack::object& root = decoded->root();
  // An array of four has no stamp and gives nothing, as does anything that cannot be decoded. The
  // test also guarantees the four elements read below; the fifth and later ones are dropped.
  if (root.type != msgpack::type::ARRAY || root.via.array.size < 5) return std::nullopt;
  base::RecordWriter stampless;
  stampless.array(4);
  for (const auto& item : std::span(root.via.array.ptr, 4)) stampless.object(item);
  return stampless.take();
}

Hash32 compute_message_hash(const Hash16& destination_hash, const Hash16& source_hash, ByteSpan payload) {
  if (auto stripped = strip_stamp_from_payload(payload)) {
    return rns::crypto::full_hash_parts({destination_hash, source_hash, *stripped});
  }
  // A payload without a stamp is hashed exactly as received, so a sender's different but valid
  // encoding does not change the id. One that cannot be decoded also ends up here and still gets
  // an id.
  return rns::crypto::full_hash_parts({destination_hash, source_hash, payload});
}

}  // namespace lxmf
