/*
 * Takes one decoded LXMF message through its refusals, one database hand-off and then the road
 * that keeps it, and decides at which exits its sender gets a proof. The blackhole question can be
 * sent before the message is decoded and is matched to the sender and awaited later; the proof is
 * taken out of the source early and fired at chosen exits. The manager in state.lxmf is shared and
 * may be absent, so the code locks its mutex briefly, copies out what it needs and lets go before
 * suspending. Database work, stamp hashing and hardware signing run on the blocking pool.
 */
#include "corvanta-runtime/inbound/handler.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/sync/oneshot.hpp"
#include "corvanta-db/peers/blocking.hpp"
#include "corvanta-db/messages/handled.hpp"
#include "corvanta-db/messages/inbound.hpp"
#include "corvanta-db/connection/task.hpp"
#include "corvanta-runtime/games/inbound.hpp"
#include "corvanta-runtime/inbound/fields.hpp"
#include "corvanta-runtime/inbound/store.hpp"
#include "corvanta-runtime/log_targets.hpp"
#include "corvanta-runtime/lxmf/inbound_checks.hpp"
#include "corvanta-runtime/network_log.hpp"
#include "corvanta-runtime/peers_payload.hpp"
#include "corvanta-runtime/runtime_state.hpp"
#include "lxmf-core/stamp.hpp"
#include "rns-identity/identity.hpp"
#include "rns-transport/commands.hpp"
#include "rns-wire/packet.hpp"

namespace corvanta::runtime {
namespace {

using rns::transport::TransportCommand;
using rns::transport::TransportInbox;

std::string from_hex_text(const base::Hash16& hash) { return base::to_hex(hash); }

}  // namespace

// Both values are read under one lock, so they belong to the same manager. Without a manager, a
// known identity or a transport, the question comes back with no transport, which
// send_blackhole_question takes as nothing to ask and blackholed_answer then as "not blackholed".
BlackholeQuestion ask_blackholed(RuntimeState& state, const base::Hash16& source) {
  std::optional<base::Hash16> identity_hash;
  std::optional<TransportInbox> transport;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (state.lxmf.value) {
      identity_hash = lookup_known_identity(*state.lxmf.value, source);
      transport = state.lxmf.value->router.transport_sender;
    }
  }
  // The source is set even when nothing can be asked, so that handle_inbound_lxmf can match the
  // question to its message and does not ask again.
  BlackholeQuestion question{.source = source};
  if (!identity_hash || !transport) return question;
  question.transport = std::move(*transport);
  question.identity_hash = *identity_hash;
  return question;
}

// May be called twice on one question: once sent, it has a reply and no transport, and the second
// call returns at once. ask_about_sender sends early, and blackholed_answer calls this again for
// questions made late.
asio::awaitable<void> send_blackhole_question(RuntimeState& state, BlackholeQuestion& question) {
  if (!question.transport || question.reply) co_return;
  auto [reply_tx, reply_rx] = base::oneshot<rns::transport::RpcResponse>();
  TransportCommand command =
      rns::transport::cmd::Rpc{rns::transport::request::IsBlackholed{question.identity_hash}, std::move(reply_tx)};
  auto sent = co_await question.transport->send(std::move(command));
  // Dropped whether or not the send worked, so a failed question is not tried again; its reply
  // stays empty.
  question.transport.reset();
  if (!sent) co_return;
  question.reply = std::move(reply_rx);
  // Counted from here, so time spent waiting for room in the inbox does not shorten the wait:
  // after a send that took 300 ms, the full 100 ms are still left.
  question.deadline = state.timers.now() + kBlackholeAnswerWait;
}

// Bytes 0 to 15 are the destination and 16 to 31 the source, so 32 bytes are the least that name a
// sender; 31 give nothing. The bytes are not verified here, which is why the handler compares the
// question's source with the decoded message before using it.
std::optional<base::Hash16> packed_sender(base::ByteSpan packed) {
  if (packed.size() < 32) return std::nullopt;
  base::Hash16 sender{};
  std::copy_n(packed.begin() + 16, sender.size(), sender.begin());
  return sender;
}

