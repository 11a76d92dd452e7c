#pragma once
// A named endpoint: packets are addressed to its 16-byte hash, announces make it known.
// The name is the application name and aspects joined with dots ("lxmf.delivery").
//
// Name hash = first 10 bytes of SHA-256(name);
// destination hash = first 16 bytes of SHA-256(name hash | identity hash), or of the name
// hash alone for a destination without identity.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "rns-crypto/crypto.hpp"
#include "rns-identity/identity.hpp"
#include "rns-wire/packet.hpp"

namespace rns::identity {

using wire::DestinationType;

enum class Direction : uint8_t { IN = 0, OUT = 1 };

struct DestinationError {
  enum class Kind {
    FromIdentity,  // identity_error
    SingleRequiresIdentity,
    OutboundSingleRequiresIdentity,
    PlainCannotHaveIdentity,
    EncryptionNotAvailable,
    DecryptionFailed,
    OnlySingleCanBeProved,
  };
  Kind kind = Kind::EncryptionNotAvailable;
  IdentityError identity_error;

  static DestinationError of(Kind kind);
  static DestinationError from_identity(IdentityError error);

  // The display text.
  std::string message() const;
  friend bool operator==(const DestinationError&, const DestinationError&) = default;
};

// Destination hash of a dotted name, with or without the owning identity's hash.
Hash16 destination_hash(std::string_view name, const std::optional<Hash16>& identity_hash);
Hash16 destination_hash(const crypto::NameHash& name_hash, const std::optional<Hash16>& identity_hash);

// Called each time an announce is built; nothing means no application data.
using AppDataProvider = std::function<std::optional<ByteVec>()>;

// An announce built for a tagged path request, kept to answer repeats of that request.
struct CachedAnnounce {
  ByteVec announce_data;
  double built_at = 0;  // seconds since the epoch
};

// Byte-wise ordering of tags; transparent, so a tag can be looked up without a copy.
struct TagLess {
  using is_transparent = void;
  bool operator()(ByteSpan a, ByteSpan b) const;
};

// Owned by one task at a time: destination_announce mutates the path-response cache.
struct Destination {
  // A SINGLE, IN destination of `identity` (only its hash is used; no identity is stored).
  static Destination create(const Identity& identity, std::string name);

  std::optional<Identity> identity;
  std::string name;
  crypto::NameHash name_hash{};
  Hash16 hash{};
  DestinationType type = DestinationType::SINGLE;
  Direction direction = Direction::IN;
  // Absent, fixed bytes, or a provider.
  std::variant<std::monostate, ByteVec, AppDataProvider> default_app_data;
  // Path-request tag -> the announce data built for it.
  std::map<ByteVec, CachedAnnounce, TagLess> path_response_cache;
};

// How long an announce built for a tagged path request is reused.
inline constexpr double kPathResponseCacheSeconds = 30.0;

// The raw announce packet of a SINGLE destination: a broadcast header without transport id
// (context PathResponse when `path_response`, else None), then the announce data.
ByteVec announce_packet(const Hash16& destination_hash, bool path_response, ByteSpan announce_data);

// The raw announce packet (header and announce data) for a local SINGLE IN destination,
// signed by `identity`. A tagged request seen within 30 seconds gets the same announce data
// again. `now` is seconds since the epoch.
std::expected<ByteVec, DestinationError> destination_announce(Destination& destination, const Identity& identity,
                                                              bool path_response, std::optional<ByteSpan> tag,
                                                              double now);

}  // namespace rns::identity
