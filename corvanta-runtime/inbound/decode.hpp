#pragma once
// Reading a received message: the unpack, its signature and everything its fields say, in one
// blocking job off the runtime's threads, since a peer chooses what its bytes cost to read.
//
//   auto decoded = co_await decode_inbound_off_runtime(state, std::move(packed));
//   if (decoded) co_await handle_inbound_lxmf(std::move(*decoded), InboundLink{link_id}, state);

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "kibu/envelope/envelope.hpp"
#include "lxmf-core/message.hpp"
#include "lxmf-core/ticket.hpp"
#include "rns-crypto/crypto.hpp"

namespace corvanta::runtime {

struct RuntimeState;

struct DecodedInbound {
  lxmf::LxmfMessage message;
  base::ByteVec packed;
  SignatureCheck signature = SignatureCheck::Unknown;
  InboundAnnotation annotation;
  std::optional<kibu::GameEnvelope> game;             // looked for only without an annotation
  std::optional<PendingAttachment> attachment;  // looked for only in a message stored as one
  std::optional<lxmf::Ticket> offered_ticket;
};

// The key a sender's signature is checked against; nothing for an unknown sender.
using SigningKeyLookup = std::function<std::optional<rns::crypto::Key32>(const base::Hash16& source)>;

// Blocking.
std::expected<DecodedInbound, lxmf::LxmfError> decode_inbound_lxmf(base::ByteVec packed,
                                                                   const SigningKeyLookup& signing_key_of);

// decode_inbound_lxmf on the blocking pool, with the keys the LXMF manager knows; the unpack
// error's text otherwise.
asio::awaitable<std::expected<DecodedInbound, std::string>> decode_inbound_off_runtime(
    std::shared_ptr<RuntimeState> state, base::ByteVec packed);

// The stamp ticket the sender offers for messages to it: [expires, ticket] in either order, a
// number and 16 bytes.
std::optional<lxmf::Ticket> offered_ticket(const lxmf::LxmfMessage& message);

}  // namespace corvanta::runtime