// The question lives in this coroutine's frame while send_blackhole_question works on it by
// reference, and is returned even if it could not be sent.
asio::awaitable<std::optional<BlackholeQuestion>> ask_about_sender(std::shared_ptr<RuntimeState> state,
                                                                   std::optional<base::Hash16> sender) {
  if (!sender) co_return std::nullopt;
  BlackholeQuestion question = ask_blackholed(*state, *sender);
  co_await send_blackhole_question(*state, question);
  co_return question;
}

namespace {

// Only a "true" answer within the wait counts; anything else lets the message through.
asio::awaitable<bool> blackholed_answer(std::shared_ptr<RuntimeState> state, BlackholeQuestion question) {
  co_await send_blackhole_question(*state, question);
  if (!question.reply) co_return false;
  const auto now = state->timers.now();
  // Decoding uses up part of the wait: a question with its deadline at 100 ms has 40 ms left if
  // decoding ended at 60 ms, and zero, not a negative time, if it ended at 130 ms.
  const auto left = question.deadline > now ? question.deadline - now : base::MonoDuration::zero();
  auto answer = co_await question.reply->recv_for(left, state->timers);
  if (!answer) co_return false;
  const auto* result = std::get_if<rns::transport::response::BoolResult>(&*answer);
  co_return result && result->value;
}

// Whether the message pays what the user demands: a ticket this system issued to the sender,
// else a proof-of-work stamp (worked out on the blocking pool).
asio::awaitable<bool> stamp_accepted(std::shared_ptr<RuntimeState> state, base::Hash16 source,
                                     std::optional<base::ByteVec> offered_stamp, std::optional<base::Hash32> message_id,
                                     uint8_t required_cost) {
  // Both kinds of stamp are worked out over the message id, so without an id there is nothing to
  // compare with.
  if (!offered_stamp || !message_id) co_return false;
  std::vector<base::Hash16> tickets;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) co_return false;
    const double now = state->clock->now_timestamp();
    for (const auto& ticket : state->lxmf.value->router.issued_tickets) {
      // A ticket whose expiry equals the present moment no longer counts.
      if (ticket.destination_hash == source && !ticket.used && ticket.expires > now) {
        tickets.push_back(ticket.token);
      }
    }
  }
  const auto stamp = std::move(*offered_stamp);
  const auto id = *message_id;
  // The length tells the two kinds apart: 16 bytes are compared with ticket stamps, 32 are valued
  // as proof of work. A 16-byte stamp that matches no ticket ends at the next length check, as
  // does a stamp of any other length.
  if (stamp.size() == 16) {
    for (const auto& token : tickets) {
      const auto expected = lxmf::ticket_stamp(token, id);
      if (std::equal(expected.begin(), expected.end(), stamp.begin())) co_return true;
    }
  }
  if (stamp.size() != 32) co_return false;
  // Captured by value because the work runs on a pool thread.
  auto work = [id, stamp] {
    const auto workblock = lxmf::stamp_workblock(id, lxmf::kMessageStampRounds);
    return lxmf::stamp_value(workblock, stamp);
  };
  auto value = co_await base::run_blocking(state->blocking, std::move(work));
  // No value means that the pool returned no result, and the message is refused. With a required
  // cost of 8, a stamp worth 8 passes and one worth 7 does not.
  co_return value && *value >= required_cost;
}

