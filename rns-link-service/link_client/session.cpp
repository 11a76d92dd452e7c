/*
 * Turns one initiator link into packets to send and packets to interpret, with all state held in
 * link_, request_id_ and resources_. The calls have an order: the link request goes out first,
 * accept_proof runs the key exchange on link_, and identify_packet and request_packet then build
 * on that link. During the response wait on_packet routes by context. A small response ends in
 * on_response, while a large one passes through on_advertisement, on_part and, when needed,
 * on_hashmap_update until assemble decodes it. Both routes accept only an answer that carries
 * request_id_.
 */
#include "rns-link-service/link_client/session.hpp"

#include <algorithm>
#include <utility>

#include "rns-crypto/crypto.hpp"
#include "rns-link/key_derivation.hpp"
#include "rns-link/link_traffic.hpp"
#include "rns-protocol/resource_adv.hpp"

namespace rns::link_service {

namespace {

using Kind = LinkClientError::Kind;
using wire::PacketContext;
using wire::PacketType;

// A step built here has no sends, so whatever ends the query this way also sends nothing more.
LinkClientStep link_client_end(std::expected<base::ByteVec, LinkClientError> outcome) {
  LinkClientStep step;
  step.outcome = std::move(outcome);
  return step;
}

LinkClientStep link_client_fail(Kind kind, std::string detail) {
  return link_client_end(std::unexpected(LinkClientError::of(kind, std::move(detail))));
}

LinkClientStep link_client_crypto_fail(std::string_view what, const link::LinkCryptoError& error) {
  return link_client_end(std::unexpected(link_client_crypto_failure(what, error)));
}

// Stand for the case where the link has no derived key, so a missing key is reported with the same
// error kinds as a cipher that failed.
const link::LinkCryptoError kLinkClientEncryptFailed{link::LinkCryptoError::Kind::EncryptionFailed};
const link::LinkCryptoError kLinkClientDecryptFailed{link::LinkCryptoError::Kind::DecryptionFailed};

// The flags are passed by position, so their order has to match what ResourceFlags expects.
protocol::ResourceFlags link_client_flags(const protocol::ResourceAdvertisement& adv) {
  return {adv.encrypted, adv.compressed, adv.split, adv.is_request, adv.is_response, adv.has_metadata};
}

}  // namespace

LinkClientSession::LinkClientSession(const base::Hash16& destination_hash, uint8_t hops, base::MonoInstant now)
    : link_(link::build_link_request(destination_hash, hops, now)) {}

base::ByteVec LinkClientSession::link_request_packet() const {
  wire::PacketHeader header;
  header.packet_type = PacketType::LINKREQUEST;
  // This is the one packet addressed to the destination; the others go through link_packet and
  // carry the link id instead.
  header.dest_hash = link_.destination_hash;
  base::ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, link_.handshake_payload);
  return raw;
}

// Appends the payload exactly as given. Callers pass a token that is already encrypted, or a
// payload such as the resource proof that travels as it is.
base::ByteVec LinkClientSession::link_packet(PacketType type, PacketContext context, base::ByteSpan payload) const {
  wire::PacketHeader header;
  header.destination_type = wire::DestinationType::LINK;
  header.packet_type = type;
  header.context = context;
  header.dest_hash = link_.link_id;
  base::ByteVec raw = wire::pack_packet_header(header);
  base::append(raw, payload);
  return raw;
}

// Used for part requests, whose plaintext comes from the resource code; the other packets get a
// finished payload from the link functions. The text in `what` names the step in the error.
std::expected<base::ByteVec, LinkClientError> LinkClientSession::encrypted_packet(PacketContext context,
                                                                                  base::ByteSpan plaintext,
                                                                                  std::string_view what) const {
  if (!link_.derived_key) return std::unexpected(link_client_crypto_failure(what, kLinkClientEncryptFailed));
  auto token = link::link_encrypt(*link_.derived_key, plaintext);
  if (!token) return std::unexpected(link_client_crypto_failure(what, token.error()));
  return link_packet(PacketType::DATA, context, *token);
}

