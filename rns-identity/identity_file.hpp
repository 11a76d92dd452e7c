#pragma once
// The identity file: the 64-byte private key (X25519 private | Ed25519 seed), nothing else.

#include <expected>
#include <filesystem>

#include "rns-identity/identity.hpp"

namespace rns::identity {

// Writes both private keys with write_private_file. An identity without both local private
// keys (public-only or signing through an external signer) fails with DecryptionFailed and
// nothing is written.
std::expected<void, IdentityError> save_identity_file(const Identity& identity, const std::filesystem::path& path);

// Reads an identity file: the raw 64 bytes, or an IdentityPersisted record holding them.
std::expected<Identity, IdentityError> load_identity_file(const std::filesystem::path& path);

}  // namespace rns::identity
