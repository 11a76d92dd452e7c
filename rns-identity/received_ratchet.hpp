#pragma once
// Ratchet public keys announced by remote destinations, remembered with the time they
// arrived: one file per destination, and the sweep that removes expired or damaged files.

#include <expected>
#include <filesystem>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "rns-crypto/crypto.hpp"

namespace rns::identity {

// A remembered ratchet is dropped once it is older than this (30 days).
inline constexpr double kReceivedRatchetExpiry = 2'592'000.0;  // seconds

struct ReceivedRatchet {
  crypto::Key32 ratchet;  // the remote destination's X25519 ratchet public key
  double received = 0.0;  // Unix seconds

  friend bool operator==(const ReceivedRatchet&, const ReceivedRatchet&) = default;
};

// True when `now` - `received` exceeds 30 days, or `received` is not a finite time (such a
// record could otherwise never expire).
bool received_ratchet_expired(const ReceivedRatchet& ratchet, double now);

// Writes the file with write_private_file, creating missing parent directories first.
std::expected<void, base::IoError> save_received_ratchet(const ReceivedRatchet& ratchet,
                                                         const std::filesystem::path& path);

// Decodes the content of a received-ratchet file. Expiry is not checked.
std::expected<ReceivedRatchet, base::IoError> decode_received_ratchet(base::ByteSpan content);

// Reads a received-ratchet file. Expiry is not checked.
std::expected<ReceivedRatchet, base::IoError> load_received_ratchet(const std::filesystem::path& path);

// Removes every regular file of `dir` that does not load or has expired at the clock's
// time; returns how many were removed. A directory that cannot be listed gives 0.
size_t clean_received_ratchets(const std::filesystem::path& dir, const base::Clock& clock);

}  // namespace rns::identity
