#pragma once
// The ratchet ring of a local destination: short-lived X25519 private keys, newest first,
// whose newest public key goes into announces; and its signed file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "rns-crypto/crypto.hpp"

namespace rns::identity {

using crypto::Key32;
using crypto::Signature;

inline constexpr size_t kMaxRatchets = 512;
inline constexpr uint64_t kRatchetRotationInterval = 1800;  // seconds

// Owned by one user (the messaging runtime's state), which serialises rotation, saving and
// reads for decryption. The keys are wiped when the ring is destroyed.
struct RatchetRing {
  std::vector<Key32> ratchets;  // newest first; index 0 is the current ratchet
  double last_rotation = 0.0;   // Unix seconds; 0.0 for a ring never rotated
  size_t max_ratchets = kMaxRatchets;
  uint64_t rotation_interval = kRatchetRotationInterval;

  RatchetRing() = default;
  RatchetRing(const RatchetRing&) = default;
  RatchetRing(RatchetRing&&) = default;
  RatchetRing& operator=(const RatchetRing&) = default;
  RatchetRing& operator=(RatchetRing&&) = default;
  ~RatchetRing();
};

// A ring read from its file, with the signature stored beside it (not checked).
struct LoadedRatchetRing {
  RatchetRing ring;
  Signature signature;
};

// The X25519 public key of the current ratchet; nothing for an empty ring.
std::optional<Key32> ratchet_public_key(const RatchetRing& ring);

// True when the current ratchet is at least `rotation_interval` seconds old at `now`.
bool ratchet_rotation_due(const RatchetRing& ring, double now);

// Sees the keys that drop out of the ring, after they were wiped and just before they are
// cut off (lets tests check the wipe).
using DroppedRatchetsHook = std::function<void(std::span<const Key32>)>;

// Adds a new random ratchet at the front, drops (wiping) the keys beyond `max_ratchets`,
// sets `last_rotation` to the clock's time and returns the new public key. Does not save.
Key32 rotate_ratchet(RatchetRing& ring, const base::Clock& clock, const DroppedRatchetsHook& on_dropped = {});

// Writes the ring file (signature, encoded key list, last_rotation) with write_private_file.
std::expected<void, base::IoError> save_destination_ratchets(const RatchetRing& ring,
                                                             const std::filesystem::path& path,
                                                             const Signature& signature);

// Decodes the content of a ring file.
std::expected<LoadedRatchetRing, base::IoError> decode_destination_ratchets(base::ByteSpan content);

// Reads the ring file, retrying a failed attempt after 1, 2 and 4 seconds of `clock`
// (a file being replaced may be briefly unreadable); the error of the fourth attempt.
std::expected<LoadedRatchetRing, base::IoError> load_destination_ratchets(const std::filesystem::path& path,
                                                                          const base::Clock& clock);

}  // namespace rns::identity
