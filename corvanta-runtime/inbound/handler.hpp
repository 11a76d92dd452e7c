#pragma once
// The messenger's handler of one received, decrypted and unpacked LXMF message: the blackhole,
// signature and stamp checks, the sender's ticket, the identity, duplicate and block checks,
// the sender's activity, then the reaction or ordinary-message road. A check that refuses a
// message ends it: nothing stored, no event. An opportunistic message, or one over a link, is
// proven to its sender once it is stored, or recognised as a duplicate, a blocked sender's or
// a reaction.
//
//   co_await handle_inbound_lxmf(std::move(decoded), InboundOpportunistic{raw}, state);

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/sync/oneshot.hpp"
#include "corvanta-runtime/inbound/decode.hpp"
#include "lxmf-core/message.hpp"
#include "rns-identity/identity.hpp"
#include "rns-link-service/link_manager/proof_ticket.hpp"
#include "rns-transport/commands.hpp"

namespace corvanta::runtime {

struct RuntimeState;

// How a message arrived.
struct InboundOpportunistic {
  base::Bytes raw;  // the received packet, header included: its hash is proven
};
struct InboundLink {
  std::optional<base::Hash16> link_id;
  rns::link_service::ProofTicket proof{};  // fired once the message is kept, as for opportunistic ones
};
struct InboundPropagated {};
using InboundSource = std::variant<InboundOpportunistic, InboundLink, InboundPropagated>;

// "opportunistic", "link" or "propagated".
std::string_view inbound_source_label(const InboundSource& source);

// How long the blackhole answer is awaited once the transport accepted the question.
inline constexpr base::MonoDuration kBlackholeAnswerWait = std::chrono::milliseconds(100);

// Whether the transport blackholes a sender's identity, asked while its message is unpacked and
// verified; the answer is awaited until kBlackholeAnswerWait after the transport took the
// question. Nothing is asked of a sender whose identity is not known.
struct BlackholeQuestion {
  base::Hash16 source{};
  base::Hash16 identity_hash{};
  std::optional<rns::transport::TransportInbox> transport;  // until the question is sent
  std::optional<base::OneshotReceiver<rns::transport::RpcResponse>> reply;
  base::MonoInstant deadline{};
};

// The question about `source`, not yet sent.
BlackholeQuestion ask_blackholed(RuntimeState& state, const base::Hash16& source);
// Sends it, waiting as long as the transport's inbox needs to take it.
asio::awaitable<void> send_blackhole_question(RuntimeState& state, BlackholeQuestion& question);

// The sender named in a packed message (after its destination), before it is unpacked.
std::optional<base::Hash16> packed_sender(base::ByteSpan packed);
// The question about `sender`, sent; nothing without a sender.
asio::awaitable<std::optional<BlackholeQuestion>> ask_about_sender(std::shared_ptr<RuntimeState> state,
                                                                   std::optional<base::Hash16> sender);

// `decoded` comes from decode_inbound_off_runtime; `asked` is the question about its sender sent
// before it was decoded (asked here when absent).
asio::awaitable<void> handle_inbound_lxmf(DecodedInbound decoded, InboundSource source,
                                          std::shared_ptr<RuntimeState> state,
                                          std::optional<BlackholeQuestion> asked = std::nullopt);

// The opportunistic delivery proof of `raw`: an 83-byte PROOF packet to the first 16 bytes of
// its hash carrying the signature of the whole hash; nothing for a packet that does not parse
// or an identity that cannot sign. Blocking for a hardware identity.
std::optional<base::ByteVec> build_delivery_proof(const rns::identity::Identity& identity, base::ByteSpan raw);

}  // namespace corvanta::runtime
