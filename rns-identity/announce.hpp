#pragma once
// The announce payload (the data of an ANNOUNCE packet): building and signing it for a
// local destination, packing and unpacking it, and the checks a received announce must
// pass before anything is learned from it.
//
// Payload: public key (64) | name hash (10) | random hash (10) | [ratchet (32)] |
//          signature (64) | [application data]
// Signed:  destination hash (16) | public key | name hash | random hash | [ratchet] | [app data]
// The packet header's context flag says whether the ratchet is present.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"

namespace rns::identity {

using RandomHash = std::array<uint8_t, 10>;

inline constexpr size_t kAnnounceMinLength = 148;
inline constexpr size_t kAnnounceMinLengthWithRatchet = 180;

struct AnnounceData {
  PublicKey public_key{};
  crypto::NameHash name_hash{};
  RandomHash random_hash{};
  std::optional<Key32> ratchet;
  Signature signature{};
  std::optional<ByteVec> app_data;

  friend bool operator==(const AnnounceData&, const AnnounceData&) = default;
};

struct AnnounceError {
  enum class Kind {
    AnnounceTooShort,  // length, minimum
    SignatureInvalid,
    DestinationMismatch,
    NoSigningKey,
    InvalidAnnouncedKey,
    HashCollision,
  };
  Kind kind = Kind::SignatureInvalid;
  size_t length = 0;
  size_t minimum = 0;

  static AnnounceError too_short(size_t length, size_t minimum);
  static AnnounceError of(Kind kind);

  // The display text.
  std::string message() const;
  friend bool operator==(const AnnounceError&, const AnnounceError&) = default;
};

// Five random bytes, then `now_seconds` as whole seconds (truncated; negative or NaN gives 0,
// beyond the 64-bit range saturates), of whose 8 big-endian bytes the last 5 are kept.
RandomHash make_random_hash(double now_seconds);

// The emission time of an announce: bytes 5-9 of its random hash as a 40-bit big-endian
// count of Unix seconds.
uint64_t announce_emission_time(const RandomHash& random_hash);
uint64_t announce_emission_time(const AnnounceData& announce);

// The bytes the announce signature covers, in one allocation.
ByteVec announce_signed_data(const Hash16& destination_hash, const AnnounceData& announce);

// A signed announce of `name` for `identity`, stamped with the clock's time. Empty
// application data stays present. NoSigningKey when the identity cannot sign.
std::expected<AnnounceData, AnnounceError> build_announce(const Identity& identity, std::string_view name,
                                                          std::optional<ByteSpan> app_data,
                                                          const std::optional<Key32>& ratchet,
                                                          const base::Clock& clock = base::system_clock());

// The payload bytes; the ratchet exactly when present, nothing for empty application data.
ByteVec pack_announce_data(const AnnounceData& announce);

// Splits a payload; `has_ratchet` is the packet header's context flag.
std::expected<AnnounceData, AnnounceError> unpack_announce(ByteSpan payload, bool has_ratchet);

// Checks the announced key and the signature over the signed data (with the destination
// hash from the packet header); returns the announcing public identity.
std::expected<Identity, AnnounceError> validate_announce(const AnnounceData& announce,
                                                         const Hash16& destination_hash);

// Checks that the name hash and identity give the header's destination hash, and that the
// announced key matches the one already known for the destination, if any.
std::expected<void, AnnounceError> check_announce_destination(const AnnounceData& announce,
                                                              const Hash16& destination_hash,
                                                              const Identity& identity,
                                                              std::optional<ByteSpan> known_public_key);

}  // namespace rns::identity