// A filter without any signature check, which accept_proof does later. The last condition demands
// at least one byte after the header: with a 19-byte header, 19 bytes give false and 20 give true.
bool LinkClientSession::is_link_proof(base::ByteSpan raw) const {
  auto parsed = wire::parse_packet_header(raw);
  return parsed && parsed->header.packet_type == PacketType::PROOF && parsed->header.dest_hash == link_.link_id &&
         raw.size() > parsed->header_len;
}

// Expects a packet that passed is_link_proof, since only the header parse is repeated here.
// Validation works on link_ itself, so the encrypted steps have to come after a successful call.
std::expected<base::ByteVec, LinkClientError> LinkClientSession::accept_proof(base::ByteSpan raw,
                                                                             const identity::PublicKey& remote,
                                                                             base::MonoInstant now) {
  auto parsed = wire::parse_packet_header(raw);
  if (!parsed) return std::unexpected(LinkClientError::of(Kind::ProofRejected, "not a link proof"));
  // The verify key is the second half of the public key: the copy starts at byte 32 and fills the
  // 32 bytes of the Ed25519 key.
  crypto::Key32 ed25519;
  std::copy_n(remote.begin() + 32, ed25519.size(), ed25519.begin());
  // Checked before the signature so that a malformed key is reported as "verify key: ..." and not
  // as a bad signature.
  if (!crypto::ed25519_public_key_valid(ed25519)) {
    const crypto::KeyError invalid{crypto::KeyError::Kind::InvalidPublicKey};
    return std::unexpected(LinkClientError::of(Kind::ProofRejected, "verify key: " + invalid.message()));
  }
  // On success the result is the finished payload of the RTT packet, which is why it goes to
  // link_packet and not to encrypted_packet.
  auto rtt = link::validate_link_proof(link_, raw.subspan(parsed->header_len), ed25519, now);
  if (!rtt) return std::unexpected(LinkClientError::of(Kind::ProofRejected, rtt.error().message()));
  return link_packet(PacketType::DATA, PacketContext::Lrrtt, *rtt);
}

std::expected<base::ByteVec, LinkClientError> LinkClientSession::identify_packet(
    const identity::Identity& local) const {
  // An identity made from a public key alone has nothing to clone and ends here, before the link
  // is used.
  auto signing_key = identity::clone_signing_key(local);
  if (!signing_key) return std::unexpected(LinkClientError::of(Kind::NoSigningKey));
  auto token = link::link_identify(link_, local.public_key(), *signing_key);
  if (!token) return std::unexpected(link_client_crypto_failure("identify", token.error()));
  return link_packet(PacketType::DATA, PacketContext::LinkIdentify, *token);
}

std::expected<base::ByteVec, LinkClientError> LinkClientSession::request_packet(std::string_view path,
                                                                               base::ByteSpan data, double timestamp,
                                                                               base::MonoInstant now) {
  // Adds the request to link_.pending_requests under a provisional id, which is replaced below
  // once the packet exists.
  auto sent = link::link_request(link_, path, data, kLinkClientRequestTimeout, timestamp, now);
  if (!sent) return std::unexpected(link_client_crypto_failure("request", sent.error()));
  base::ByteVec raw = link_packet(PacketType::DATA, PacketContext::Request, sent->token);
  // The hash needs the complete packet, so it can only be taken after link_packet. The id is the
  // first 16 of its 32 bytes.
  const base::Hash32 hash = wire::packet_hash(raw, wire::HeaderType::Header1);
  base::Hash16 id;
  std::copy_n(hash.begin(), id.size(), id.begin());
  // The responder answers under the id of the packet it received, not of the plaintext.
  for (auto& pending : link_.pending_requests) {
    // Only the entry just added is renamed; other pending requests keep their ids. Without this,
    // link_ and request_id_ would disagree about the id of the same request.
    if (pending.request_id == sent->request_id) pending.request_id = id;
  }
  // A further request replaces this id, and from then on a response to the earlier one no longer
  // ends the query.
  request_id_ = id;
  return raw;
}

LinkClientStep LinkClientSession::on_packet(base::ByteSpan raw, base::MonoInstant now) {
  auto parsed = wire::parse_packet_header(raw);
  // An empty step means "keep waiting", so unparsable packets and traffic for other links do not
  // disturb the query.
  if (!parsed || parsed->header.dest_hash != link_.link_id) return {};
  const base::ByteSpan payload = raw.subspan(parsed->header_len);
  switch (parsed->header.context) {
    case PacketContext::Response:
      return on_response(payload, now);
    case PacketContext::LinkClose:
      return on_link_close(payload);
    case PacketContext::ResourceAdv:
      return on_advertisement(payload, now);
    case PacketContext::Resource:
      return on_part(payload, now);
    case PacketContext::ResourceHmu:
      return on_hashmap_update(payload, now);
    default:
      return {};
  }
}

