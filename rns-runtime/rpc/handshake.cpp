/*
 * Authenticates both ends of a stream to each other by having each prove, with a MAC over the
 * other's random challenge, that it holds the same key. The server challenges first, judges the
 * reply and sends its verdict; then the roles swap. The two run functions mirror each other step
 * by step, so one end must run the server side and the other the client side. Modern uses
 * HMAC-SHA256 behind a marker, Legacy a bare HMAC-MD5. The first failing step ends the handshake
 * with its error.
 */
#include "rns-runtime/rpc/handshake.hpp"

#include <algorithm>

#include "rns-crypto/crypto.hpp"

namespace rns::runtime {

namespace {

constexpr size_t kModernRandomSize = 40;
constexpr size_t kLegacyBodySize = 20;
// The 8 has to equal kModernMarker.size(): verify_response_as strips the marker and compares the
// rest with a 32-byte MAC.
constexpr size_t kModernResponseSize = 8 + 32;
constexpr size_t kLegacyResponseSize = 16;

// Only a view of the text, without a copy, so the text must outlive the write that uses it.
base::ByteSpan rpc_text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

bool rpc_starts_with(base::ByteSpan bytes, std::string_view prefix) {
  // The size test comes first, so that std::equal cannot run past the end of a short message.
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool rpc_equals(base::ByteSpan bytes, std::string_view text) {
  return bytes.size() == text.size() && rpc_starts_with(bytes, text);
}

// Every byte pair is looked at, so the time taken does not tell where a MAC differs.
bool rpc_constant_time_equal(base::ByteSpan a, base::ByteSpan b) {
  if (a.size() != b.size()) return false;
  uint8_t difference = 0;
  // Differing bits accumulate and are never cleared: a single pair 5a and 5b leaves 01 set,
  // whatever the later pairs hold.
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// The prefix exists on the wire only: the receiver strips it in challenge_body, and both ends
// compute the MAC over the body alone. Adding it to the MAC on one side would make every handshake
// fail.
base::ByteVec rpc_challenge_message(base::ByteSpan body) {
  // Sized up front: growing it inside insert makes g++ 12 see a copy past the prefix.
  base::ByteVec message(kChallengePrefix.size() + body.size());
  std::copy(kChallengePrefix.begin(), kChallengePrefix.end(), message.begin());
  std::copy(body.begin(), body.end(), message.begin() + static_cast<std::ptrdiff_t>(kChallengePrefix.size()));
  return message;
}

// Reads a challenge within the time limit and returns its body.
asio::awaitable<std::expected<base::ByteVec, RpcError>> rpc_read_challenge(RpcStream& stream, RpcStepTimer timer,
                                                                      std::string_view timeout_message) {
  auto message = co_await read_frame_within(stream, kHandshakeReadLimit, timer, timeout_message);
  if (!message) co_return std::unexpected(message.error());
  auto body = challenge_body(*message);
  if (!body) co_return std::unexpected(body.error());
  // `body` points into `message`, which ends with this coroutine, so the caller gets its own copy.
  co_return base::ByteVec(body->begin(), body->end());
}

// Reads the peer's verdict; anything but exactly "#WELCOME#" fails.
asio::awaitable<std::expected<void, RpcError>> rpc_read_welcome(RpcStream& stream, RpcStepTimer timer,
                                                           std::string_view timeout_message) {
  auto verdict = co_await read_frame_within(stream, kHandshakeReadLimit, timer, timeout_message);
  if (!verdict) co_return std::unexpected(verdict.error());
  if (!rpc_equals(*verdict, kWelcome)) co_return std::unexpected(RpcError{RpcError::Kind::AuthenticationFailed, {}});
  co_return std::expected<void, RpcError>{};
}

RpcError rpc_authentication_failed() { return RpcError{RpcError::Kind::AuthenticationFailed, {}}; }

}  // namespace

// The dialect is not negotiated separately: the marker at the front of a challenge body announces
// Modern, and its absence means Legacy.
RpcDialect body_dialect(base::ByteSpan body) {
  return rpc_starts_with(body, kModernMarker) ? RpcDialect::Modern : RpcDialect::Legacy;
}

base::ByteVec new_challenge_body(RpcDialect dialect) {
  if (dialect == RpcDialect::Legacy) return crypto::random_bytes(kLegacyBodySize);
  base::ByteVec body(kModernMarker.begin(), kModernMarker.end());
  // 8 marker bytes plus 40 random ones give a 48-byte body; only the part after the marker is
  // filled, which keeps the marker intact.
  body.resize(kModernMarker.size() + kModernRandomSize);
  crypto::random_fill(std::span<uint8_t>(body).subspan(kModernMarker.size()));
  return body;
}

// The MAC covers the whole body, including a Modern body's own marker. The result is 16 bytes for
// Legacy and 8 + 32 = 40 for Modern, the sizes verify_response_as insists on.
base::ByteVec challenge_response(RpcDialect dialect, base::ByteSpan key, base::ByteSpan body) {
  if (dialect == RpcDialect::Legacy) {
    const base::Hash16 mac = crypto::hmac_md5(key, body);
    return base::ByteVec(mac.begin(), mac.end());
  }
  const base::Hash32 mac = crypto::hmac_sha256(key, body);
  base::ByteVec response(kModernMarker.begin(), kModernMarker.end());
  response.insert(response.end(), mac.begin(), mac.end());
  return response;
}

// Takes the dialect from the reply itself, so a client that answers the server's Modern challenge
// in Legacy form is checked with HMAC-MD5.
bool verify_response(base::ByteSpan key, base::ByteSpan body, base::ByteSpan response) {
  const RpcDialect dialect = response.size() > 7 && rpc_starts_with(response, kModernMarker) ? RpcDialect::Modern
                                                                                             : RpcDialect::Legacy;
  return verify_response_as(dialect, key, body, response);
}

bool verify_response_as(RpcDialect dialect, base::ByteSpan key, base::ByteSpan body, base::ByteSpan response) {
  if (dialect == RpcDialect::Legacy) {
    if (response.size() != kLegacyResponseSize) return false;
    const base::Hash16 expected = crypto::hmac_md5(key, body);
    return rpc_constant_time_equal(expected, response);
  }
  // With size and marker checked, the part after the marker is exactly 32 bytes, as long as the
  // MAC it is compared with.
  if (response.size() != kModernResponseSize || !rpc_starts_with(response, kModernMarker)) return false;
  const base::Hash32 expected = crypto::hmac_sha256(key, body);
  return rpc_constant_time_equal(expected, response.subspan(kModernMarker.size()));
}

// The result is a view into `message` and is valid only as long as those bytes are. The prefix
// test also guarantees that the message is long enough for the subspan.
std::expected<base::ByteSpan, RpcError> challenge_body(base::ByteSpan message) {
  if (!rpc_starts_with(message, kChallengePrefix)) return std::unexpected(rpc_authentication_failed());
  return message.subspan(kChallengePrefix.size());
}

asio::awaitable<std::expected<void, RpcError>> run_server_handshake(RpcStream& stream, base::ByteSpan key,
                                                                   RpcStepTimer timer) {
  const base::ByteVec body = new_challenge_body(RpcDialect::Modern);
  const base::ByteVec challenge = rpc_challenge_message(body);
  // `timer` is passed by value and each step starts a new sleep, so the limit applies per step:
  // with the default 5 s, the six steps of a successful handshake may take close to 30 s in total.
  if (auto sent = co_await write_frame_within(stream, challenge, timer, "challenge write timeout"); !sent)
    co_return std::unexpected(sent.error());
  auto response = co_await read_frame_within(stream, kHandshakeReadLimit, timer, "hmac read timeout");
  if (!response) co_return std::unexpected(response.error());
  // The peer is told of the refusal, but the outcome of that write is dropped: the caller gets
  // AuthenticationFailed even if the notice could not be sent.
  if (!verify_response(key, body, *response)) {
    (void)co_await write_frame_within(stream, rpc_text_bytes(kFailure), timer, "failure write timeout");
    co_return std::unexpected(rpc_authentication_failed());
  }
  // Has to precede the read below, because the client sends its own challenge only after it has
  // seen this verdict.
  if (auto sent = co_await write_frame_within(stream, rpc_text_bytes(kWelcome), timer, "welcome write timeout"); !sent)
    co_return std::unexpected(sent.error());
  auto client_body = co_await rpc_read_challenge(stream, timer, "client challenge read timeout");
  if (!client_body) co_return std::unexpected(client_body.error());
  // Follows the dialect of the client's challenge, which may be Legacy although the server opened
  // with Modern.
  const base::ByteVec answer = challenge_response(body_dialect(*client_body), key, *client_body);
  if (auto sent = co_await write_frame_within(stream, answer, timer, "auth response write timeout"); !sent)
    co_return std::unexpected(sent.error());
  co_return co_await rpc_read_welcome(stream, timer, "client welcome read timeout");
}

asio::awaitable<std::expected<void, RpcError>> run_client_handshake(RpcStream& stream, base::ByteSpan key,
                                                                   RpcStepTimer timer) {
  // The client starts by reading, since the server speaks first; two ends that both began this way
  // would wait until the timeout.
  auto server_body = co_await rpc_read_challenge(stream, timer, "challenge read timeout");
  if (!server_body) co_return std::unexpected(server_body.error());
  // The server's challenge settles the dialect for the rest of the handshake: this answer, the
  // client's own challenge and the check of the server's reply.
  const RpcDialect dialect = body_dialect(*server_body);
  const base::ByteVec answer = challenge_response(dialect, key, *server_body);
  if (auto sent = co_await write_frame_within(stream, answer, timer, "hmac write timeout"); !sent)
    co_return std::unexpected(sent.error());
  if (auto welcomed = co_await rpc_read_welcome(stream, timer, "welcome read timeout"); !welcomed)
    co_return std::unexpected(welcomed.error());
  const base::ByteVec body = new_challenge_body(dialect);
  const base::ByteVec challenge = rpc_challenge_message(body);
  if (auto sent = co_await write_frame_within(stream, challenge, timer, "client challenge write timeout"); !sent)
    co_return std::unexpected(sent.error());
  auto response = co_await read_frame_within(stream, kHandshakeReadLimit, timer, "server auth response read timeout");
  if (!response) co_return std::unexpected(response.error());
  // Held to the agreed dialect, unlike the server's check: a reply in the other form fails on its
  // size, 16 bytes against 40.
  if (!verify_response_as(dialect, key, body, *response)) {
    (void)co_await write_frame(stream, rpc_text_bytes(kFailure));
    co_return std::unexpected(rpc_authentication_failed());
  }
  // The server is waiting for this verdict in rpc_read_welcome, so its handshake succeeds only
  // once this frame arrives.
  co_return co_await write_frame_within(stream, rpc_text_bytes(kWelcome), timer, "client welcome write timeout");
}

}  // namespace rns::runtime
