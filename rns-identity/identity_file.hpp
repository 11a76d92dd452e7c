#pragma once
// The identity file: the 64-byte private key (X25519 private | Ed25519 seed), nothing else.

#include <cstddef>
#include <expected>
#include <filesystem>

#include "rns-identity/identity.hpp"

namespace rns::identity {

// Writes both private keys with write_private_file. An identity without both local private
// keys (public-only or signing through an external signer) fails with DecryptionFailed and
// nothing is written.
std::expected<void, IdentityError> save_identity_file(const Identity& identity, const std::filesystem::path& path);

// The most an identity file holds: 64 bytes, bare or in their record.
inline constexpr size_t kMaxIdentityFileSize = 1024;

// Reads an identity file this program wrote: the raw 64 bytes, or an IdentityPersisted record
// holding them. A link, a special file or a larger one is refused (base::read_own_file).
std::expected<Identity, IdentityError> load_identity_file(const std::filesystem::path& path);
// The same for a file the user named, which may be reached through a link.
std::expected<Identity, IdentityError> load_chosen_identity_file(const std::filesystem::path& path);

}  // namespace rns::identity