// A ticket the sender offers is for this system's messages to the sender; once per token.
void store_offered_ticket(RuntimeState& state, const std::optional<lxmf::Ticket>& ticket, const std::string& from) {
  if (!ticket) return;
  {
    std::lock_guard lock(state.lxmf.mutex);
    if (!state.lxmf.value) return;
    auto& tickets = state.lxmf.value->router.available_tickets;
    // Compared by token alone: an offer with a known token leaves the stored ticket as it is, even
    // if the new expiry differs.
    const bool known = std::any_of(tickets.begin(), tickets.end(),
                                   [&](const lxmf::Ticket& t) { return t.token == ticket->token; });
    if (known) return;
    tickets.push_back(*ticket);
  }
  BASE_LOG(debug, kRuntimeLogTarget, "stored inbound ticket for future stamp bypass", {"from", from});
}

// The proof of an opportunistic message, signed off the lock, offered without waiting.
asio::awaitable<void> send_delivery_proof(std::shared_ptr<RuntimeState> state, base::Bytes raw) {
  std::optional<rns::identity::Identity> identity;
  std::optional<TransportInbox> transport;
  bool hardware = false;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (!state->lxmf.value) co_return;
    identity = rns::identity::clone_identity(state->lxmf.value->identity);
    transport = state->lxmf.value->router.transport_sender;
    // An identity without a signing key at hand is treated as hardware-held. Its signing blocks,
    // so it goes to the pool below, while an ordinary key signs right here.
    hardware = !identity->signing_key().has_value();
  }
  if (!transport) co_return;
  std::optional<base::ByteVec> proof;
  if (hardware) {
    auto work = [identity = std::move(*identity), raw] { return build_delivery_proof(identity, raw.span()); };
    auto built = co_await base::run_blocking(state->blocking, std::move(work));
    // Two layers are unwrapped: the outer one is empty if the pool task failed, the inner one if
    // the packet did not parse or could not be signed.
    if (built) proof = std::move(*built);
  } else {
    proof = build_delivery_proof(*identity, raw.span());
  }
  if (!proof) co_return;
  auto parsed = rns::wire::parse_packet_header(*proof);
  if (!parsed) co_return;
  // Read back from the finished proof: a proof is addressed to the first 16 bytes of the proven
  // packet's hash, not to the sender's destination.
  const auto destination = parsed->header.dest_hash;
  TransportCommand command =
      rns::transport::cmd::Outbound{rns::transport::OutboundPacket{base::Bytes(std::move(*proof)), destination}};
  (void)transport->try_send(std::move(command));
  BASE_LOG(debug, kRuntimeLogTarget, "sent delivery proof for inbound message");
}

// Gives prove one awaitable for every source: without a packet it ends without doing anything. The
// packet is taken by value so that the coroutine frame owns it.
asio::awaitable<void> send_opportunistic_proof(std::shared_ptr<RuntimeState> state, std::optional<base::Bytes> raw) {
  if (raw) co_await send_delivery_proof(std::move(state), std::move(*raw));
}

// What proves a message to its sender: its packet (opportunistic) or its link's ticket.
struct InboundProof {
  std::optional<base::Bytes> raw;
  rns::link_service::ProofTicket ticket;
};

// The packet is copied but the ticket is moved, so the source's own ticket is spent afterwards,
// while its link_id stays readable for the link note made later. A propagated source yields no
// packet and a default ticket.
InboundProof take_inbound_proof(InboundSource& source) {
  InboundProof proof;
  if (const auto* opportunistic = std::get_if<InboundOpportunistic>(&source)) proof.raw = opportunistic->raw;
  if (auto* link = std::get_if<InboundLink>(&source)) proof.ticket = std::move(link->proof);
  return proof;
}

// Not a coroutine: the ticket fires at the call, and nothing refers to `proof` afterwards.
asio::awaitable<void> prove(std::shared_ptr<RuntimeState> state, InboundProof& proof) {
  proof.ticket.fire();
  // Emptying the packet here means that a second call would send no second proof packet.
  return send_opportunistic_proof(std::move(state), std::exchange(proof.raw, std::nullopt));
}

}  // namespace

// The numbers follow the order of the alternatives in InboundSource; reordering the variant would
// change the labels without a compile error.
std::string_view inbound_source_label(const InboundSource& source) {
  switch (source.index()) {
    case 0: return "opportunistic";
    case 1: return "link";
    default: return "propagated";
  }
}

