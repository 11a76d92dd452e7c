#pragma once
// Identity start-up: finds, unlocks or generates the active identity below the data directory
// and builds the LXMF manager around it with its saved router tables, ratchets, received
// ratchets and known identities. Also the identity-file operations of the identity commands
// and the reset of the runtime's per-identity caches when an identity stops.
//
//   .corvanta/identity                             legacy file, 64 private bytes
//   .corvanta/identities/<hash>/identity           plain identity file (0600)
//   .corvanta/identities/<hash>/identity.hwid      hardware identity record
//   .corvanta/identities/<hash>/identity.enc       passcode vault
//   .corvanta/identities/<hash>/lxmf/              router-state files
//   .corvanta/identities/<hash>/ratchets/ring, known_identities, received/
//
// Directories are created owner-only (0700).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/io_error.hpp"
#include "corvanta-db/connection/pool.hpp"
#include "corvanta-runtime/lxmf/identity_unlock.hpp"
#include "corvanta-runtime/lxmf/manager.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// Why start-up failed; the runtime logs "Failed to initialize LXMF: " and the text.
struct StartupError {
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const StartupError&, const StartupError&) = default;
};

// What opens protected identities; a missing one fails such an identity.
struct IdentityUnlockers {
  const IdentityVault* vault = nullptr;
  const HardwareIdentityOpener* hardware = nullptr;
  // Told the identity's hash whenever its security key is found pulled out (false) or answers
  // again (true); may be empty.
  std::function<void(const std::string& hash, bool present)> on_key_presence;
};

// The manager of the active identity (`active_hash`, lower-case hex; empty counts as absent).
// `secret` is the PIN or passcode; the call wipes it.
std::expected<LxmfManager, StartupError> load_identity_and_lxmf_state(
    const std::filesystem::path& data_dir, std::optional<std::string> active_hash, std::optional<std::string> secret,
    IdentityUnlockers unlockers, std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());

// An identity's stored private key: from memory for the running software identity, else the
// whole file as it is (callers check its length).
std::expected<base::ByteVec, base::IoError> read_identity_key_file(const LxmfManager& manager,
                                                                   std::string_view identity_hash);

struct ImportedIdentity {
  std::string identity_hash;
  std::string lxmf_hash;
  friend bool operator==(const ImportedIdentity&, const ImportedIdentity&) = default;
};
// Stores a 64-byte private key as a new identity below `app_dir` and records it in the database
// (blocking: call it off the runtime's workers). Never replaces an existing key file.
std::expected<ImportedIdentity, std::string> import_identity_key(const std::filesystem::path& app_dir,
                                                                 base::ByteSpan private_key,
                                                                 std::string_view nickname, db::DbPool& pool);

// The name a new identity row gets: "!Corvanta-" and the first six digits of its LXMF hash.
std::string default_identity_display_name(std::string_view lxmf_hash);

// Empties the runtime's caches that belong to the identity that stops, each under its own lock.
void clear_identity_runtime_state(RuntimeState& state);

// Creates `path` and its missing parents owner-only; existing directories are left as they are.
std::expected<void, base::IoError> create_private_directories(const std::filesystem::path& path);

}  // namespace corvanta::runtime
