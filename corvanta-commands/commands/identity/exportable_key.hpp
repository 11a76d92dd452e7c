#pragma once
// The stored private key of one of this machine's identities, for the commands that hand an
// identity out (exports, the contact card's fallback).

#include <expected>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-commands/app_error.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// The private key bytes of `hash_hex` (either case), checked to belong to it. Errors:
// "bad_request" "Invalid hash", "bad_request" "Hardware-backed identity: the private key lives
// on the token and cannot be exported", "not_found" "Identity file not found", "bad_request"
// "Invalid key", "conflict" "Identity file hash mismatch". Blocking: reads files.
std::expected<base::SecretArray<64>, AppError> load_exportable_identity_key(runtime::RuntimeState& state,
                                                                           std::string_view hash_hex);

// True when the folder of `hash` (checked, lower case) holds `identity.hwid`.
bool is_hardware_identity(const runtime::RuntimeState& state, std::string_view hash);

// The key of `hash` (checked, lower case) as stored: from memory for the loaded identity, else
// its folder's `identity` file, unchecked. Nothing before the runtime stored its current
// identity, or when there is no readable key. Blocking: reads a file.
std::optional<base::ByteVec> read_stored_identity_key(runtime::RuntimeState& state, std::string_view hash);

}  // namespace corvanta::commands