// A response that cannot be decrypted ends the query, whereas one that decrypts but answers
// another request is ignored.
LinkClientStep LinkClientSession::on_response(base::ByteSpan payload, base::MonoInstant now) {
  auto response = link::decrypt_link_response(link_, payload, now);
  if (!response) return link_client_crypto_fail("response decrypt", response.error());
  // Until request_packet has run, request_id_ is empty and compares unequal to every id, so no
  // response is taken.
  if (response->request_id != request_id_) return {};
  return link_client_end(std::move(response->data));
}

LinkClientStep LinkClientSession::on_link_close(base::ByteSpan payload) {
  // A close whose payload does not check out is ignored. An accepted one also marks link_ closed,
  // so a later close() has no packet to give.
  if (!link::handle_link_close(link_, payload)) return {};
  return link_client_fail(Kind::LinkFailed, "link closed by remote");
}

LinkClientStep LinkClientSession::on_advertisement(base::ByteSpan payload, base::MonoInstant now) {
  if (!link_.derived_key) return link_client_crypto_fail("resource advertisement decrypt", kLinkClientDecryptFailed);
  auto plaintext = link::link_decrypt(*link_.derived_key, payload);
  if (!plaintext) return link_client_crypto_fail("resource advertisement decrypt", plaintext.error());
  auto adv = protocol::unpack_resource_advertisement(*plaintext);
  if (!adv) return link_client_fail(Kind::UnexpectedResponse, "resource advertisement: " + adv.error());
  // The advertised id has its own length, and std::ranges::equal compares lengths too: a 15-byte
  // prefix of our 16-byte id does not match.
  const bool ours = adv->is_response && adv->request_id && request_id_ &&
                    std::ranges::equal(*adv->request_id, *request_id_);
  if (!ours) return {};
  protocol::RandomHash random_hash;
  std::copy_n(adv->random_hash.begin(), random_hash.size(), random_hash.begin());
  auto resource = protocol::new_inbound_resource(adv->part_count, adv->transfer_size, adv->data_size, random_hash,
                                                 adv->resource_hash, link_client_flags(*adv),
                                                 crypto::split_hashmap(adv->hashmap),
                                                 link_.rtt.value_or(kLinkClientFallbackRtt), now);
  if (!resource) {
    return link_client_fail(Kind::UnexpectedResponse, "resource transfer: " + resource.error().message());
  }
  // A repeated advertisement replaces the transfer under the same hash, which then starts over.
  // The part request must work on the stored object, because the local one has been moved from.
  auto& kept = resources_.insert_or_assign(adv->resource_hash, std::move(*resource)).first->second;
  LinkClientStep step;
  add_part_request(step, protocol::request_next_parts(kept, now));
  return step;
}

LinkClientStep LinkClientSession::on_part(base::ByteSpan payload, base::MonoInstant now) {
  // A part is not matched to a transfer by hash here. Its payload is offered to each transfer in
  // map order until one fails, completes or asks for more parts; if none does, the step stays
  // empty.
  for (auto& [hash, resource] : resources_) {
    const protocol::ResourceAction action = protocol::receive_resource_part(resource, payload, now);
    if (auto* failed = action.get<protocol::ResourceAction::Failed>()) {
      return link_client_fail(Kind::UnexpectedResponse, "resource transfer failed: " + failed->message);
    }
    if (action.is<protocol::ResourceAction::Complete>() || resource.parts_stored == resource.total_parts) {
      // `hash` refers into the map node that assemble removes and destroys, so a copy is passed.
      // The immediate return matters as well, since the loop could not continue from a removed
      // element.
      const base::Hash32 complete = hash;
      return assemble(complete, now);
    }
    if (action.is<protocol::ResourceAction::SendRequest>()) {
      LinkClientStep step;
      add_part_request(step, action);
      return step;
    }
  }
  return {};
}