// The signature covers the packet's hash, not its bytes. The 83 bytes are a 19-byte header
// followed by a 64-byte signature.
std::optional<base::ByteVec> build_delivery_proof(const rns::identity::Identity& identity, base::ByteSpan raw) {
  auto parsed = rns::wire::parse_packet_header(raw);
  if (!parsed) return std::nullopt;
  const auto hash = rns::wire::packet_hash(raw, parsed->header.header_type);
  auto signature = rns::identity::identity_sign(identity, hash);
  if (!signature) return std::nullopt;
  rns::wire::PacketHeader header;
  header.packet_type = rns::wire::PacketType::PROOF;
  std::copy_n(hash.begin(), 16, header.dest_hash.begin());
  auto packet = rns::wire::pack_packet_header(header);
  base::append(packet, *signature);
  return packet;
}

// The parameters are held by value, so the frame owns them across every suspension; message and
// annotation below refer into decoded, whose parts are moved out on the last road that needs them.
// Exits before the admission task prove nothing to the sender.
asio::awaitable<void> handle_inbound_lxmf(DecodedInbound decoded, InboundSource source,
                                          std::shared_ptr<RuntimeState> state,
                                          std::optional<BlackholeQuestion> asked) {
  lxmf::LxmfMessage& message = decoded.message;
  InboundContext ctx{from_hex_text(message.source_hash), from_hex_text(message.destination_hash), "", ""};
  const std::string_view label = inbound_source_label(source);
  BASE_LOG(info, kRuntimeLogTarget, "inbound LXMF message received", {"from", ctx.from}, {"title", message.title},
           {"len", message.content.size()}, {"source", label});
  if (state->network_log_enabled.load()) {
    emit_network_event(*state, "message", "Message received from " + ctx.from.substr(0, 8) + " (" +
                                              std::string(label) + ")",
                       ctx.from, "standard");
  }

  // An early question was asked about unverified bytes, so it is used only if it names the sender
  // of the decoded message.
  if (!asked || asked->source != message.source_hash) asked = ask_blackholed(*state, message.source_hash);
  if (co_await blackholed_answer(state, std::move(*asked))) {
    BASE_LOG(debug, kRuntimeLogTarget, "Dropping LXM from blackholed identity", {"from", ctx.from});
    co_return;
  }

  const SignatureCheck signature = decoded.signature;
  // Only a signature known to be wrong is refused. A sender whose key is unknown cannot be
  // checked, so the message goes on, and the reaction and game roads are told whether the
  // signature was valid.
  if (signature == SignatureCheck::Invalid) {
    BASE_LOG(warn, kRuntimeLogTarget, "inbound signature INVALID — dropping message");
    co_return;
  }
  if (signature == SignatureCheck::Valid) {
    BASE_LOG(debug, kRuntimeLogTarget, "inbound signature validated");
  } else {
    BASE_LOG(debug, kRuntimeLogTarget, "sender unknown — signature not validated");
  }

  const uint8_t required_cost = state->required_stamp_cost.load();
  // The costly check comes last: with enforcement off or a required cost of 0, no stamp is looked
  // at and a message without one passes.
  if (state->enforce_stamps.load() && required_cost > 0 && 
      !co_await stamp_accepted(state, message.source_hash, message.stamp, message.message_id, required_cost)) {
    BASE_LOG(warn, kRuntimeLogTarget, "inbound message REJECTED: stamp missing or PoW invalid (enforce_stamps=true)",
             {"from", ctx.from}, {"required_cost", required_cost}, {"has_stamp", message.stamp.has_value()});
    co_return;
  }
  // Stored after the refusals above, so a blackholed or forged message, or one that failed an
  // enforced stamp, leaves no ticket behind.
  store_offered_ticket(*state, decoded.offered_ticket, ctx.from);

  // Proven once the message is kept (or known already), never before.
  InboundProof proof_of = take_inbound_proof(source);

  std::string own_delivery_hash;
  {
    std::lock_guard lock(state->lxmf.mutex);
    if (state->lxmf.value) {
      ctx.identity_id = state->lxmf.value->identity_hash_hex;
      own_delivery_hash = base::to_hex(state->lxmf.value->delivery_destination_hash);
    }
  }
  // The id is still empty when no manager was found under the lock.
  if (ctx.identity_id.empty()) {
    BASE_LOG(warn, kRuntimeLogTarget, "No active LXMF identity — dropping inbound message");
    co_return;
  }
  // Without an id, the hash of the packed bytes stands in: the same bytes arriving again give the
  // same id and are recognised as a duplicate.
  ctx.msg_id = message.message_id ? base::to_hex(*message.message_id)
                                  : base::to_hex(rns::crypto::full_hash(decoded.packed));

  auto& annotation = decoded.annotation;
  ctx.message_time = message.timestamp;
  const bool leaves_no_row = std::holds_alternative<InboundReaction>(annotation) || decoded.game.has_value();
  std::optional<InboundReply> reply;
  if (auto* r = std::get_if<InboundReply>(&annotation)) reply = std::move(*r);
  // A message without an attachment is kept in the same hand-off as its checks: each hand-off
  // costs more than these statements. An attachment's file is written only once it is admitted.
  std::optional<db::InboundMessageRecord> plain_row;
  if (!leaves_no_row && !decoded.attachment) plain_row = inbound_message_record(ctx, message, reply, std::nullopt);

  // At most one flag is set, since the task returns at the first that holds. The activity and the
  // kept row can be present only when all three are false; without kept, the message takes a later
  // road.
  struct Admission {
    bool duplicate = false;
    bool untimely = false;
    bool blocked = false;
    std::optional<std::vector<db::PeerRow>> activity;
    std::optional<KeptInbound> kept;
  };
  const bool propagated = std::holds_alternative<InboundPropagated>(source);
  // Left empty for a propagated message, and the task then records no activity for its sender.
  std::optional<std::string> active;
  if (!propagated) {
    auto ids = co_await active_identity_hashes_async(state);
    active = ids ? ids->identity_hash : std::string();
  }
  auto pool = state->db;
  const double now = state->clock->now_timestamp();
  // Messages are told apart by their ids, and the ids of those that left no row (actions, and
  // messages since deleted) are kept only so long: one signed before that could be one whose id
  // is forgotten, and an action dated further ahead would have its id kept past the window. A
  // plain message is refused for its age only as a relay or Offline Inbox serves it: from its
  // sender it comes now, whatever that sender's clock says.
  const bool aged_out = db::handled_window_passed(message.timestamp, now);
  // For one old timestamp: a plain message over a link passes, the same message propagated is
  // refused, and a reaction is refused either way. A date too far ahead refuses only reactions and
  // game actions.
  const bool untimely = leaves_no_row ? aged_out || db::handled_time_ahead(message.timestamp, now)
                                      : aged_out && propagated;
  // The order of the checks matters. Duplicates come first, so a message already kept is still
  // recognised if it has aged or its sender was blocked since; the block check precedes the
  // activity record, so a blocked sender leaves no trace there.
  auto admit = [pool, id = ctx.msg_id, me = ctx.identity_id, from = ctx.from, active, now, untimely,
                plain_row = std::move(plain_row)]() mutable {
    Admission admission;
    // A game action or reaction leaves no message row: its id is kept apart.
    admission.duplicate = db::inbound_message_exists(*pool, id, me) || db::handled_message_exists(*pool, id, me);
    if (admission.duplicate) return admission;
    admission.untimely = untimely;
    if (admission.untimely) return admission;
    admission.blocked = db::is_blocked(*pool, from, me);
    if (admission.blocked) return admission;
    if (active) admission.activity = db::record_inbound_activity(*pool, from, *active, now);
    if (plain_row) admission.kept = keep_inbound_row(*pool, std::move(*plain_row), now);
    return admission;
  };
  auto admission = co_await db::run_db_task(state->blocking, std::move(admit));
  // Thrown before any proof, so the sender is not told that a message arrived whose checks did not
  // finish.
  if (!admission) throw std::runtime_error("db task panicked");
  if (admission->duplicate) {
    BASE_LOG(debug, kRuntimeLogTarget, "inbound LXMF duplicate — skipping", {"msg_id", ctx.msg_id},
             {"identity_id", ctx.identity_id});
    // A repeat may mean that the first proof was lost, so the sender gets another; nothing else is
    // done with the message.
    co_await prove(state, proof_of);
    co_return;
  }
  if (admission->untimely) {
    BASE_LOG(info, kRuntimeLogTarget, "inbound message dated outside the replay window — dropped", {"from", ctx.from},
             {"msg_id", ctx.msg_id}, {"timestamp", message.timestamp});
    // An old action may be a replay of one applied long ago, which its sender was told of; anything
    // else was not kept, and its sender must not hear otherwise.
    if (leaves_no_row && aged_out) co_await prove(state, proof_of);
    co_return;
  }
  if (admission->blocked) {
    BASE_LOG(debug, kRuntimeLogTarget, "inbound message from blocked user — discarding", {"from", ctx.from});
    co_await prove(state, proof_of);
    co_return;
  }

  // Only a link with a known id, carrying a message for this system's own delivery destination, is
  // noted. The manager may have gone since that destination was read, hence the second look under
  // the lock.
  if (const auto* link = std::get_if<InboundLink>(&source); link && link->link_id && ctx.to == own_delivery_hash) {
    bool noted = false;
    {
      std::lock_guard lock(state->lxmf.mutex);
      if (state->lxmf.value) {
        note_inbound_link_source(*state->lxmf.value, message.source_hash, *link->link_id);
        noted = true;
      }
    }
    if (noted) {
      BASE_LOG(debug, kRuntimeLogTarget,
               "Direct LXMF payload received; waiting for LINKIDENTIFY before backchannel reuse", {"from", ctx.from},
               {"link_id", base::to_hex(*link->link_id)});
    }
  }
  if (admission->activity) build_peers_payload(*state, *admission->activity);

  if (admission->kept) {
    auto row = stored_or_logged(std::move(*admission->kept));
    // A row that could not be written ends here, with neither proof nor announcement.
    if (!row) co_return;
    co_await prove(state, proof_of);
    co_await announce_inbound_message(state, std::move(ctx), std::move(*row));
    co_return;
  }
  if (auto* reaction = std::get_if<InboundReaction>(&annotation)) {
    auto road = apply_reaction_road(state, ctx, std::move(*reaction), signature == SignatureCheck::Valid);
    // Any outcome but NotKept counts as received and is proven.
    if (co_await std::move(road) != ReactionRoad::NotKept) co_await prove(state, proof_of);
    co_return;
  }
  if (decoded.game) {
    // The message id goes along because a game action has no row by which a repeat could be
    // recognised.
    auto game = handle_game_envelope(state, std::move(*decoded.game), ctx.from, own_delivery_hash, message.timestamp,
                                     HandledMessage{ctx.msg_id, ctx.identity_id, signature == SignatureCheck::Valid});
    co_await std::move(game);
    co_await prove(state, proof_of);
    co_return;
  }
  // Reached only by messages with an attachment, as plain ones left through the kept row. The
  // message, reply and attachment are moved away here; ctx is still needed for the announcement.
  auto row = co_await store_inbound_message_row(state, ctx, std::move(message), std::move(reply),
                                                std::move(decoded.attachment));
  if (!row) co_return;
  co_await prove(state, proof_of);
  co_await announce_inbound_message(state, std::move(ctx), std::move(*row));
}

}  // namespace corvanta::runtime
