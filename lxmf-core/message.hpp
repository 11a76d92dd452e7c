#pragma once
// The LXMF message: its record, its packed wire form, its id and its signature.
//
// Packed: destination hash (16) | source hash (16) | signature (64) | payload
// Payload: [timestamp f64, title bin, content bin, {field key: value}, (stamp bin)]
// Id:        SHA-256(destination | source | payload without stamp)
// Signature: Ed25519 over destination | source | payload without stamp | id
// A stamp stays out of the id and the signed data, so it can be added after signing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/bytes.hpp"
#include "rns-identity/identity.hpp"

namespace lxmf {

// Every LXMF reader refuses a value nested 1024 containers deep.
inline constexpr size_t kLxmfMaxDepth = 1023;
// Items a received payload may hold (the payload itself, every element, every map key and
// value). A message carries its bulk in a few strings and binaries; each item costs the decoder
// an object of 24 bytes, so this bounds what decoding any message costs at about 1.5 MB.
inline constexpr uint64_t kLxmfMaxItems = 65'536;

using base::ByteSpan;
using base::ByteVec;
using base::Hash16;
using base::Hash32;

enum class DeliveryMethod : uint8_t {
  Opportunistic = 1,
  Direct = 2,
  Propagated = 3,
  Paper = 5,
};

// The variant name ("Direct", ...).
std::string_view delivery_method_name(DeliveryMethod method);

struct LxmfError {
  enum class Kind { TooShort, PackFailed, UnpackFailed, NotSigned, InvalidUri };
  Kind kind = Kind::PackFailed;
  size_t length = 0;  // TooShort
  std::string text;   // PackFailed, UnpackFailed, InvalidUri

  static LxmfError too_short(size_t length);
  static LxmfError pack_failed(std::string text);
  static LxmfError unpack_failed(std::string text);
  static LxmfError not_signed();
  static LxmfError invalid_uri(std::string text);
  // The display text.
  std::string message() const;
  friend bool operator==(const LxmfError&, const LxmfError&) = default;
};

// Delivery states the router uses; later ones live in the messenger's database.
inline constexpr uint8_t kMessageStateCreated = 0;
inline constexpr uint8_t kMessageStateOutbound = 1;
inline constexpr uint8_t kMessageStateSending = 2;
inline constexpr uint8_t kMessageStateRejected = 0xFD;
inline constexpr uint8_t kMessageStateFailed = 0xFF;

// Bytes before the payload: destination, source, signature.
inline constexpr size_t kPackedHeadLength = 96;
// The first byte of a stampless payload as packed here: an array of four elements.
inline constexpr uint8_t kStamplessPayloadHead = 0x94;

struct LxmfMessage;
using MessageCallback = std::shared_ptr<const std::function<void(const LxmfMessage&)>>;

// Copied whole by value; the callbacks are shared by the copies.
struct LxmfMessage {
  Hash16 destination_hash{};
  Hash16 source_hash{};
  std::string title;
  std::string content;
  std::map<uint8_t, ByteVec> fields;
  // Keys of `fields` whose bytes are one encoded MessagePack value, written in place.
  std::set<uint8_t> msgpack_field_keys;
  double timestamp = 0.0;
  std::optional<rns::crypto::Signature> signature;
  std::optional<Hash32> hash;
  std::optional<Hash32> message_id;  // always equal to `hash`
  bool signature_validated = false;
  std::optional<ByteVec> stamp;
  std::optional<uint16_t> stamp_value;
  std::optional<uint8_t> stamp_cost;
  std::optional<std::array<uint8_t, 16>> ticket;
  std::optional<ByteVec> received_payload;
  // The stampless payload the id and signature were made over, when the message was read back
  // from its packed form to be sent: packing writes these bytes rather than the record again, as
  // a text that is not UTF-8 does not read back as it was written.
  std::optional<ByteVec> signed_payload;
  bool incoming = false;
  bool compress = true;
  uint8_t representation = 0;  // 0 not sent yet, 1 single packet, 2 resource
  DeliveryMethod method = DeliveryMethod::Direct;
  uint8_t state = kMessageStateCreated;
  double last_attempt_at = 0.0;
  double next_attempt_at = 0.0;
  double progress = 0.0;
  uint32_t delivery_attempts = 0;
  // Told to wait for a busy reusable link: nothing changes for it while that link stays busy,
  // so later walks of the router's queue hand out no copy of it again.
  bool waiting_on_busy_link = false;
  // Told to wait for a path or the recipient's key: it goes on the first walk that knows both,
  // whatever its next attempt time, so a returning path takes the oldest waiting first.
  bool waiting_for_path = false;
  MessageCallback failed_callback;
  // The deposit form of a Propagated message, kept so that a retried deposit sends the same
  // ciphertext its propagation stamp was found for: destination | ciphertext, its SHA-256, and
  // the stamp with its value.
  std::optional<ByteVec> propagation_data;
  std::optional<Hash32> transient_id;
  std::optional<ByteVec> propagation_stamp;
  std::optional<uint16_t> propagation_stamp_value;
};

// A new outbound message stamped with the wall-clock time.
LxmfMessage new_lxmf_message(const Hash16& destination_hash, const Hash16& source_hash, std::string title,
                             std::string content, DeliveryMethod method);
// Sets a field written as a bin of `bytes`.
void set_message_field(LxmfMessage& message, uint8_t key, ByteSpan bytes);
// Sets a field written as the one MessagePack value `bytes` encode; the message is unchanged
// on error.
std::expected<void, LxmfError> set_msgpack_field(LxmfMessage& message, uint8_t key, ByteSpan bytes);
// Signs with the sender's key; sets signature, hash, message_id and state 1.
std::expected<void, LxmfError> sign_lxmf_message(LxmfMessage& message, const rns::identity::SigningKey& key);
// The payload array, with `stamp` as a fifth element when given: the signed payload as it is
// when the message holds one.
std::expected<ByteVec, LxmfError> pack_lxmf_payload(const LxmfMessage& message,
                                                    const std::optional<ByteVec>& stamp = std::nullopt);
// The 96-byte head and the payload with the message's own stamp.
std::expected<ByteVec, LxmfError> pack_lxmf_message(const LxmfMessage& message);
// The id of a payload as received: over its stampless re-encoding when it has a stamp.
Hash32 compute_message_hash(const Hash16& destination_hash, const Hash16& source_hash, ByteSpan payload);
// The payload re-encoded with its first four elements only; nothing unless it is an array of
// at least five.
std::optional<ByteVec> strip_stamp_from_payload(ByteSpan payload);
// A received message from its packed bytes; the signature is not checked here.
std::expected<LxmfMessage, LxmfError> unpack_lxmf_message(ByteSpan bytes);

}  // namespace lxmf