LinkClientStep LinkClientSession::assemble(const base::Hash32& resource_hash, base::MonoInstant now) {
  // Taking the transfer out first means it is gone whatever happens below, so one transfer is
  // assembled at most once.
  auto node = resources_.extract(resource_hash);
  if (node.empty()) return link_client_fail(Kind::UnexpectedResponse, "completed resource disappeared");
  auto key = link::link_derived_key(link_);  // wipes itself when it goes out of scope
  if (!key) return link_client_fail(Kind::EncryptionFailure, "resource response missing link keys");
  // Captures `key` by reference, so it may run only before key.reset() below. The link error is
  // reduced to DecryptFailed because the callback must return a ResourceError.
  const protocol::ResourceDecryptFn decrypt =
      [&key](base::ByteSpan token) -> std::expected<base::ByteVec, protocol::ResourceError> {
    auto plain = link::link_decrypt(*key, token);
    if (!plain) return std::unexpected(protocol::ResourceError{protocol::ResourceError::Kind::DecryptFailed});
    return std::move(*plain);
  };
  auto assembled = protocol::assemble_resource(node.mapped(), decrypt);
  // Nothing after this point needs the copied key, so it is dropped before the response is
  // decoded.
  key.reset();
  if (!assembled) {
    return link_client_fail(Kind::UnexpectedResponse, "resource assemble: " + assembled.error().message());
  }
  LinkClientStep step;
  // Queued before decoding, so the sender gets its proof even when the response turns out
  // undecodable or belongs to another request. In that last case the outcome stays empty and the
  // wait goes on.
  step.sends.push_back(link_packet(PacketType::PROOF, PacketContext::ResourcePrf, assembled->proof_payload));
  auto response = link::handle_link_response(link_, assembled->data, now);
  if (!response) {
    step.outcome = std::unexpected(link_client_crypto_failure("resource response decode", response.error()));
  } else if (response->request_id == request_id_) {
    step.outcome = std::move(response->data);
  }
  return step;
}

LinkClientStep LinkClientSession::on_hashmap_update(base::ByteSpan payload, base::MonoInstant now) {
  if (!link_.derived_key) return link_client_crypto_fail("resource hashmap update decrypt", kLinkClientDecryptFailed);
  auto plaintext = link::link_decrypt(*link_.derived_key, payload);
  if (!plaintext) return link_client_crypto_fail("resource hashmap update decrypt", plaintext.error());
  auto update = protocol::unpack_hashmap_update(*plaintext);
  if (!update) {
    // The unpacker's own error is not passed on; the message always names InvalidAdvertisement.
    const protocol::ResourceError invalid{protocol::ResourceError::Kind::InvalidAdvertisement};
    return link_client_fail(Kind::UnexpectedResponse, "resource hashmap update: " + invalid.message());
  }
  auto kept = resources_.find(update->resource_hash);
  // An update for a transfer that is not held, for example one already assembled, is ignored.
  if (kept == resources_.end()) return {};
  LinkClientStep step;
  add_part_request(step, protocol::apply_hashmap_update(kept->second, update->segment, update->hashmap, now));
  return step;
}

// Leaves the step untouched for any action other than SendRequest, so callers can pass on whatever
// the resource code returned. A failed encryption becomes the outcome of the step.
void LinkClientSession::add_part_request(LinkClientStep& step, const protocol::ResourceAction& action) const {
  const auto* request = action.get<protocol::ResourceAction::SendRequest>();
  if (request == nullptr) return;
  auto packet = encrypted_packet(PacketContext::ResourceReq, request->payload, "resource request");
  if (!packet) {
    step.outcome = std::unexpected(packet.error());
    return;
  }
  step.sends.push_back(std::move(*packet));
}

std::optional<base::ByteVec> LinkClientSession::close() {
  if (link_.state == link::LinkState::Closed) return std::nullopt;
  // Built while the link is still open. close_link then runs whether or not there is a payload, so
  // a link without a key is closed too and a second call stops at the state check.
  std::optional<base::ByteVec> payload = link::link_close_payload(link_);
  link::close_link(link_, link::LinkCloseReason::InitiatorClosed);
  if (!payload) return std::nullopt;
  return link_packet(PacketType::DATA, PacketContext::LinkClose, *payload);
}

}  // namespace rns::link_service
