#pragma once
// Interface access codes: a short code cut from an Ed25519 signature made with a key
// that only the members of a network share, carried after the first two bytes of every
// packet on such an interface, with the rest of the packet masked by an HKDF stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace rns::transport {

// K: bytes 0..64 salt the mask, bytes 32..64 are the Ed25519 seed of the code. Every copy
// is wiped when dropped.
using IfacKey = base::SecretArray<64>;

inline constexpr size_t kMinIfacSize = 1;
inline constexpr size_t kMaxIfacSize = 64;

struct IfacError {
  enum class Kind { InvalidSize, PacketTooShort, MaskFailed };
  Kind kind;

  std::string message() const;
  friend bool operator==(const IfacError&, const IfacError&) = default;
};

// True for an access-code length the wire format can carry (1 to 64 bytes).
bool valid_ifac_size(size_t ifac_size);

// The frame of `plain` carrying an access code of `ifac_size` bytes: len(plain) + ifac_size
// bytes with bit 7 of byte 0 set. Fails when len(plain) + ifac_size exceeds 8160.
std::expected<base::ByteVec, IfacError> apply_ifac(const IfacKey& key, size_t ifac_size, base::ByteSpan plain);

// The plain packet inside `frame` (bit 7 of byte 0 cleared), or nothing when the frame
// is too short, lacks the flag, is too long to unmask or its code does not check out.
std::optional<base::ByteVec> verify_ifac(const IfacKey& key, size_t ifac_size, base::ByteSpan frame);

// The access key of an interface from its network name and pass phrase; nothing when
// both are absent.
std::optional<IfacKey> derive_ifac_key(std::optional<std::string_view> network_name,
                                       std::optional<std::string_view> passphrase);

}  // namespace rns::transport
