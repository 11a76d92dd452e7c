#pragma once
// The mutual challenge-response handshake of the local RPC: each side proves that it holds the
// instance's authentication key by answering the other's random challenge with an HMAC. Modern
// bodies are marked "{sha256}" and answered with HMAC-SHA256; any other body is legacy and
// answered with HMAC-MD5.

#include <cstdint>
#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "rns-runtime/rpc/frame.hpp"
#include "rns-runtime/rpc/key.hpp"
#include "rns-runtime/rpc/local_rpc.hpp"
#include "rns-runtime/rpc/stream.hpp"

namespace rns::runtime {

enum class RpcDialect : uint8_t { Modern, Legacy };

inline constexpr std::string_view kChallengePrefix = "#CHALLENGE#";
inline constexpr std::string_view kWelcome = "#WELCOME#";
inline constexpr std::string_view kFailure = "#FAILURE#";
inline constexpr std::string_view kModernMarker = "{sha256}";

// Modern when the body begins with "{sha256}"; every other body, the empty one too, is legacy.
RpcDialect body_dialect(base::ByteSpan body);

// A fresh challenge body: "{sha256}" and 40 random bytes, or 20 random bytes.
base::ByteVec new_challenge_body(RpcDialect dialect);

// "{sha256}" + HMAC-SHA256(key, body) (40 bytes), or HMAC-MD5(key, body) (16 bytes).
base::ByteVec challenge_response(RpcDialect dialect, base::ByteSpan key, base::ByteSpan body);

// Checks `response` in the dialect the response itself shows.
bool verify_response(base::ByteSpan key, base::ByteSpan body, base::ByteSpan response);

// Checks `response` in `dialect`, in constant time once the length is right.
bool verify_response_as(RpcDialect dialect, base::ByteSpan key, base::ByteSpan body, base::ByteSpan response);

// The body of a challenge message, or AuthenticationFailed without the "#CHALLENGE#" prefix.
std::expected<base::ByteSpan, RpcError> challenge_body(base::ByteSpan message);

// Server side of the handshake: challenges in the modern dialect, answers the client's
// challenge. A client whose response fails receives "#FAILURE#".
asio::awaitable<std::expected<void, RpcError>> run_server_handshake(RpcStream& stream, base::ByteSpan key,
                                                                   RpcStepTimer timer);

// Client side: answers the server's challenge, then challenges it in the same dialect.
asio::awaitable<std::expected<void, RpcError>> run_client_handshake(RpcStream& stream, base::ByteSpan key,
                                                                   RpcStepTimer timer);

}  // namespace rns::runtime
