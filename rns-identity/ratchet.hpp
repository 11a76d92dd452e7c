#pragma once
// The ratchet ring of a local destination: short-lived X25519 private keys, newest first,
// whose newest public key goes into announces; and its signed file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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

// A ring's keys built for decryption, newest first, beside the raw keys they were built from
// (which tell whether the ring has changed since). Immutable once made: a scan may go on using
// it after the lock that guards the ring is released. The raw keys are wiped when it goes.
struct RatchetKeys {
  std::vector<Key32> raw;
  std::vector<crypto::X25519PrivateKey> built;

  RatchetKeys() = default;
  RatchetKeys(const RatchetKeys&) = delete;
  RatchetKeys& operator=(const RatchetKeys&) = delete;
  ~RatchetKeys();
};

// Owned by one user (the messaging runtime's state), which serialises rotation, saving and
// reads for decryption. The keys are wiped when the ring is destroyed.
struct RatchetRing {
  std::vector<Key32> ratchets;  // newest first; index 0 is the current ratchet
  double last_rotation = 0.0;   // Unix seconds; 0.0 for a ring never rotated
  size_t max_ratchets = kMaxRatchets;
  uint64_t rotation_interval = kRatchetRotationInterval;
  // What ratchet_keys last built; shared with the scans still using it.
  std::shared_ptr<const RatchetKeys> built;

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

// The ring's keys built for decryption: the last snapshot while the keys are unchanged, else a
// new one that builds only the keys it lacks (after a rotation, the new key alone).
std::shared_ptr<const RatchetKeys> ratchet_keys(RatchetRing& ring);

// Sees the keys that drop out of the ring, after they were wiped and just before they are
// cut off (lets tests check the wipe).
using DroppedRatchetsHook = std::function<void(std::span<const Key32>)>;

// Adds a new random ratchet at the front, drops (wiping) the keys beyond `max_ratchets`,
// brings the built snapshot up to date when there is one, sets `last_rotation` to the clock's
// time and returns the new public key. Does not save.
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
