/*
 * Builds and reads the payloads exchanged over a link, and moves the link's state on as time
 * passes. Identification, requests, responses and closing are encrypted under derived_key, while
 * packet proofs are plain signatures. A request's id is a hash of its plaintext, so both ends
 * compute the same one; link_request files it in pending_requests and handle_link_response looks
 * it up there. pack_link_response returns plaintext that the caller still has to encrypt.
 * link_tick works only from the instants stored in the Link and the `now` it is given, and its
 * result tells the caller what to send.
 */
#include "rns-link/link_traffic.hpp"

#include <algorithm>
#include <cstring>

#include "base/log.hpp"
#include "base/msgpack/reader.hpp"
#include "base/msgpack/writer.hpp"

namespace rns::link {
namespace {

constexpr std::string_view kTrafficTarget = "rns_link::link";
// Public key (64) plus signature (64); handle_link_identify takes exactly this length.
constexpr size_t kIdentifySize = 128;
constexpr MonoDuration kStaleGraceBase = std::chrono::seconds(5);
// Bounds the RTT in the stale grace so that rtt * 4 stays a finite duration.
constexpr MonoDuration kTrafficMaxGraceRtt = std::chrono::hours(24);

LinkCryptoError traffic_encryption_failed() { return {LinkCryptoError::Kind::EncryptionFailed}; }
LinkCryptoError traffic_decryption_failed() { return {LinkCryptoError::Kind::DecryptionFailed}; }

// Clamped at zero, so a `then` later than `now` counts as no time passed instead of a negative
// duration.
MonoDuration traffic_elapsed(MonoInstant now, MonoInstant then) {
  return now > then ? now - then : MonoDuration::zero();
}

Hash16 traffic_truncate(const Hash32& full) {
  Hash16 out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

// Ids and path hashes may arrive as binary or string, but the size must be exactly 16, because the
// callers memcpy 16 bytes into a Hash16 without another check.
bool traffic_is_16_byte_string(const msgpack::object& o) {
  return (o.type == msgpack::type::BIN || o.type == msgpack::type::STR) && base::string_or_binary_bytes(o).size() == 16;
}

// The elements of the array a decoded plaintext holds, when it has at least `count`.
const msgpack::object* traffic_array(const base::DecodedValue& decoded, size_t count) {
  // The returned pointer refers into `decoded`, which has to outlive it. Longer arrays pass, and
  // the callers ignore the extra elements.
  const msgpack::object& root = decoded.root();
  if (root.type != msgpack::type::ARRAY || root.via.array.size < count) return nullptr;
  return root.via.array.ptr;
}

// Only negative jitter is floored: 360 s with -36 s gives 324 s, while 4 s with -10 s would be -6
// s and is raised to kKeepaliveMin. With zero or positive jitter the sum is used as it is, even
// below that minimum.
MonoDuration traffic_keepalive_interval(const Link& link) {
  if (link.keepalive_jitter >= MonoDuration::zero()) return link.keepalive + link.keepalive_jitter;
  return std::max(link.keepalive + link.keepalive_jitter, kKeepaliveMin);
}

// The optional instants count only once they are set. last_keepalive is not among them, so
// recording a keep-alive does not by itself put off staleness.
MonoInstant traffic_last_traffic(const Link& link) {
  MonoInstant latest = link.last_inbound;
  for (const auto& instant : {link.last_proof, link.last_outbound, link.last_activation}) {
    if (instant) latest = std::max(latest, *instant);
  }
  return latest;
}

// A tick returns one action and keep-alives are checked first, so when both are due the keep-alive
// goes out and Stale follows on a later tick.
LinkTickAction traffic_tick_active(Link& link, MonoInstant now) {
  const MonoDuration interval = traffic_keepalive_interval(link);
  // The peer's silence and the time since the last keep-alive must both reach the interval;
  // without the second test, each tick during a long silence would ask for another keep-alive.
  if (link.sends_keepalives && traffic_elapsed(now, link.last_inbound) >= interval &&
      (!link.last_keepalive || traffic_elapsed(now, *link.last_keepalive) >= interval)) {
    link.last_keepalive = now;
    return {LinkTickAction::Kind::SendKeepalive};
  }
  if (traffic_elapsed(now, traffic_last_traffic(link)) >= link.stale_time) {
    link.state = LinkState::Stale;
    link.stale_since = now;
    BASE_LOG(debug, kTrafficTarget, "link state -> Stale", {"link_id", base::to_hex(link.link_id)});
    return {LinkTickAction::Kind::BecameStale};
  }
  return {};
}

// The grace is four round trips plus 5 s, with 1 s assumed for an unknown RTT: 0.5 s gives 7 s,
// unknown gives 9 s.
LinkTickAction traffic_tick_stale(Link& link, MonoInstant now) {
  const MonoDuration rtt = std::min(link.rtt.value_or(std::chrono::seconds(1)), kTrafficMaxGraceRtt);
  const MonoDuration grace = rtt * 4 + kStaleGraceBase;
  if (!link.stale_since || traffic_elapsed(now, *link.stale_since) < grace) return {};
  // The payload has to be built before close_link, which drops the key it is encrypted under.
  LinkTickAction action{LinkTickAction::Kind::Teardown, link_close_payload(link).value_or(ByteVec{})};
  close_link(link, LinkCloseReason::Timeout);
  return action;
}

}  // namespace

std::expected<ByteVec, LinkCryptoError> link_identify(const Link& link, const PublicKey64& public_key,
                                                      const identity::SigningKey& signing_key) {
  if (!link.initiator || link.state != LinkState::Active || !link.derived_key) {
    return std::unexpected(traffic_encryption_failed());
  }
  // The signature covers the link id as well as the key, but the id is not sent: the receiver puts
  // in its own link's id, so a signature made for one link does not verify on another.
  ByteVec signed_data(link.link_id.begin(), link.link_id.end());
  base::append(signed_data, public_key);
  ByteVec plaintext(public_key.begin(), public_key.end());
  base::append(plaintext, signing_key.sign(signed_data));
  return link_encrypt(*link.derived_key, plaintext);
}

std::expected<PublicKey64, LinkCryptoError> handle_link_identify(Link& link, ByteSpan payload) {
  if (link.state != LinkState::Active || !link.derived_key) return std::unexpected(traffic_decryption_failed());
  auto plaintext = link_decrypt(*link.derived_key, payload);
  if (!plaintext || plaintext->size() != kIdentifySize) return std::unexpected(traffic_decryption_failed());
  PublicKey64 public_key;
  std::copy_n(plaintext->begin(), 64, public_key.begin());
  // The Ed25519 key is the second half of the public key, bytes 32 to 63, and verifies the
  // signature in bytes 64 to 127.
  Key32 ed25519;
  std::copy_n(plaintext->begin() + 32, 32, ed25519.begin());
  crypto::Signature signature;
  std::copy_n(plaintext->begin() + 64, 64, signature.begin());
  ByteVec signed_data(link.link_id.begin(), link.link_id.end());
  base::append(signed_data, public_key);
  if (!crypto::ed25519_public_key_valid(ed25519) || !crypto::ed25519_verify(ed25519, signed_data, signature)) {
    return std::unexpected(traffic_decryption_failed());
  }
  // Written only after every check has passed, so a refused payload leaves the link as it was.
  link.remote_identity = public_key;
  link.identified = true;
  return public_key;
}

std::expected<SentLinkRequest, LinkCryptoError> link_request(Link& link, std::string_view path, ByteSpan data,
                                                             std::chrono::seconds timeout, double timestamp,
                                                             MonoInstant now) {
  const MsgpackValue value = msgpack_value_from_bytes(data);
  if (link.state != LinkState::Active || !link.derived_key) return std::unexpected(traffic_encryption_failed());
  base::RecordWriter packed;
  // Array header 1, float64 tag and value 9, binary header and hash 2 + 16 = 18, then the data,
  // which is already encoded.
  packed.reserve(1 + 9 + 18 + value.encoded.size());
  // A negative or NaN timestamp fails the comparison and is sent as 0.0.
  packed.array(3).f64(timestamp > 0.0 ? timestamp : 0.0);
  packed.bin(traffic_truncate(crypto::full_hash(base::as_span(path)))).raw(value.encoded);
  auto token = link_encrypt(*link.derived_key, packed.data());
  if (!token) return std::unexpected(token.error());
  // The id hashes the plaintext and not the token, since unpack_link_request can only hash what it
  // decrypted. Filing comes after encryption, so a failure leaves no entry waiting.
  SentLinkRequest sent{std::move(*token), traffic_truncate(crypto::full_hash(packed.data()))};
  link.pending_requests.push_back(PendingLinkRequest{sent.request_id, link.link_id, now, timeout, kRequestWaiting,
                                                     std::nullopt, std::nullopt});
  return sent;
}

std::expected<UnpackedLinkRequest, LinkCryptoError> unpack_link_request(const Link& link, ByteSpan payload) {
  if (!link.derived_key) return std::unexpected(traffic_decryption_failed());
  auto plaintext = link_decrypt(*link.derived_key, payload);
  if (!plaintext) return std::unexpected(traffic_decryption_failed());
  auto decoded = base::DecodedValue::parse(*plaintext);
  if (!decoded) return std::unexpected(traffic_decryption_failed());
  const msgpack::object* items = traffic_array(*decoded, 3);
  if (items == nullptr) return std::unexpected(traffic_decryption_failed());
  // The plaintext is walked twice: `items` gives element types and string bytes, `spans` the
  // encoded bytes of each element, which msgpack_value_to_bytes needs for the data.
  auto spans = base::msgpack_array_items(*plaintext, 3);
  const std::optional<double> timestamp = spans ? base::msgpack_number((*spans)[0]) : std::nullopt;
  if (!timestamp || !traffic_is_16_byte_string(items[1]) || !spans) return std::unexpected(traffic_decryption_failed());
  UnpackedLinkRequest request;
  request.request_id = traffic_truncate(crypto::full_hash(*plaintext));
  std::memcpy(request.path_hash.data(), base::string_or_binary_bytes(items[1]).data(), 16);
  request.timestamp = *timestamp;
  request.data = msgpack_value_to_bytes((*spans)[2]);
  return request;
}

ByteVec pack_link_response(const Hash16& request_id, const MsgpackValue& data) {
  base::RecordWriter packed;
  packed.reserve(1 + 18 + data.encoded.size());
  return packed.array(2).bin(request_id).raw(data.encoded).take();
}

std::expected<LinkResponse, LinkCryptoError> decrypt_link_response(Link& link, ByteSpan payload, MonoInstant now) {
  if (!link.derived_key) return std::unexpected(traffic_decryption_failed());
  auto plaintext = link_decrypt(*link.derived_key, payload);
  if (!plaintext) return std::unexpected(traffic_decryption_failed());
  return handle_link_response(link, *plaintext, now);
}

std::expected<LinkResponse, LinkCryptoError> handle_link_response(Link& link, ByteSpan plaintext, MonoInstant now) {
  std::optional<LinkResponse> response;
  if (auto decoded = base::DecodedValue::parse(plaintext)) {
    const msgpack::object* items = traffic_array(*decoded, 2);
    auto spans = items != nullptr ? base::msgpack_array_items(plaintext, 2) : std::nullopt;
    if (spans && traffic_is_16_byte_string(items[0])) {
      response.emplace();
      std::memcpy(response->request_id.data(), base::string_or_binary_bytes(items[0]).data(), 16);
      response->data = msgpack_value_to_bytes((*spans)[1]);
    }
  }
  if (response) {
    auto pending = std::ranges::find(link.pending_requests, response->request_id, &PendingLinkRequest::request_id);
    // Setting the answered status is what makes the erase below remove the entry.
    if (pending != link.pending_requests.end() && pending->status == kRequestWaiting) {
      pending->response = response->data;
      pending->response_time = traffic_elapsed(now, pending->sent_at);
      pending->status = kRequestAnswered;
      response->matched = true;
    }
  }
  // This also runs after malformed or unmatched responses, so entries that stopped waiting for
  // some other reason are cleared too.
  std::erase_if(link.pending_requests, [](const PendingLinkRequest& r) { return r.status != kRequestWaiting; });
  if (!response) return std::unexpected(traffic_decryption_failed());
  return std::move(*response);
}

std::expected<ByteVec, LinkCryptoError> link_prove_packet_with_key(LinkState state,
                                                                   const identity::SigningKey& signing_key,
                                                                   const Hash32& packet_hash) {
  // A Stale link may still prove packets, whereas link_identify and link_request insist on Active.
  if (state != LinkState::Active && state != LinkState::Stale) return std::unexpected(traffic_encryption_failed());
  ByteVec proof(packet_hash.begin(), packet_hash.end());
  base::append(proof, signing_key.sign(packet_hash));
  return proof;
}

std::expected<ByteVec, LinkCryptoError> link_prove_packet(const Link& link, const Hash32& packet_hash) {
  // The destination key takes precedence when both keys are present.
  if (link.destination_signing_key) {
    return link_prove_packet_with_key(link.state, *link.destination_signing_key, packet_hash);
  }
  if (link.ephemeral_keys) return link_prove_packet_with_key(link.state, link.ephemeral_keys->ed25519, packet_hash);
  return std::unexpected(traffic_encryption_failed());
}

void link_untrack_resource(Link& link, const Hash32& resource_hash) {
  std::erase(link.inbound_resource_hashes, resource_hash);
  std::erase(link.outbound_resource_hashes, resource_hash);
}

LinkTickAction link_tick(Link& link, MonoInstant now) {
  BASE_LOG(trace, kTrafficTarget, "link.tick", {"link_id", base::to_hex(ByteSpan(link.link_id).first(8))},
           {"state", link_state_name(link.state)});
  switch (link.state) {
    case LinkState::Pending:
    case LinkState::Handshake:
      // Strictly greater: a tick exactly at the timeout still leaves the link waiting.
      if (traffic_elapsed(now, link.request_time) > link.establishment_timeout) {
        close_link(link, LinkCloseReason::Timeout);
        return {LinkTickAction::Kind::TimedOut};
      }
      return {};
    case LinkState::Active:
      return traffic_tick_active(link, now);
    case LinkState::Stale:
      return traffic_tick_stale(link, now);
    case LinkState::Closed:
      return {};
  }
  return {};
}

std::optional<ByteVec> link_close_payload(const Link& link) {
  if (!link.derived_key) return std::nullopt;
  auto token = link_encrypt(*link.derived_key, link.link_id);
  if (!token) return std::nullopt;
  return std::move(*token);
}

bool handle_link_close(Link& link, ByteSpan payload) {
  if (!link.derived_key) return false;
  auto plaintext = link_decrypt(*link.derived_key, payload);
  // The size is tested first so that std::equal cannot read past a short plaintext. Bytes after
  // the id are ignored, so 20 bytes that start with it still close the link.
  if (!plaintext || plaintext->size() < link.link_id.size() ||
      !std::equal(link.link_id.begin(), link.link_id.end(), plaintext->begin())) {
    return false;
  }
  close_link(link, LinkCloseReason::DestinationClosed);
  return true;
}

}  // namespace rns::link
