#pragma once
// The stored private key of one of this machine's identities, for the commands that hand an
// identity out (exports, the contact card's fallback).

#include <expected>
#include <string_view>

#include "base/bytes.hpp"
#include "corvanta-commands/app_error.hpp"

namespace corvanta::runtime {
struct RuntimeState;
}

namespace corvanta::commands {

// The private key bytes of `hash_hex`, checked to belong to it. Errors: "bad_request"
// "Invalid hash", "bad_request" "Hardware-backed identity: the private key lives on the token
// and cannot be exported", "not_found" "Identity file not found", "bad_request" "Invalid key",
// "conflict" "Identity file hash mismatch". Blocking: reads files.
std::expected<base::SecretArray<64>, AppError> load_exportable_identity_key(runtime::RuntimeState& state,
                                                                       std::string_view hash_hex);

}  // namespace corvanta::commands
