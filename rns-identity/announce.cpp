/*
 * Builds, signs, packs and parses announces, and decides whether a received one is to be accepted.
 * Going out, build_announce fills and signs the fields and its result goes to pack_announce_data.
 * Coming in, the order is unpack_announce, validate_announce, then check_announce_destination with
 * the identity that validation returned. Signing and verifying meet in announce_signed_data, so a
 * change there alters both sides at once. No state is kept between calls, and failures come back
 * as AnnounceError values.
 */
#include "rns-identity/announce.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rns-identity/destination.hpp"

namespace rns::identity {

namespace {

constexpr const char* kLogTarget = "rns_identity::announce";
constexpr size_t kPublicKeyOffset = 0;
constexpr size_t kNameHashOffset = 64;
constexpr size_t kRandomHashOffset = 74;
constexpr size_t kRatchetOrSignatureOffset = 84;

uint64_t whole_seconds(double seconds) {
  // Written as a negated comparison because every ordered comparison with NaN is false, which
  // brings NaN here too.
  if (!(seconds > 0)) return 0;  // negative and NaN
  // The bound is 2^64, as the largest uint64_t has no exact double; casting a value at or past it
  // would be undefined behaviour.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds);
}

// Copies exactly N bytes, N coming from the target array, with no bounds check: the caller must
// know that from holds offset + N bytes.
template <size_t N>
void copy_out(ByteSpan from, size_t offset, std::array<uint8_t, N>& to) {
  std::memcpy(to.data(), from.data() + offset, N);
}

}  // namespace

AnnounceError AnnounceError::too_short(size_t length, size_t minimum) {
  AnnounceError e;
  e.kind = Kind::AnnounceTooShort;
  e.length = length;
  e.minimum = minimum;
  return e;
}

AnnounceError AnnounceError::of(Kind kind) {
  AnnounceError e;
  e.kind = kind;
  return e;
}

std::string AnnounceError::message() const {
  switch (kind) {
    case Kind::AnnounceTooShort:
      return fmt::format("announce data too short: {} bytes (minimum {})", length, minimum);
    case Kind::SignatureInvalid:
      return "signature verification failed";
    case Kind::DestinationMismatch:
      return "destination hash mismatch";
    case Kind::NoSigningKey:
      return "identity has no private key for signing";
    case Kind::InvalidAnnouncedKey:
      return "invalid public key in announce";
    case Kind::HashCollision:
      return "hash collision detected for destination";
  }
  return {};
}

RandomHash make_random_hash(double now_seconds) {
  RandomHash out;
  crypto::random_fill(std::span<uint8_t>(out.data(), 5));
  uint64_t seconds = whole_seconds(now_seconds);
  // Puts the lowest byte last: 0x6553F100 becomes 00 65 53 F1 00 in bytes 5 to 9. Bits from 40 up
  // are dropped. Together with the random fill this gives all ten bytes a value.
  for (size_t i = 0; i < 5; ++i) {
    out[9 - i] = static_cast<uint8_t>(seconds >> (8 * i));
  }
  return out;
}

uint64_t announce_emission_time(const RandomHash& random_hash) {
  uint64_t seconds = 0;
  for (size_t i = 5; i < 10; ++i) seconds = (seconds << 8) | random_hash[i];
  return seconds;
}

uint64_t announce_emission_time(const AnnounceData& announce) {
  return announce_emission_time(announce.random_hash);
}

// Fields stand in payload order with the signature left out, after the destination hash, which is
// not part of the payload. Sender and receiver must produce identical bytes, so changing the order
// breaks signatures made with the old one. The smallest result is 16 + 64 + 10 + 10 = 100 bytes.
ByteVec announce_signed_data(const Hash16& destination_hash, const AnnounceData& announce) {
  const size_t app_len = announce.app_data ? announce.app_data->size() : 0;
  ByteVec out;
  out.reserve(16 + 64 + 10 + 10 + (announce.ratchet ? 32 : 0) + app_len);
  base::append(out, destination_hash);
  base::append(out, announce.public_key);
  base::append(out, announce.name_hash);
  base::append(out, announce.random_hash);
  if (announce.ratchet) base::append(out, *announce.ratchet);
  if (announce.app_data) base::append(out, *announce.app_data);
  return out;
}

std::expected<AnnounceData, AnnounceError> build_announce(const Identity& identity, std::string_view name,
                                                          std::optional<ByteSpan> app_data,
                                                          const std::optional<Key32>& ratchet,
                                                          const base::Clock& clock) {
  AnnounceData announce;
  announce.public_key = identity.public_key();
  announce.name_hash = crypto::name_hash(name);
  announce.random_hash = make_random_hash(clock.now_timestamp());
  announce.ratchet = ratchet;
  if (app_data) announce.app_data = ByteVec(app_data->begin(), app_data->end());

  const Hash16 destination = destination_hash(announce.name_hash, identity.hash());
  // Has to follow the setting of all other fields, since the signature covers them. Any failure to
  // sign, including an external signer that refuses, is reported as NoSigningKey.
  auto signature = identity_sign(identity, announce_signed_data(destination, announce));
  if (!signature) return std::unexpected(AnnounceError::of(AnnounceError::Kind::NoSigningKey));
  announce.signature = *signature;
  return announce;
}

ByteVec pack_announce_data(const AnnounceData& announce) {
  const size_t app_len = announce.app_data ? announce.app_data->size() : 0;
  const size_t ratchet_len = announce.ratchet ? 32 : 0;
  // Sized up front because put writes through a bare pointer without checking; the lengths added
  // here must match the fields put below. With a ratchet and 8 bytes of application data that is
  // 148 + 32 + 8 = 188.
  ByteVec out(kAnnounceMinLength + ratchet_len + app_len);
  uint8_t* p = out.data();
  auto put = [&p](ByteSpan bytes) {
    // An empty span may have a null pointer, which memcpy must not be given.
    if (bytes.empty()) return;
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  };
  put(announce.public_key);
  put(announce.name_hash);
  put(announce.random_hash);
  if (announce.ratchet) put(*announce.ratchet);
  put(announce.signature);
  if (announce.app_data) put(*announce.app_data);
  return out;
}

std::expected<AnnounceData, AnnounceError> unpack_announce(ByteSpan payload, bool has_ratchet) {
  const size_t minimum = has_ratchet ? kAnnounceMinLengthWithRatchet : kAnnounceMinLength;
  // This one check covers every fixed-offset copy below, as copy_out has none.
  if (payload.size() < minimum) return std::unexpected(AnnounceError::too_short(payload.size(), minimum));

  AnnounceData announce;
  copy_out(payload, kPublicKeyOffset, announce.public_key);
  copy_out(payload, kNameHashOffset, announce.name_hash);
  copy_out(payload, kRandomHashOffset, announce.random_hash);
  size_t signature_offset = kRatchetOrSignatureOffset;
  if (has_ratchet) {
    Key32 ratchet;
    copy_out(payload, kRatchetOrSignatureOffset, ratchet);
    announce.ratchet = ratchet;
    // With a ratchet the signature starts at 84 + 32 = 116. A wrong flag can go unnoticed here, as
    // the bytes are merely split in other places; refusing them is left to validate_announce.
    signature_offset += 32;
  }
  copy_out(payload, signature_offset, announce.signature);
  if (payload.size() > minimum) {
    announce.app_data = ByteVec(payload.begin() + minimum, payload.end());
  }
  return announce;
}

// The key's encoding is checked first (a second encoding of a point verifies all the same);
// then the signature: a key that is not a curve point never verifies, so the costly curve
// check, nearly a fifth of a verification, is needed only to tell such a key from a bad
// signature.
std::expected<Identity, AnnounceError> validate_announce(const AnnounceData& announce,
                                                         const Hash16& destination_hash) {
  Key32 signing_key;
  copy_out(announce.public_key, 32, signing_key);
  if (!crypto::ed25519_public_key_canonical(signing_key)) {
    return std::unexpected(AnnounceError::of(AnnounceError::Kind::InvalidAnnouncedKey));
  }
  const ByteVec signed_data = announce_signed_data(destination_hash, announce);
  const ByteSpan data(signed_data);
  const bool verified = crypto::ed25519_verify(signing_key, data, announce.signature).has_value();
  if (!verified && !crypto::ed25519_public_key_valid(signing_key)) {
    return std::unexpected(AnnounceError::of(AnnounceError::Kind::InvalidAnnouncedKey));
  }
  BASE_LOG(trace, kLogTarget, "announce: verifying signature", {"signed_data_len", data.size()},
           {"signed_data_head", base::to_hex(data.first(std::min<size_t>(32, data.size())))},
           {"signed_data_tail", base::to_hex(data.last(std::min<size_t>(16, data.size())))},
           {"identity_hash", base::to_hex(crypto::truncated_hash(announce.public_key))});
  // A good signature shows that the key's holder signed this destination hash, not that the hash
  // belongs to that key; check_announce_destination settles that.
  if (!verified) return std::unexpected(AnnounceError::of(AnnounceError::Kind::SignatureInvalid));
  return identity_from_verified_public_key(announce.public_key);
}

std::expected<void, AnnounceError> check_announce_destination(const AnnounceData& announce,
                                                              const Hash16& destination_hash,
                                                              const Identity& identity,
                                                              std::optional<ByteSpan> known_public_key) {
  // Qualified because the parameter of the same name hides the function.
  const Hash16 expected = rns::identity::destination_hash(announce.name_hash, identity.hash());
  if (expected != destination_hash) {
    BASE_LOG(trace, kLogTarget, "announce: destination hash mismatch", {"expected", base::to_hex(expected)},
             {"actual", base::to_hex(destination_hash)}, {"name_hash", base::to_hex(announce.name_hash)},
             {"identity_hash", base::to_hex(identity.hash())});
    return std::unexpected(AnnounceError::of(AnnounceError::Kind::DestinationMismatch));
  }
  // Compares lengths as well as bytes, and is skipped when no key is known. A mismatch here means
  // two different keys that lead to the same 16-byte destination hash.
  if (known_public_key && !std::ranges::equal(*known_public_key, announce.public_key)) {
    BASE_LOG(error, kLogTarget,
             "announce has valid signature and destination hash, but public key differs from already known key "
             "— possible hash collision attack, rejecting",
             {"dest", base::to_hex(destination_hash)});
    return std::unexpected(AnnounceError::of(AnnounceError::Kind::HashCollision));
  }
  return {};
}

}  // namespace rns::identity
